/*
 * Keeps TLS sessions in a list ordered by last use, with a hash map from key to list node, both
 * changed together under one mutex. A lookup or a replacement moves the node to the front, and
 * inserting a new key into a full cache first drops the node at the back.
 */
#include "transport/internet/tls/session_cache.h"

#include "platform/sync/sync.h"

namespace korrin::transport::internet::tls {

SessionPtr AdoptSession(SSL_SESSION* s) {
  if (s == nullptr) return nullptr;
  return SessionPtr(s, SSL_SESSION_free);
}

// Zero becomes 1 because Put evicts before it inserts: with no room at all it would take the last
// node of an empty list.
LRUClientSessionCache::LRUClientSessionCache(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

SessionPtr LRUClientSessionCache::Get(const std::string& key) {
  tivane::platform::sync::MutexLock lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // splice relinks the node without moving it in memory, so the iterator held in index_ stays
  // valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->session;
}

void LRUClientSessionCache::Put(const std::string& key, SessionPtr session) {
  tivane::platform::sync::MutexLock lock(mu_);
  auto it = index_.find(key);
  if (!session) {
    if (it != index_.end()) EraseLocked(it->second);
    return;
  }
  if (it != index_.end()) {
    it->second->session = std::move(session);
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  if (lru_.size() >= capacity_) EraseLocked(std::prev(lru_.end()));
  lru_.push_front(Entry{key, std::move(session)});
  index_.emplace(key, lru_.begin());
}

void LRUClientSessionCache::RemoveIf(const std::string& key, const SSL_SESSION* session) {
  tivane::platform::sync::MutexLock lock(mu_);
  auto it = index_.find(key);
  if (it != index_.end() && it->second->session.get() == session) EraseLocked(it->second);
}

size_t LRUClientSessionCache::Len() const {
  tivane::platform::sync::MutexLock lock(mu_);
  return lru_.size();
}

void LRUClientSessionCache::EraseLocked(std::list<Entry>::iterator it) {
  // The index goes first: the key it is looked up by lives in the node that the next call frees.
  index_.erase(it->key);
  lru_.erase(it);
}

std::shared_ptr<LRUClientSessionCache> SharedClientSessionCache() {
  // Never destroyed: sessions must not be freed after libssl's own clean-up at exit.
  static const auto* cache = new std::shared_ptr<LRUClientSessionCache>(std::make_shared<LRUClientSessionCache>());
  return *cache;
}

std::string ClientSessionCacheKey(const std::string& server_name, const std::string& remote_addr) {
  return server_name.empty() ? remote_addr : server_name;
}

}  // namespace korrin::transport::internet::tls
