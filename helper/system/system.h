#pragma once
// The machine as the supervisor sees it. Each operation is safe to call from
// several tasks at once. One that can fail gives a Result: its value, or the
// Error with the reply code (empty where the caller decides it) and the
// detail for the log. Those that "never fail" give an empty or zero value
// for "unknown". The argument lists and scripts are the fixed vocabulary of
// the plans; an implementation interprets exactly that vocabulary.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/netid/netid.h"
#include "helper/params/params.h"
#include "helper/plan/plan.h"
#include "helper/record/record.h"
#include "helper/reply/error.h"
#include "helper/system/signal.h"

namespace tivane::helper {

struct Account {
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  bool operator==(const Account&) const = default;
};

// The utun device; closing it removes the interface and its routes.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual std::string name() const = 0;
  virtual void close() = 0;
};

// A running engine child.
class EngineProcess {
 public:
  virtual ~EngineProcess() = default;
  virtual pid_t pid() const = 0;
  virtual std::int64_t startMicros() const = 0;
  // Asks it to end and returns at once; stop() then waits for the end.
  virtual void beginStop() {}
  virtual void stop() = 0;
  virtual bool control(std::string_view line) = 0;  // false when it takes none
  virtual bool exited() const = 0;
  // The last health word and its Unix milliseconds; empty word for none.
  virtual std::pair<std::string, std::int64_t> health() const = 0;
};

class System {
 public:
  virtual ~System() = default;
  virtual std::string bootID() = 0;
  virtual Result<Account> engineUser() = 0;
  virtual void flushDNS() = 0;
  virtual std::optional<Record> loadRecord() = 0;  // already through checkedRecord
  virtual void log(std::string line) = 0;
  // The tool's standard output. Refuses anything but pfctl.
  virtual Result<std::string> pfctl(const Args& args, std::string_view input) = 0;
  virtual std::optional<std::int64_t> processStart(pid_t pid) = 0;  // microseconds since boot
  virtual void removeRecord() = 0;
  virtual Result<Done> run(const Args& args) = 0;
  virtual Result<Done> saveRecord(const Record& r) = 0;
  virtual Result<std::string> scutil(std::string_view script) = 0;
  virtual void stopRecordedEngine(pid_t pid, std::int64_t startMicros) = 0;
  virtual std::int64_t uptimeNanos() = 0;
  virtual std::int64_t nowUnixSeconds() = 0;
  virtual void sleepNanos(std::int64_t d) = 0;

  virtual Result<std::unique_ptr<Tunnel>> createTun() = 0;
  virtual Result<std::unique_ptr<EngineProcess>> startEngine(const Params& p, Tunnel& tun,
                                                             const Account& runAs) = 0;
  virtual Result<Uplink> uplink() = 0;
  virtual std::vector<std::string> publicRouteInterfaces() = 0;
  virtual std::optional<std::int64_t> interfaceIndex(const std::string& name) = 0;
  virtual std::string scopedRouteInterface(const std::string& interface, const std::string& destination) = 0;
  // The interface the kernel sends `destination` through now; empty when unknown.
  virtual std::string routeInterface(const std::string& destination) = 0;
  // The default route of a physical interface, the hint first while it
  // still has one of its own.
  virtual Result<Uplink> physicalUplink(const std::string& hint) = 0;
  // Raised on route, address and link changes; the same queue every call.
  virtual OneSlot& networkEvents() = 0;
  // The 32-byte key of the network identities.
  virtual Result<std::vector<std::uint8_t>> networkSalt() = 0;
  virtual std::optional<RouterInfo> router(const Uplink& up) = 0;
};

}  // namespace tivane::helper
