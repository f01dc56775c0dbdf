/*
 * Runs the helper's work on a Linux machine: it opens the tunnel, launches the engine on it, asks
 * about routes and interfaces, and keeps a small record on disk. createTun yields a LinuxTun,
 * which startEngine takes back to hand its descriptors to EngineChild::start. Commands are worded
 * like the Mac's tools and go through tools_, which holds a pointer to resolver_. A process is
 * recognised by its pid together with the start time from processStart, which stopRecordedEngine
 * compares before it signals. Route changes arrive on a thread that networkEvents starts on first
 * use and the destructor joins.
 */
#include "helper/system/linux_system.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <regex>

#include "helper/netid/netid.h"
#include "helper/pf/anchor.h"
#include "helper/reply/codes.h"
#include "helper/system/engine_child.h"
#include "helper/system/small_file.h"
#include "platform/peer/peer.h"
#include "platform/route/route.h"
#include "platform/tun/device.h"

namespace tivane::helper {
namespace {

// Owns the first device and the further queues. fd() and queueFds() only lend the descriptors:
// EngineChild duplicates them for the child, so the tunnel can serve one engine after another
// until it is closed.
class LinuxTun : public Tunnel {
 public:
  LinuxTun(std::unique_ptr<platform::tun::Device> d,
           std::vector<std::unique_ptr<platform::tun::Device>> queues, std::string name)
      : dev_(std::move(d)), queues_(std::move(queues)), name_(std::move(name)) {}
  std::string name() const override { return name_; }
  void close() override {
    for (auto& q : queues_) q->Close();
    dev_->Close();
  }
  int fd() const { return dev_->fd(); }
  // Order matters: the entry at index i becomes descriptor kFirstHandedQueue + i in the engine.
  std::vector<int> queueFds() const {
    std::vector<int> fds;
    for (const auto& q : queues_) fds.push_back(q->fd());
    return fds;
  }

 private:
  std::unique_ptr<platform::tun::Device> dev_;
  // The further queues, attached here where the engine's account may not
  // open /dev/net/tun, and handed to each engine.
  std::vector<std::unique_ptr<platform::tun::Device>> queues_;
  std::string name_;
};

// For log lines only: blanks inside an argument are not marked, so the text can't be split back
// into the same arguments.
std::string joined(const Args& a) {
  std::string out;
  for (const auto& s : a) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Keeps a name on one log line: a newline comes out as \x0a, and quotes and backslashes get a
// backslash before them. Bytes from 0x7f up pass unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(c));
      out += b;
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// An error wins and the tool's output is dropped with it, which is why pfctl logs that output
// before it calls this.
Result<std::string> resultOf(ToolRun r) {
  if (r.error) return std::move(*r.error);
  return std::move(r.output);
}

// Digits only, with no sign or blank. At most 18 of them, so v stays below 10^18 and the
// multiplication can't overflow 64 bits.
std::optional<std::int64_t> decimal(const std::string& s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// Tells a change of the network from routes to single hosts and cached clones. An IPv4 /24 or a
// default route (0 bits) counts, an IPv4 /32 does not; an IPv6 /32 counts, as its host length is
// 128.
bool routeEventCounts(int family, int dstBits, std::uint32_t flags) {
  constexpr std::uint32_t kCloned = 0x200;  // RTM_F_CLONED
  int hostBits = family == AF_INET6 ? 128 : 32;
  return dstBits != hostBits && (flags & kCloned) == 0;
}

// The initialisers of resolver_ and tools_ read c_, not the moved-from parameter, so c_ must stay
// declared before them. Resolver::resolvedRuns() is asked only when the configured file is the
// system's own /etc/resolv.conf.
LinuxSystem::LinuxSystem(Config c)
    : c_(std::move(c)),
      resolver_(Resolver::Paths{c_.resolvConf, c_.stateDir, "/usr/bin/resolvectl",
                                c_.resolvConf == "/etc/resolv.conf" && Resolver::resolvedRuns(),
                                c_.resolvLinkRoots, c_.log}),
      tools_(Tools::Config{c_.nft, &resolver_}) {}

// The reader thread uses this object's members, so it must end before they go. readEvents returns
// only on ECANCELED, so the join relies on Close making the pending Read give that.
LinuxSystem::~LinuxSystem() {
  if (eventSource_) {
    eventSource_->Close();
    if (eventReader_.joinable()) eventReader_.join();
  }
}

// The ID in upper case, or empty if the file can't be read or holds anything but a UUID. The case
// is changed before the match because the pattern takes capitals only.
std::string LinuxSystem::bootID() {
  auto text = readSmallFile("/proc/sys/kernel/random/boot_id");
  if (!text) return {};
  std::string id(trim(*text));
  for (auto& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  static const std::regex uuid("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
  return std::regex_match(id, uuid) ? id : std::string();
}

Result<Account> LinuxSystem::engineUser() {
  passwd pw{}, *found = nullptr;
  std::vector<char> buf(16384);
  // An unknown name is no error to getpwnam_r: it returns 0 and leaves found null, hence both
  // tests. An entry too large for buf is also reported as not found.
  if (getpwnam_r(c_.engineAccount.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return Error{"", "engine user " + c_.engineAccount + ": not found"};
  std::int64_t uid = pw.pw_uid, gid = pw.pw_gid;
  // The range shuts out root and other IDs outside the engine's own; EngineChild::start refuses an
  // ID of 0 again before it forks.
  if (uid < kEngineUidMin || uid > kEngineUidMax || gid < 1 || gid > 65535) {
    Error e{"", "engine user " + c_.engineAccount + ": unusable IDs " + std::to_string(uid) + ":" +
                    std::to_string(gid)};
    log(e.message);
    return e;
  }
  return Account{uid, gid};
}

void LinuxSystem::flushDNS() {
  // Never fails as a whole: run logs a step that did.
  (void)run({"/usr/bin/dscacheutil", "-flushcache"});
  (void)run({"/usr/bin/killall", "-HUP", "mDNSResponder"});
}

// A missing file and one that doesn't decode look the same to the caller: both give nullopt.
std::optional<Record> LinuxSystem::loadRecord() {
  auto text = readSmallFile(recordPath());
  if (!text) return std::nullopt;
  auto r = decodeRecord(*text);
  if (!r) return std::nullopt;
  return checkedRecord(std::move(*r));
}

void LinuxSystem::log(std::string line) {
  if (c_.log) c_.log(line);
}

// Runs nothing unless the first argument is exactly /sbin/pfctl. The output reaches the caller
// only on success; on failure it goes to the log.
Result<std::string> LinuxSystem::pfctl(const Args& args, std::string_view input) {
  if (args.empty() || args[0] != "/sbin/pfctl") return Error{"", "not pfctl"};
  auto r = tools_.run(args, input);
  if (r.error) log(joined(args) + ": " + r.error->message + ": " + std::string(trim(r.output)));
  return resultOf(std::move(r));
}

std::optional<std::int64_t> LinuxSystem::processStart(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command may hold blanks and parentheses: fields count from the last ")".
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> f;
  // close + 2 steps over the parenthesis and the blank after it, so f[0] is field 3 and f[19] is
  // field 22. If nothing follows the parenthesis, f stays empty and the size check below rejects
  // it.
  for (std::size_t at = close + 2; at < stat->size();) {
    auto sp = stat->find(' ', at);
    f.push_back(stat->substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  // Field 22 (starttime) is the 20th after the command.
  if (f.size() < 20) return std::nullopt;
  // On the boot clock, as the kernel keeps it. The wall-clock time of boot
  // (btime in /proc/stat) moves whenever the clock is set, after a resume say,
  // and with it a running app would seem to be another process.
  auto ticks = decimal(f[19]);
  long hz = sysconf(_SC_CLK_TCK);
  if (!ticks || hz <= 0) return std::nullopt;
  // Ticks to microseconds, multiplied before the division so that fractions of a second survive:
  // 12345 ticks at 100 per second give 123,450,000.
  return *ticks * 1'000'000 / hz;
}

void LinuxSystem::removeRecord() { ::unlink(recordPath().c_str()); }

// An empty command counts as done. A failed one is logged here with its output, so callers may
// ignore the result.
Result<Done> LinuxSystem::run(const Args& args) {
  if (args.empty()) return Done{};
  auto r = tools_.run(args, "");
  if (!r.error) return Done{};
  log(joined(args) + ": " + r.error->message + ": " + std::string(trim(r.output)));
  return std::move(*r.error);
}

// Writes a temporary file beside the record and renames it over the old one, so a reader finds
// either the old text or the new, never half of one. The fsync comes before the rename so that the
// new name doesn't point at data not yet on disk.
Result<Done> LinuxSystem::saveRecord(const Record& r) {
  std::string text = encodeRecord(r);
  std::string tmp = recordPath() + ".tmp";
  // O_NOFOLLOW refuses a link placed at the temporary name, and O_TRUNC reuses a file left by a
  // save that failed.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error{"", "write " + tmp + ": " + std::strerror(errno)};
  // The mode given to open applies only to a file it creates; this also sets it on a leftover one.
  bool ok = ::fchmod(fd, 0600) == 0;
  // ok stands last in each of these lines so that the call itself runs even after an earlier
  // failure; otherwise the descriptor would stay open.
  ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ok;
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) return Error{"", "write " + tmp + ": " + std::strerror(errno)};
  if (::rename(tmp.c_str(), recordPath().c_str()) != 0)
    return Error{"", "rename " + tmp + ": " + std::strerror(errno)};
  return Done{};
}

Result<std::string> LinuxSystem::scutil(std::string_view script) {
  return output({"/usr/sbin/scutil"}, script);
}

// Ends an engine known only from its recorded pid and start time, which need not be a child of
// this process. It gets SIGTERM, then SIGKILL if it still runs 3 seconds later.
void LinuxSystem::stopRecordedEngine(pid_t pid, std::int64_t startMicros) {
  if (pid <= 0) return;
  // Taken before the checks: the signals then go to the process checked,
  // never to one that took its number after it ended.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  auto start = processStart(pid);
  pollfd p{fd, POLLIN, 0};
  // The poll must come last: 0 means the process behind fd has not ended, so the pid was still its
  // own while the start time and path were read.
  if (start && *start == startMicros && platform::peer::processPath(pid) == c_.engine &&
      ::poll(&p, 1, 0) == 0) {
    ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0);
    // Readable once the process has ended.
    if (::poll(&p, 1, 3000) == 0) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  }
  ::close(fd);
}

std::int64_t LinuxSystem::uptimeNanos() {
  // Stands still while the machine is suspended, like the Mac's uptime.
  timespec ts{};
  // This clock can't be compared with processStart, whose boot clock runs on through a suspend. A
  // failure reads as 0.
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t LinuxSystem::nowUnixSeconds() { return static_cast<std::int64_t>(::time(nullptr)); }

// nanosleep writes the time left back into ts, so a signal doesn't lengthen the sleep.
// 1,500,000,000 splits into 1 s and 500,000,000 ns; a negative d is refused with EINVAL and
// returns at once.
void LinuxSystem::sleepNanos(std::int64_t d) {
  timespec ts{static_cast<time_t>(d / 1'000'000'000), static_cast<long>(d % 1'000'000'000)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

Result<std::unique_ptr<Tunnel>> LinuxSystem::createTun() {
  std::unique_ptr<platform::tun::Device> dev;
  // With the virtio header and segmentation offload the kernel hands the
  // engine's stack 64 KiB TCP segments and UDP datagram trains (where the
  // kernel has UDP segmentation) instead of one write per 1,500-byte
  // packet; the engine finds the header on the descriptor it adopts and
  // reports which offloads are on. Multi-queue, so that the engine can read
  // it on every worker: a queue a core, attached here and handed over.
  if (int rc = platform::tun::Device::Open("utun%d", &dev, true, true); rc != 0)
    return Error{reply::kNetworkSetupFailed, std::strerror(-rc)};
  std::string name = dev->Name();
  if (!utunName(name)) {
    dev->Close();
    return Error{reply::kNetworkSetupFailed, "utun name " + quoted(name) + ": " +
                                                 (name.empty() ? "no name" : "not a utun name")};
  }
  int why = 0;
  // QueuesWanted includes the device already open, hence the minus one. Falling short is not
  // fatal: with 4 wanted and 2 of the 3 further ones attached, the log says 3 queues and the
  // tunnel is used with those.
  auto queues = platform::tun::AttachQueues(*dev, platform::tun::QueuesWanted() - 1, &why);
  if (why != 0)
    log("utun " + name + ": the engine reads it on " + std::to_string(queues.size() + 1) +
        " queues: " + std::strerror(-why));
  return std::unique_ptr<Tunnel>(
      std::make_unique<LinuxTun>(std::move(dev), std::move(queues), name));
}

// Blocks until the engine reports that it runs, fails, or readyWait passes. The cast turns away a
// Tunnel of another kind, which has no descriptors to lend. A failed SetOwner is only logged,
// since the engine can still read the descriptors it is handed.
Result<std::unique_ptr<EngineProcess>> LinuxSystem::startEngine(const Params& p, Tunnel& tun,
                                                                const Account& runAs) {
  auto* t = dynamic_cast<LinuxTun*>(&tun);
  if (!t) return Error{reply::kEngineFailed, "not a tunnel of this system"};
  // Only the engine's account (and root) may attach queues to the interface.
  if (int rc = platform::tun::SetOwner(t->fd(), static_cast<uid_t>(runAs.uid)); rc != 0)
    log("utun " + t->name() + ": the engine reads it on one queue: TUNSETOWNER: " +
        std::strerror(-rc));
  EngineLaunch l;
  l.path = c_.engine;
  l.paramsText = p.canonical();
  l.tunFd = t->fd();
  l.queueFds = t->queueFds();
  l.runAs = runAs;
  l.processStart = [this](pid_t pid) { return processStart(pid); };
  l.log = [this](std::string line) { log(std::move(line)); };
  // The child keeps this pointer and its reader thread adds to it, so the totals must outlive the
  // engine.
  l.blocked = c_.blocked;
  // Captures nothing, so the child's reader thread may call it as long as the child lives. 5 s and
  // 250,000,000 ns give 5250.
  l.nowMillis = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
  };
  l.readyWait = c_.engineReadyWait;
  l.errorLog = engineErrors_;
  return EngineChild::start(l);
}

// Unlike run and pfctl, logs nothing on failure; the callers turn it into their own answer.
Result<std::string> LinuxSystem::output(const Args& args, std::string_view input) {
  return resultOf(tools_.run(args, input));
}

Result<Uplink> LinuxSystem::uplink() {
  auto r = output({"/sbin/route", "-n", "get", "default"});
  if (!r.ok()) return Error{reply::kNoInternet};
  return parseDefaultRoute(*r);
}

std::vector<std::string> LinuxSystem::publicRouteInterfaces() {
  std::vector<std::string> out;
  for (const char* probe : {kProbeResolver, "128.0.0.1"}) {
    auto r = output({"/sbin/route", "-n", "get", probe});
    if (r.ok()) out.push_back(parseRouteInterface(*r));
  }
  return out;
}

std::optional<std::int64_t> LinuxSystem::interfaceIndex(const std::string& name) {
  unsigned index = if_nametoindex(name.c_str());
  if (index == 0) return std::nullopt;
  return static_cast<std::int64_t>(index);
}

// Looks the destination up among the routes of the given interface only. Empty if the command
// failed.
std::string LinuxSystem::scopedRouteInterface(const std::string& interface, const std::string& destination) {
  auto r = output({"/sbin/route", "-n", "get", "-ifscope", interface, destination});
  if (!r.ok()) return {};
  return parseRouteInterface(*r);
}

std::string LinuxSystem::routeInterface(const std::string& destination) {
  auto r = output({"/sbin/route", "-n", "get", destination});
  if (!r.ok()) return {};
  return parseRouteInterface(*r);
}

// Tries the hinted interface first and takes the answer only if it names that same interface.
// Otherwise the first default route in the netstat table decides. A hint that is no valid
// interface name never reaches the command line.
Result<Uplink> LinuxSystem::physicalUplink(const std::string& hint) {
  if (interfaceName(hint)) {
    auto r = output({"/sbin/route", "-n", "get", "-ifscope", hint, "default"});
    if (r.ok()) {
      auto reading = parseDefaultRoute(*r);
      if (reading.ok() && reading->interface == hint) return *reading;
    }
  }
  auto table = output({"/usr/sbin/netstat", "-rn", "-f", "inet"});
  if (table.ok()) {
    auto defaults = parseNetstatDefaults(*table);
    if (!defaults.empty()) return defaults.front();
  }
  return Error{reply::kNoInternet};
}

// The slot is returned even if the source can't be opened. That failure is logged once and not
// tried again, and the reader then never raises the slot.
OneSlot& LinuxSystem::networkEvents() {
  std::call_once(eventsOnce_, [&] {
    if (int rc = platform::route::Events::Open(&eventSource_); rc != 0) {
      log(std::string("network events: ") + std::strerror(rc));
      return;
    }
    eventReader_ = std::thread([this] { readEvents(); });
  });
  return events_;
}

void LinuxSystem::readEvents() {
  using platform::route::Event;
  std::vector<Event> batch;
  while (true) {
    batch.clear();
    int rc = eventSource_->Read(&batch);
    if (rc == ECANCELED) return;
    if (rc == ENOBUFS) {
      events_.raise();  // some were dropped: anything may have changed
      continue;
    }
    if (rc != 0) {
      log(std::string("network events: ") + std::strerror(rc));
      // Keeps a lasting error from spinning the loop and flooding the log. The destructor's join
      // may have to wait out this second.
      sleepNanos(1'000'000'000);
      continue;
    }
    for (const auto& e : batch) {
      // Events other than routes always count. One raise covers the whole batch, as the slot says
      // only that something changed.
      if (e.kind != Event::kRoute || routeEventCounts(e.route.family(), e.route.dst.bits, e.route.flags)) {
        events_.raise();
        break;
      }
    }
  }
}

Result<std::vector<std::uint8_t>> LinuxSystem::networkSalt() {
  std::string err;
  auto salt = loadOrCreateSalt(
      c_.stateDir + "/network-salt",
      [](Bytes& b) { return RAND_bytes(b.data(), static_cast<int>(b.size())) == 1; }, &err);
  if (!salt) {
    log("network salt: " + err);
    return Error{"", err};
  }
  return std::move(*salt);
}

// The gateway and interface are checked before either is used, and the ARP entry must match both.
// Without a hardware address there is no RouterInfo at all.
std::optional<RouterInfo> LinuxSystem::router(const Uplink& up) {
  if (!ipv4(up.gateway) || !interfaceName(up.interface)) return std::nullopt;
  auto r = output({"/usr/sbin/arp", "-n", up.gateway});
  if (!r.ok()) return std::nullopt;
  auto mac = parseArpMAC(*r, up.gateway, up.interface);
  if (!mac) return std::nullopt;
  return RouterInfo{interfaceKind(up.interface), *mac};
}

// The lock is held while the tool runs, so callers that arrive together wait for one answer
// instead of each starting it. A failed run gives "other" without storing it, so the next call
// asks again; a name missing from the list is stored as "other".
std::string LinuxSystem::interfaceKind(const std::string& name) {
  platform::sync::ThreadMutexLock lock(kindMu_);
  if (auto it = kinds_.find(name); it != kinds_.end()) return it->second;
  auto r = output({"/usr/sbin/networksetup", "-listallhardwareports"});
  if (!r.ok()) return "other";
  auto ports = parseHardwarePorts(*r);
  auto it = ports.find(name);
  std::string kind = it == ports.end() ? "other" : it->second;
  kinds_[name] = kind;
  return kind;
}

}  // namespace tivane::helper
