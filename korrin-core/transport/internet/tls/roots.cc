#include "transport/internet/tls/roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "common/errors/errors.h"
#include "transport/internet/tls/builtin_roots.h"

namespace korrin::transport::internet::tls {
namespace {

namespace errors = common::errors;

// The bundle's files carry no dates of their own: these are the server
// distrust-after dates of Mozilla's root store, by the root's SHA-256.
struct BundleDistrust {
  const char* sha256;
  const char* after;
};
constexpr BundleDistrust kBundleDistrust[] = {
    // Entrust and its AffirmTrust roots.
    {"0376ab1d54c5f9803ce4b2e201a0ee7eef7b57b636e8a93c9b8d4860c96f5fa7", "2024-11-30T23:59:59Z"},
    {"0a81ec5a929777f145904af38d5d509f66b5e2c58fcdb531058b0e17f3f0b41b", "2024-11-30T23:59:59Z"},
    {"70a73f7f376b60074248904534b11482d5bf0e698ecc498df52577ebf2e93b9a", "2024-11-30T23:59:59Z"},
    {"bd71fdf6da97e4cf62d1647add2581b07d79adf8397eb4ecba9c5e8488821423", "2024-11-30T23:59:59Z"},
    {"6dc47172e01cbcb0bf62580d895fe2b8ac9ad4f873801e0c10b9c837d21eb177", "2024-11-30T23:59:59Z"},
    {"73c176434f1bc6d5adf45b0e76e727287c8de57616c1e6e6141a2b2cbc7d8e4c", "2024-11-30T23:59:59Z"},
    {"02ed0eb28c14da45165c566791700d6451d7fb56f0b2ab1d3b8eb070e56edff5", "2024-11-30T23:59:59Z"},
    {"43df5774b03e7fef5fe40d931a7bedf1bb2e6b42738c4e6d3841103d3aa7f339", "2024-11-30T23:59:59Z"},
    {"db3517d1f6732a2d5ab97c533ec70779ee3270a62fb4ac4238372460e6f01e88", "2024-11-30T23:59:59Z"},
    // TrustCor RootCert CA-1, CA-2 and ECA-1.
    {"d40e9c86cd8fe468c1776959f49ea774fa548684b6c406f3909261f4dce2575c", "2022-11-30T00:00:00Z"},
    {"0753e940378c1bd5e3836e395daea5cb839e5046f1bd0eae1951cf10fec7c965", "2022-11-30T00:00:00Z"},
    {"5a885db19c01d912c5759388938cafbbdf031ab2d48e91ee15589b42971d039c", "2022-11-30T00:00:00Z"},
};

[[noreturn]] void Fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

ptls::Sha256 HashFromHex(std::string_view hex) {
  ptls::Sha256 h{};
  for (size_t i = 0; i < h.size() && 2 * i + 1 < hex.size(); ++i) {
    h[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return h;
}

// The dates of the bundle's roots. A date that does not parse is a broken
// build, not something to run without.
ptls::DistrustList BundleDistrustList() {
  ptls::DistrustList out;
  for (const BundleDistrust& d : kBundleDistrust) {
    auto after = ParseDistrustAfter(d.after);
    if (!after.ok()) Fatal(after.err()->Error());
    out[HashFromHex(d.sha256)] = {*after, d.after};
  }
  return out;
}

Result<std::shared_ptr<const CertPool>> PoolOf(std::vector<ptls::Bytes> der,
                                               ptls::DistrustList distrust = {}) {
  auto pool = std::make_shared<CertPool>();
  if (!der.empty()) {
    auto store = ptls::RootStore::FromDer(der, distrust);
    if (!store.ok()) return errors::New(store.err().message());
    pool->store = *store;
  }
  pool->der = std::move(der);
  pool->distrust = std::move(distrust);
  return std::shared_ptr<const CertPool>(pool);
}

Result<std::shared_ptr<const CertPool>> LoadSystem() {
  auto store = ptls::RootStore::System();
  if (!store.ok()) return errors::New(store.err().message());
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
  for (const BuiltinRoot& r : BuiltinRoots()) {
    const unsigned char* p = r.der;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(r.size));
    if (x == nullptr) {  // an unparsable root is skipped
      ERR_clear_error();
      continue;
    }
    X509_free(x);
    der.emplace_back(r.der, r.der + r.size);
  }
  if (der.empty()) return errors::New("the built-in root bundle holds no certificate");
  return PoolOf(std::move(der), BundleDistrustList());
}

// The operating system's store, or the built-in set when it has none.
Result<std::shared_ptr<const CertPool>> LoadSystemOrBuiltin() {
  auto system = LoadSystem();
  if (system.ok()) return system;
  return BuiltinCertPool();
}

// Built once; a failure is kept too, so that every configuration sees it.
template <class F>
Result<std::shared_ptr<const CertPool>> Once(std::once_flag& flag,
                                            std::optional<Result<std::shared_ptr<const CertPool>>>& slot, F load) {
  std::call_once(flag, [&] { slot.emplace(load()); });
  return *slot;
}

}  // namespace

Result<std::time_t> ParseDistrustAfter(std::string_view text) {
  std::string t(text);
  std::tm tm{};
  const char* end = strptime(t.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  const char* why =
      end == nullptr || *end != '\0' ? "not a time of the form 2006-01-02T15:04:05Z" : nullptr;
  if (!why) {
    std::tm check = tm;
    std::time_t at = timegm(&check);
    // strptime takes 31 February; timegm would quietly move it on.
    if (check.tm_mday != tm.tm_mday || check.tm_mon != tm.tm_mon)
      why = "no such day";
    else
      return at;
  }
  return errors::New("failed to parse distrustAfter \"", t, "\": ", why);
}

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
  return Once(flag, slot, LoadSystemOrBuiltin);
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
  return PoolOf(std::move(der), (*shared)->distrust);
}

}  // namespace korrin::transport::internet::tls
