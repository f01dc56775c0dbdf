#pragma once
// The machine as the supervisor sees it. Each operation is safe to call from
// several tasks at once; those that "never fail" give an empty or zero value
// for "unknown". The argument lists and scripts are the fixed vocabulary of
// the plans; an implementation interprets exactly that vocabulary.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "helper/plan/plan.h"
#include "helper/supervisor/record.h"

namespace tivane::helper {

struct Account {
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  bool operator==(const Account&) const = default;
};

struct CommandResult {
  std::string output;
  std::string error;  // empty on success
};

class System {
 public:
  virtual ~System() = default;
  virtual std::string bootID() = 0;
  virtual std::optional<Account> engineUser() = 0;
  virtual void flushDNS() = 0;
  virtual std::optional<Record> loadRecord() = 0;  // already through checkedRecord
  virtual void log(std::string line) = 0;
  virtual CommandResult pfctl(const Args& args, std::string_view input) = 0;  // refuses anything but pfctl
  virtual std::optional<std::int64_t> processStart(pid_t pid) = 0;  // microseconds
  virtual void removeRecord() = 0;
  virtual std::string run(const Args& args) = 0;  // error text, empty on success
  virtual std::string saveRecord(const Record& r) = 0;
  virtual CommandResult scutil(std::string_view script) = 0;
  virtual void stopRecordedEngine(pid_t pid, std::int64_t startMicros) = 0;
  virtual std::int64_t uptimeNanos() = 0;
};

}  // namespace tivane::helper
