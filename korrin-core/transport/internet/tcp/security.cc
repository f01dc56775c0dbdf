/*
 * Keeps one process-wide table from a settings type name to the client and server functions of its
 * security layer. Registration and lookup share one mutex, and a lookup copies the functions out,
 * so handshakes run without the lock.
 */
#include "transport/internet/tcp/security.h"

#include <map>
#include <mutex>

#include "common/errors/errors.h"
#include "platform/sync/sync.h"

namespace korrin::transport::internet::tcp {

namespace {

struct Entry {
  SecurityClient client;
  SecurityServer server;
};

struct Registry {
  tivane::platform::sync::Mutex mu;
  std::map<std::string, Entry, std::less<>> entries GUARDED_BY(mu);
};

// Built on first use, so registrations made during static initialisation find it ready whatever
// the order of the source files.
Registry& TheRegistry() {
  static Registry r;
  return r;
}

Entry Find(const std::string& type) {
  tivane::platform::sync::MutexLock lock(TheRegistry().mu);
  auto it = TheRegistry().entries.find(type);
  return it == TheRegistry().entries.end() ? Entry{} : it->second;
}

}  // namespace

error RegisterSecurity(const std::string& settings_type, SecurityClient client,
                       SecurityServer server) {
  tivane::platform::sync::MutexLock lock(TheRegistry().mu);
  // try_emplace leaves an existing entry alone, so the first registration stays in force.
  if (!TheRegistry()
           .entries.try_emplace(settings_type, Entry{std::move(client), std::move(server)})
           .second) {
    return common::errors::New(settings_type, " security already registered");
  }
  return nullptr;
}

SecurityClient FindSecurityClient(const std::string& settings_type) {
  return Find(settings_type).client;
}
SecurityServer FindSecurityServer(const std::string& settings_type) {
  return Find(settings_type).server;
}

}  // namespace korrin::transport::internet::tcp
