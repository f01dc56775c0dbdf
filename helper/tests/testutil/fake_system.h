/*
 * Keeps a machine in memory, so that session logic can run without touching routes, pf or
 * processes and a test can then compare what was asked, in order. FakeSystem owns the journal. The
 * tunnels and engines it hands out append to that same list through a reference, so their closes
 * and stops are ordered against commands and record saves. Answers come from public fields and
 * std::function members that a test may change between calls. Lookups such as uplink, router and
 * routeInterface leave no journal entry, while scutil reads do.
 */
#pragma once
// A recording double of the system: every command and record write lands in
// one ordered journal, and answers are scripted per command.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helper/system/system.h"

namespace tivane::helper::testing {

struct FakeSystem;

// A tool's scripted standard output, or its failure.
using Out = Result<std::string>;

// The journal belongs to the FakeSystem that made the tunnel, so close must not be called once
// that object is gone. Destroying a tunnel without close adds no entry.
struct FakeTunnel : Tunnel {
  FakeTunnel(std::vector<std::string>& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
  std::string name() const override { return name_; }
  void close() override { journal_.push_back("close " + name_); }
  std::vector<std::string>& journal_;
  std::string name_;
};

struct FakeEngine : EngineProcess {
  FakeEngine(std::vector<std::string>& journal, pid_t pid) : journal_(journal), pid_(pid) {}
  pid_t pid() const override { return pid_; }
  // Follows from the pid, so engines with different pids have different start times: pid 900 gives
  // 1900.
  std::int64_t startMicros() const override { return 1000 + pid_; }
  // Asked to end under the supervisor's lock; waited for after it.
  void beginStop() override { journal_.push_back("end engine " + std::to_string(pid_)); }
  // Writes the same text as stopRecordedEngine, so the journal does not tell a stop through the
  // handle from one through the record.
  void stop() override { journal_.push_back("stop engine " + std::to_string(pid_)); }
  bool control(std::string_view line) override {
    journal_.push_back("control " + std::string(line));
    return true;
  }
  std::pair<std::string, std::int64_t> health() const override { return {"ok", 42}; }
  // A test sets gone to play an engine that died; beginStop and stop leave it as it is.
  bool exited() const override { return gone; }
  bool gone = false;
  std::vector<std::string>& journal_;
  pid_t pid_;
};

struct FakeSystem : System {
  // Journal entries: "run <args>", "pfctl <args>", "scutil <first line>",
  // "save", "remove record", "flushDNS", "stop engine <pid>".
  std::vector<std::string> journal;
  std::vector<Args> runs, pfctls;
  std::vector<std::string> scripts, logs;
  // Grows by one with each "save" in the journal. Clear the two together, or the nth entry no
  // longer matches the nth record.
  std::vector<Record> saved;

  std::string boot = "boot-1";
  Result<Account> account = Account{270, 270};
  // What is on disk: saveRecord replaces it, removeRecord empties it, and a test may set it
  // beforehand to play a record left by an earlier run.
  std::optional<Record> record;
  std::map<pid_t, std::int64_t> processes;  // pid -> start time
  std::int64_t uptime = 5000 * 1'000'000'000LL;
  // The default is success with empty output, not a failure; a caller that needs a token or a rule
  // list must have it scripted.
  std::function<Result<std::string>(const Args&)> pfctlAnswer = [](const Args&) { return Out(""); };
  std::function<Result<std::string>(const std::string&)> scutilAnswer = [](const std::string&) {
    return Out("");
  };
  std::function<Result<Done>(const Args&)> runAnswer = [](const Args&) {
    return Result<Done>(Done{});
  };

  // An empty first argument vanishes, while an empty one further on leaves two spaces in a row.
  static std::string joined(const Args& a) {
    std::string out;
    for (const auto& s : a) out += (out.empty() ? "" : " ") + s;
    return out;
  }

  std::string bootID() override { return boot; }
  Result<Account> engineUser() override { return account; }
  void flushDNS() override { journal.push_back("flushDNS"); }
  std::optional<Record> loadRecord() override {
    if (!record) return std::nullopt;
    return checkedRecord(*record);
  }
  void log(std::string line) override { logs.push_back(std::move(line)); }
  // The second argument is dropped, so text handed over there shows up neither in pfctls nor in
  // the journal.
  Result<std::string> pfctl(const Args& args, std::string_view) override {
    // Checked before anything is recorded: a call with another program fails and leaves no trace
    // in the journal.
    if (args.empty() || args[0] != "/sbin/pfctl") return Error{"", "not pfctl"};
    pfctls.push_back(args);
    journal.push_back("pfctl " + joined(args));
    return pfctlAnswer(args);
  }
  std::optional<std::int64_t> processStart(pid_t pid) override {
    auto it = processes.find(pid);
    if (it == processes.end()) return std::nullopt;
    return it->second;
  }
  void removeRecord() override {
    journal.push_back("remove record");
    record.reset();
  }
  Result<Done> run(const Args& args) override {
    // An empty command succeeds unrecorded, so expected journals need no row for it.
    if (args.empty()) return Done{};
    runs.push_back(args);
    // Written before the answer is asked for, so a command scripted to fail is still in the
    // journal.
    journal.push_back("run " + joined(args));
    return runAnswer(args);
  }
  Result<Done> saveRecord(const Record& r) override {
    journal.push_back("save");
    saved.push_back(r);
    record = r;
    return Done{};
  }
  Result<std::string> scutil(std::string_view script) override {
    std::string s(script);
    scripts.push_back(s);
    // Without a newline find gives npos and the whole script is taken. "d.init\nd.add x\n" is
    // journaled as "scutil d.init"; the full text is in scripts.
    journal.push_back("scutil " + s.substr(0, s.find('\n')));
    return scutilAnswer(s);
  }
  void stopRecordedEngine(pid_t pid, std::int64_t) override { journal.push_back("stop engine " + std::to_string(pid)); }
  std::int64_t uptimeNanos() override { return uptime; }

  std::int64_t now = 1'700'000'000;
  std::string tunError;     // createTun fails with it when set
  std::string engineError;  // startEngine fails with it when set
  Result<Uplink> uplinkAnswer = Uplink{"192.168.1.1", "en0"};
  std::vector<std::string> routeInterfaces;  // empty: the tunnel's routes won at once
  std::optional<std::int64_t> index = 4;
  pid_t nextEnginePid = 900;

  std::int64_t nowUnixSeconds() override { return now; }
  // Moves uptime on without blocking, so a wait measured by uptime ends at once in real time; the
  // wall clock in now stays put.
  void sleepNanos(std::int64_t d) override { uptime += d; }
  Result<std::unique_ptr<Tunnel>> createTun() override {
    // A failed createTun leaves no journal entry, whereas a failed startEngine does, as that one
    // is journaled before its error is looked at.
    if (!tunError.empty()) return Error{"", tunError};
    journal.push_back("createTun utun7");
    return std::unique_ptr<Tunnel>(std::make_unique<FakeTunnel>(journal, "utun7"));
  }
  Result<std::unique_ptr<EngineProcess>> startEngine(const Params& p, Tunnel&,
                                                     const Account& runAs) override {
    journal.push_back("startEngine uid " + std::to_string(runAs.uid) + " " + p.Address);
    if (!engineError.empty()) return Error{engineError};
    // Successive engines get 900, 901 and so on, so "stop engine 900" tells the old engine from
    // its replacement. A failed start uses up no pid.
    return std::unique_ptr<EngineProcess>(std::make_unique<FakeEngine>(journal, nextEnginePid++));
  }
  Result<Uplink> uplink() override { return uplinkAnswer; }
  std::vector<std::string> publicRouteInterfaces() override { return routeInterfaces; }
  std::optional<std::int64_t> interfaceIndex(const std::string&) override { return index; }
  std::string scopedRouteInterface(const std::string& interface, const std::string&) override { return interface; }
  // Where an address routes now; unlisted ones are not known.
  std::map<std::string, std::string> addressInterfaces;
  std::string routeInterface(const std::string& destination) override {
    auto it = addressInterfaces.find(destination);
    return it == addressInterfaces.end() ? std::string() : it->second;
  }

  Result<Uplink> physicalAnswer = Uplink{"192.168.1.1", "en0"};
  std::vector<std::string> physicalHints;
  OneSlot events;
  Result<std::vector<std::uint8_t>> salt = std::vector<std::uint8_t>(32, 7);
  std::function<std::optional<RouterInfo>(const Uplink&)> routerAnswer = [](const Uplink&) {
    return std::optional<RouterInfo>(RouterInfo{"ethernet", {0, 0x11, 0x22, 0x33, 0x44, 0x55}});
  };
  int routerReads = 0;

  Result<Uplink> physicalUplink(const std::string& hint) override {
    physicalHints.push_back(hint);
    return physicalAnswer;
  }
  OneSlot& networkEvents() override { return events; }
  Result<std::vector<std::uint8_t>> networkSalt() override { return salt; }
  std::optional<RouterInfo> router(const Uplink& up) override {
    ++routerReads;
    return routerAnswer(up);
  }
};

}  // namespace tivane::helper::testing
