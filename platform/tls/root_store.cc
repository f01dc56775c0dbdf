/*
 * Builds an OpenSSL certificate store from PEM text, DER blobs or the system defaults; PEM and DER
 * input loads whole or not at all. The store carries a pointer back to its RootStore in an ex-data
 * slot, through which DistrustOf gets from a bare X509_STORE to the distrust list. Only FromDer
 * fills that list.
 */
#include "platform/tls/root_store.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <string>

namespace tivane::platform::tls {
namespace {

size_t CountPemBlocks(std::string_view pem) {
  size_t n = 0;
  for (size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++n;
  }
  return n;
}

// The slot of an X509_STORE that points back at its RootStore.
int OwnerIndex() {
  // Reserved once per process; setting and reading the pointer must use the same index.
  static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

RootStore::RootStore() : store_(X509_STORE_new()) {
  if (store_ != nullptr) X509_STORE_set_ex_data(store_, OwnerIndex(), this);
}

const DistrustList* RootStore::DistrustOf(X509_STORE* store) {
  if (store == nullptr) return nullptr;
  auto* owner = static_cast<const RootStore*>(X509_STORE_get_ex_data(store, OwnerIndex()));
  // Null covers a store without an owner and an owner with an empty list alike.
  return owner != nullptr && !owner->distrust_.empty() ? &owner->distrust_ : nullptr;
}
RootStore::~RootStore() { X509_STORE_free(store_); }

Result<std::shared_ptr<const RootStore>> RootStore::FromPem(std::string_view pem) {
  // PEM_read_bio_X509 returns null both at the end and at a damaged block, so the count tells them
  // apart. With three markers and a bad second block, count_ stops at 1 and the error names
  // certificate 2 of 3.
  size_t expected = CountPemBlocks(pem);
  if (expected == 0) return Error(Code::kConfig, "root store: no certificate in the PEM text");
  std::shared_ptr<RootStore> rs(new RootStore());
  if (rs->store_ == nullptr) return Error(Code::kInternal, "X509_STORE_new");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Error(Code::kInternal, "BIO_new_mem_buf");
  for (;;) {
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    int ok = X509_STORE_add_cert(rs->store_, x);
    // The store holds its own reference, so ours goes whether or not the add worked.
    X509_free(x);
    if (ok != 1) break;
    ++rs->count_;
  }
  BIO_free(bio);
  // Even a clean end of input leaves an error in the thread's queue, where a later OpenSSL caller
  // could take it for its own.
  ERR_clear_error();
  if (rs->count_ != expected) {
    return Error(Code::kConfig, "root store: certificate " + std::to_string(rs->count_ + 1) + " of " +
                                    std::to_string(expected) + " does not parse");
  }
  return std::shared_ptr<const RootStore>(rs);
}

Result<std::shared_ptr<const RootStore>> RootStore::FromDer(const std::vector<Bytes>& certs,
                                                            DistrustList distrust) {
  if (certs.empty()) return Error(Code::kConfig, "root store: no certificate");
  std::shared_ptr<RootStore> rs(new RootStore());
  rs->distrust_ = std::move(distrust);
  for (const Bytes& der : certs) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // d2i_X509 moves p past what it parsed, so bytes trailing the certificate are refused too.
    // X509_free accepts the null of a failed parse.
    if (x == nullptr || p != der.data() + der.size() || X509_STORE_add_cert(rs->store_, x) != 1) {
      X509_free(x);
      ERR_clear_error();
      return Error(Code::kConfig, "root store: certificate " + std::to_string(rs->count_ + 1) + " does not parse");
    }
    X509_free(x);
    ++rs->count_;
  }
  return std::shared_ptr<const RootStore>(rs);
}

Result<std::shared_ptr<const RootStore>> RootStore::System() {
  std::shared_ptr<RootStore> rs(new RootStore());
  if (X509_STORE_set_default_paths(rs->store_) != 1) {
    ERR_clear_error();
    return Error(Code::kConfig, "root store: the system trust store cannot be loaded");
  }
  // Counts what is in memory now; certificates in a hashed directory are loaded at lookup and
  // don't show here.
  rs->count_ = static_cast<size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(rs->store_)));
  return std::shared_ptr<const RootStore>(rs);
}

}  // namespace tivane::platform::tls
