#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/sync/sync.h"

namespace korrin::transport::internet::tls {

// Entries of the process-wide client session cache.
inline constexpr size_t kClientSessionCacheCapacity = 128;

using SessionPtr = std::shared_ptr<SSL_SESSION>;
// Takes over one reference of s (null stays null).
SessionPtr AdoptSession(SSL_SESSION* s);

// Sessions a server handed out, by the key the client dialed them under,
// least recently used first out. Safe for concurrent use; the sessions are
// shared, never copied, so a Get may outlive the entry.
class LRUClientSessionCache {
 public:
  explicit LRUClientSessionCache(size_t capacity = kClientSessionCacheCapacity);
  LRUClientSessionCache(const LRUClientSessionCache&) = delete;
  LRUClientSessionCache& operator=(const LRUClientSessionCache&) = delete;

  // Null when there is none; a hit becomes the most recently used.
  SessionPtr Get(const std::string& key);
  // Stores or replaces the key's session; a null session removes the key.
  void Put(const std::string& key, SessionPtr session);
  // Removes the key only while it still holds `session`: a session that
  // arrived meanwhile stays.
  void RemoveIf(const std::string& key, const SSL_SESSION* session);
  size_t Len() const;
  size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    std::string key;
    SessionPtr session;
  };
  void EraseLocked(std::list<Entry>::iterator it) REQUIRES(mu_);

  const size_t capacity_;
  mutable tivane::platform::sync::Mutex mu_;
  std::list<Entry> lru_ GUARDED_BY(mu_);  // front is the most recent
  std::unordered_map<std::string, std::list<Entry>::iterator> index_ GUARDED_BY(mu_);
};

// The cache that every configuration GetTLSConfig builds shares.
std::shared_ptr<LRUClientSessionCache> SharedClientSessionCache();

// The key a client files its session under: the server name, or the peer's
// address when there is no name.
std::string ClientSessionCacheKey(const std::string& server_name, const std::string& remote_addr);

}  // namespace korrin::transport::internet::tls
