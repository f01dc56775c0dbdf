/*
 * Turns log records into text, takes them to the process-wide handler and supplies the writers
 * that put lines on standard output or in a file. Record fetches the handler from HandlerSlot
 * under HandlerMu and calls it after the lock is released; RegisterHandler swaps the handler and
 * its threshold under the same lock. The threshold lives in an atomic, so level checks need no
 * lock. Both writers pass their text through FormatLine and WriteAll.
 */
#include "common/log/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/sync/sync.h"

namespace korrin::common::log {

std::string SeverityString(Severity s) {
  if (Severity_IsValid(s)) return Severity_Name(s);
  return std::to_string(static_cast<int>(s));
}

std::string GeneralMessage::String() const {
  return serial::Concat("[", SeverityString(severity), "] ", content);
}

std::string AccessMessage::String() const {
  std::string out = serial::Concat("from", " ", from, " ", status, " ", to);
  if (!detour.empty()) out += serial::Concat(" [", detour, "]");
  if (std::string r = reason.ToString(); !r.empty()) out += " " + r;
  if (!email.empty()) out += " email: " + email;
  return out;
}

namespace {
// An IPv4-mapped 16-byte address (ten zero bytes, then ff ff) prints as plain IPv4, so one host
// looks the same in both forms. Lengths other than 4 and 16 give "?".
std::string IPText(const std::vector<std::uint8_t>& ip) {
  char buf[INET6_ADDRSTRLEN];
  if (ip.size() == 4) return inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  if (ip.size() == 16) {
    static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, ip.begin()))
      return inet_ntop(AF_INET, ip.data() + 12, buf, sizeof buf);
    return inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  }
  return "?";
}

// Trims a decimal fraction of `digits` places to its significant part.
std::string Fraction(std::uint64_t whole, std::uint64_t frac, int digits) {
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  // Puts back the leading zeros that to_string lost: 1 and 50000 with 6 digits give "050000",
  // trimmed to "05", so "1.05". frac must be below 10^digits, or the subtraction wraps.
  f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Adding 1 before the negation keeps the lowest int64 value from overflowing; the 1 comes back
  // in unsigned arithmetic.
  std::uint64_t u = ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + Fraction(u / 1000, u % 1000, 3) + "µs";
  if (u < 1000000000) return sign + Fraction(u / 1000000, u % 1000000, 6) + "ms";
  std::uint64_t secs = u / 1000000000, frac = u % 1000000000;
  std::string out = sign;
  // 3723.5 seconds give 3723 / 3600 = 1h, 62 % 60 = 2m and 3.5s. Once there are hours, minutes
  // appear even when zero: 3600 seconds are "1h0m0s".
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  out += Fraction(secs % 60, frac, 9) + "s";
  return out;
}

std::string DNSLog::String() const {
  std::string out = server + " " + status + " " + domain + " -> [";
  for (std::size_t i = 0; i < result.size(); ++i) {
    if (i) out += ", ";
    out += IPText(result[i]);
  }
  out += "]";
  if (elapsed.count() > 0) out += " " + FormatDuration(elapsed);
  if (err) out += " <" + err->Error() + ">";
  return out;
}

namespace {
constexpr context::Key<std::shared_ptr<AccessMessage>> kLogKey{"log access message"};
}

Context ContextWithAccessMessage(const Context& c, std::shared_ptr<AccessMessage> m) {
  return c.WithValue(kLogKey, std::move(m));
}

// Gives the same record that was stored, not a copy of it, or null when the context has none.
std::shared_ptr<AccessMessage> AccessMessageFromContext(const Context& c) {
  const auto* m = c.Value(kLogKey);
  return m ? *m : nullptr;
}

namespace detail {
// A reader takes no lock, so it may see the old threshold for a moment after the handler has
// changed.
std::atomic<int> g_threshold{Debug};
}

namespace {

tivane::platform::sync::Mutex& HandlerMu() {
  static tivane::platform::sync::Mutex mu;
  return mu;
}

std::shared_ptr<Handler>& HandlerSlot() {
  // Messages logged before the log feature exists reach standard output.
  static std::shared_ptr<Handler> h = NewLogger(CreateStdoutLogWriter());
  return h;
}

}  // namespace

void RegisterHandler(std::shared_ptr<Handler> h) {
  if (!h) return;
  Severity s = Debug;
  // Read once, here; a handler that isn't a SeverityLogger counts as Debug.
  if (auto* sl = dynamic_cast<SeverityLogger*>(h.get())) s = sl->GetSeverity();
  std::shared_ptr<Handler> old;
  {
    std::lock_guard lock(HandlerMu());
    old = std::move(HandlerSlot());
    HandlerSlot() = std::move(h);
    detail::g_threshold.store(s, std::memory_order_relaxed);
  }
  // `old` is released here, outside the lock.
}

void Record(std::shared_ptr<const Message> msg) {
  std::shared_ptr<Handler> h;
  {
    std::lock_guard lock(HandlerMu());
    // The copied pointer keeps the handler alive through Handle even if another thread replaces
    // it, and Handle may itself log without meeting the held lock.
    h = HandlerSlot();
  }
  if (h) h->Handle(std::move(msg));
}

std::string FormatLine(std::chrono::system_clock::time_point t, const std::string& text) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() %
                1000000;
  if (micros < 0) micros += 1000000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06lld ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros));
  std::string line = buf + text;
  // The queue's writer task already ends its text with a newline, so one is added only where it is
  // missing.
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

namespace {

void WriteAll(int fd, const std::string& s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write failures are not reported
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

class ConsoleLogWriter final : public Writer {
 public:
  error Close() override { return nullptr; }
  error Write(const std::string& text) override {
    WriteAll(STDOUT_FILENO, FormatLine(std::chrono::system_clock::now(), text));
    return nullptr;
  }
};

class FileLogWriter final : public Writer {
 public:
  explicit FileLogWriter(int fd) : fd_(fd) {}
  ~FileLogWriter() override { Close(); }
  error Close() override {
    if (fd_ >= 0) ::close(fd_);
    // The destructor closes again after an explicit Close; -1 keeps it from closing a number that
    // may by then belong to another file.
    fd_ = -1;
    return nullptr;
  }
  error Write(const std::string& text) override {
    WriteAll(fd_, FormatLine(std::chrono::system_clock::now(), text));
    return nullptr;
  }

 private:
  int fd_;
};

int OpenLogFile(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

}  // namespace

WriterCreator CreateStdoutLogWriter() {
  return [] { return std::make_unique<ConsoleLogWriter>(); };
}

Result<WriterCreator> CreateFileLogWriter(const std::string& path) {
  // Opens once to report a bad path now; the creator opens the file again each time it runs, and
  // gives null if that fails.
  int fd = OpenLogFile(path);
  if (fd < 0) return SystemError("open " + path, errno);
  ::close(fd);
  return WriterCreator([path]() -> std::unique_ptr<Writer> {
    int f = OpenLogFile(path);
    if (f < 0) return nullptr;
    return std::make_unique<FileLogWriter>(f);
  });
}

}  // namespace korrin::common::log
