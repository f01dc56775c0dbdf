#include "transport/internet/tls/roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/errors/errors.h"

namespace korrin::transport::internet::tls {
namespace {

namespace errors = common::errors;

constexpr const char* kBuiltinBundleDir = "/usr/share/ca-certificates/mozilla";

Result<std::shared_ptr<const CertPool>> PoolOf(std::vector<ptls::Bytes> der) {
  auto pool = std::make_shared<CertPool>();
  if (!der.empty()) {
    auto store = ptls::RootStore::FromDer(der);
    if (!store.ok()) return errors::New(store.error().message());
    pool->store = *store;
  }
  pool->der = std::move(der);
  return std::shared_ptr<const CertPool>(pool);
}

Result<std::shared_ptr<const CertPool>> LoadSystem() {
  auto store = ptls::RootStore::System();
  if (!store.ok()) return errors::New(store.error().message());
  std::vector<ptls::Bytes> der;
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects((*store)->store());
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
    if (x == nullptr) continue;
    int len = i2d_X509(x, nullptr);
    if (len <= 0) continue;
    ptls::Bytes b(static_cast<size_t>(len));
    unsigned char* p = b.data();
    i2d_X509(x, &p);
    der.push_back(std::move(b));
  }
  if (der.empty()) return errors::New("the system trust store holds no certificate");
  auto pool = std::make_shared<CertPool>();
  pool->store = *store;
  pool->der = std::move(der);
  return std::shared_ptr<const CertPool>(pool);
}

Result<std::shared_ptr<const CertPool>> LoadBuiltin() {
  std::vector<ptls::Bytes> der;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(kBuiltinBundleDir, ec)) {
    if (entry.path().extension() != ".crt") continue;
    std::ifstream f(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    auto certs = ParsePemCertificates(ss.str());
    if (!certs.ok()) continue;  // an unparsable root is skipped
    for (auto& c : *certs) der.push_back(std::move(c));
  }
  if (der.empty()) return errors::New("the built-in root bundle is missing (", kBuiltinBundleDir, ")");
  return PoolOf(std::move(der));
}

// Built once; a failure is kept too, so that every configuration sees it.
template <class F>
Result<std::shared_ptr<const CertPool>> Once(std::once_flag& flag,
                                            std::optional<Result<std::shared_ptr<const CertPool>>>& slot, F load) {
  std::call_once(flag, [&] { slot.emplace(load()); });
  return *slot;
}

}  // namespace

Result<std::vector<ptls::Bytes>> ParsePemCertificates(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return errors::New("out of memory");
  std::vector<ptls::Bytes> out;
  for (;;) {
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    int len = i2d_X509(x, nullptr);
    ptls::Bytes b(static_cast<size_t>(len > 0 ? len : 0));
    unsigned char* p = b.data();
    if (len > 0) i2d_X509(x, &p);
    X509_free(x);
    out.push_back(std::move(b));
  }
  BIO_free(bio);
  ERR_clear_error();
  size_t blocks = 0;
  for (size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++blocks;
  }
  if (out.empty()) return errors::New("no certificate in the PEM text");
  if (out.size() != blocks) return errors::New("certificate ", out.size() + 1, " of ", blocks, " does not parse");
  return out;
}

Result<std::shared_ptr<const CertPool>> SystemCertPool() {
  static std::once_flag flag;
  static std::optional<Result<std::shared_ptr<const CertPool>>> slot;
  return Once(flag, slot, LoadSystem);
}

Result<std::shared_ptr<const CertPool>> BuiltinCertPool() {
  static std::once_flag flag;
  static std::optional<Result<std::shared_ptr<const CertPool>>> slot;
  return Once(flag, slot, LoadBuiltin);
}

Result<std::shared_ptr<const CertPool>> loadCA(bool use_system) {
  return use_system ? SystemCertPool() : BuiltinCertPool();
}

Result<std::shared_ptr<const CertPool>> getCertPool(const Config& c) {
  if (c.disable_system_root()) {
    std::vector<ptls::Bytes> der;
    for (const Certificate& cert : c.certificate()) {
      if (cert.certificate().empty()) continue;  // given by its files only: nothing to add
      auto certs = ParsePemCertificates(cert.certificate());
      if (!certs.ok()) return errors::New("failed to append cert")->Base(certs.err());
      for (auto& d : *certs) der.push_back(std::move(d));
    }
    return PoolOf(std::move(der));
  }
  auto shared = loadCA(c.use_system_ca());
  if (!shared.ok()) return shared.err();
  if (c.certificate_size() == 0) return shared;
  std::vector<ptls::Bytes> der = (*shared)->der;  // a copy: the shared pool stays as it is
  for (const Certificate& cert : c.certificate()) {
    if (cert.certificate().empty()) continue;
    auto certs = ParsePemCertificates(cert.certificate());
    if (!certs.ok()) return errors::New("append cert to root")->Base(certs.err());
    for (auto& d : *certs) der.push_back(std::move(d));
  }
  return PoolOf(std::move(der));
}

}  // namespace korrin::transport::internet::tls
