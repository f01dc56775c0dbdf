/*
 * Signs in to the system bus over a Unix socket, subscribes to logind's sleep and shutdown
 * signals, and keeps a delay inhibitor whose open descriptor makes logind wait. The constructor
 * does the blocking handshake and sends the first requests on the caller's thread, then starts the
 * watch thread, which reads the answers. There run() polls, readSome() gathers bytes and
 * descriptors, and handle() matches each parsed message to a callback or to the pending Inhibit
 * call. The mutex covers the inhibitor and its last error, the state that other threads may touch
 * through release() and the getters.
 */
#include "platform/power/logind.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace tivane::platform::power {

namespace {

constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr size_t kMaxAuthLine = 512;

void closeAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// The first "unix:" entry of an address list, as a socket address.
sockaddr_un unixAddress(const std::string& address, socklen_t& length) {
  // Zeroed so that a path copied in below is already followed by its terminating NUL.
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  size_t start = 0;
  while (start <= address.size()) {
    size_t end = address.find(';', start);
    if (end == std::string::npos) end = address.size();
    std::string entry = address.substr(start, end - start);
    // Moved on before any continue, so a skipped entry cannot be visited twice. For the last
    // entry, end is address.size(), so start passes it and the loop ends.
    start = end + 1;
    if (entry.rfind("unix:", 0) != 0) continue;
    std::string rest = entry.substr(5);
    size_t at = 0;
    while (at <= rest.size()) {
      size_t comma = rest.find(',', at);
      if (comma == std::string::npos) comma = rest.size();
      std::string kv = rest.substr(at, comma - at);
      at = comma + 1;
      const bool path = kv.rfind("path=", 0) == 0, abstract = kv.rfind("abstract=", 0) == 0;
      if (!path && !abstract) continue;
      const std::string value = kv.substr(path ? 5 : 9);
      // At least two bytes of sun_path stay free, which leaves room for the NUL that ends a path
      // or the one that begins an abstract name. A '%' starts an escape in bus addresses; escapes
      // are not decoded here, so such a value is refused rather than used literally.
      if (value.empty() || value.size() >= sizeof(sa.sun_path) - 1 ||
          value.find('%') != std::string::npos) {
        throw std::runtime_error("bus address: unusable socket name");
      }
      const size_t offset = abstract ? 1 : 0;
      std::memcpy(sa.sun_path + offset, value.data(), value.size());
      // An abstract name is exactly as long as the length says, so trailing zeros would become
      // part of it. "abstract=foo" counts 1 + 3 bytes after the offset of sun_path; "path=/run/x"
      // counts 6 + 1, the last being its NUL.
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + value.size() +
                                      (abstract ? 0 : 1));
      return sa;
    }
  }
  throw std::runtime_error("bus address: no unix socket in \"" + address + "\"");
}

void writeAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // A stream socket may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer
    // that has hung up into an EPIPE error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("bus: write failed: ") + std::strerror(errno));
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// One line of the authentication exchange, without its CRLF.
std::string readLine(int fd) {
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(LogindWatch::kConnectTimeout * 1000));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw std::runtime_error("bus: no answer while authenticating");
    char c = 0;
    // Taken one byte at a time so that nothing after the line's end is consumed; whatever follows
    // stays in the socket for the next reader.
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("bus: closed while authenticating");
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (line.size() >= kMaxAuthLine) throw std::runtime_error("bus: overlong authentication line");
    line.push_back(c);
  }
}

}  // namespace

std::string LogindWatch::systemBusAddress() {
  // A variable that is set but empty counts as unset.
  if (const char* a = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); a && *a) return a;
  return "unix:path=/var/run/dbus/system_bus_socket";
}

LogindWatch::LogindWatch(const std::string& address, Events events) : events_(std::move(events)) {
  socklen_t length = 0;
  sockaddr_un sa = unixAddress(address, length);
  socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) throw std::runtime_error("bus: no socket");
  try {
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&sa), length) != 0) {
      throw std::runtime_error(std::string("bus: cannot connect: ") + std::strerror(errno));
    }
    // EXTERNAL authentication by our uid, and descriptor passing, which
    // the inhibitor needs.
    std::string uid = std::to_string(::geteuid()), hex;
    static const char* digits = "0123456789abcdef";
    // The uid goes out as the hex of its decimal digits: 1000 is the text "1000", whose bytes 0x31
    // 0x30 0x30 0x30 become "31303030".
    for (unsigned char c : uid) {
      hex.push_back(digits[c >> 4]);
      hex.push_back(digits[c & 15]);
    }
    // The protocol wants a single NUL byte ahead of the first command. It is built as a
    // one-character string, and sent by size, because a C string would end there.
    const std::string auth = std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n";
    writeAll(socket_, auth.data(), auth.size());
    if (readLine(socket_).rfind("OK ", 0) != 0)
      throw std::runtime_error("bus: authentication refused");
    writeAll(socket_, "NEGOTIATE_UNIX_FD\r\n", 19);
    if (readLine(socket_) != "AGREE_UNIX_FD")
      throw std::runtime_error("bus: no descriptor passing");
    writeAll(socket_, "BEGIN\r\n", 7);
    // The bus accepts no other message before Hello. Its reply, like those to AddMatch, matches no
    // pending Inhibit serial, so handle() lets it pass.
    send(DBusMessage::methodCall(++serial_, kBus, kBusPath, kBus, "Hello", {}));
    for (const char* member : {"PrepareForSleep", "PrepareForShutdown"}) {
      send(DBusMessage::methodCall(
          ++serial_, kBus, kBusPath, kBus, "AddMatch",
          {std::string("type='signal',sender='") + kService + "',interface='" + kManager +
           "',member='" + member + "',path='" + kPath + "'"}));
    }
    // Asked for after the matches, so that the subscriptions are already requested by the time
    // logind starts to wait for us.
    askInhibitor();
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) throw std::runtime_error("bus: no eventfd");
  } catch (...) {
    ::close(socket_);
    // The destructor does not run for an object whose constructor throws, so both descriptors are
    // closed by hand.
    if (wake_ >= 0) ::close(wake_);
    throw;
  }
  // Started last: the serial counter and pending call set above are then handed to the new thread
  // without a lock.
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

LogindWatch::~LogindWatch() {
  thread_.request_stop();
  // The thread sleeps in a poll without timeout and would not notice the stop request by itself;
  // the write makes wake_ readable.
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  // The thread has left both descriptors.
  ::close(socket_);
  ::close(wake_);
  // After the join, so that an Inhibit reply still being handled cannot store a new descriptor
  // behind this call.
  release();
}

void LogindWatch::send(const std::vector<uint8_t>& bytes) {
  writeAll(socket_, bytes.data(), bytes.size());
}

void LogindWatch::askInhibitor() {
  inhibitCall_ = ++serial_;
  send(DBusMessage::methodCall(
      *inhibitCall_, kService, kPath, kManager, "Inhibit",
      {"sleep:shutdown", "Tivane VPN", "Holding traffic until the connection is down", "delay"}));
}

// Closing the descriptor is what tells logind to go on. Calling this again, or with none held,
// does nothing.
void LogindWatch::release() {
  sync::ThreadMutexLock lock(mu_);
  if (inhibitor_ >= 0) ::close(inhibitor_);
  inhibitor_ = -1;
}

bool LogindWatch::holdsInhibitor() const {
  sync::ThreadMutexLock lock(mu_);
  return inhibitor_ >= 0;
}

std::optional<std::string> LogindWatch::inhibitError() const {
  sync::ThreadMutexLock lock(mu_);
  return inhibitError_;
}

bool LogindWatch::readSome(std::vector<int>& fds) {
  uint8_t buf[4096];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * DBusMessage::kMaxUnixFds)];
  iovec iov{buf, sizeof buf};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(socket_, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  // An interrupted or empty read is no failure: true with nothing added sends run() back to its
  // poll.
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  // Descriptors are collected before the end-of-stream and size checks, so that even when this
  // returns false they are in fds, where run() closes them.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The payload size divided by the size of an int: 8 bytes of payload are 2 descriptors.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  if (n == 0) return false;
  if (inbox_.size() + static_cast<size_t>(n) > 2 * DBusMessage::kMaxBytes) return false;
  inbox_.insert(inbox_.end(), buf, buf + n);
  return true;
}

void LogindWatch::run(std::stop_token stop) {
  std::vector<int> fds;  // received and not yet claimed by a message
  while (!stop.stop_requested()) {
    pollfd p[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) break;
    if (!readSome(fds)) break;
    // One read can complete several messages or only part of one, so all complete frames are
    // drained before polling again.
    for (;;) {
      auto frame = DBusMessage::frameLength(inbox_.data(), inbox_.size());
      if (!frame) {
        closeAll(fds);
        return;  // the stream cannot be followed any further
      }
      // Zero means the fixed header is still incomplete. A 200-byte message with 150 bytes present
      // also waits here for the next read.
      if (*frame == 0 || *frame > inbox_.size()) break;
      auto m = DBusMessage::parse(inbox_.data(), *frame);
      // Removed whether or not it parsed: the frame length is known, so one unreadable message
      // does not stop the ones after it.
      inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(*frame));
      if (m) handle(*m, fds);
    }
  }
  closeAll(fds);
}

void LogindWatch::handle(const DBusMessage& m, std::vector<int>& fds) {
  // The message's own descriptors come first in the queue.
  std::vector<int> mine;
  // Claimed before the message is looked at, since even an ignored message must take its
  // descriptors off the queue or the next one would get them.
  for (uint32_t i = 0; i < m.unixFds && !fds.empty(); ++i) {
    mine.push_back(fds.front());
    fds.erase(fds.begin());
  }
  // Signals carry the sender's unique name, so none passes until an answer to Inhibit has supplied
  // it. The signature check guarantees the boolean read below.
  if (m.type == DBusMessage::Type::signal && m.interface == kManager && m.path == kPath &&
      m.signature == "b" && !logindName_.empty() && m.sender == logindName_) {
    const bool starting = std::get<bool>(m.arguments[0]);
    if (m.member == "PrepareForSleep") {
      // Callbacks run without mu_ held, so they may call release() directly.
      if (starting && events_.willSleep) events_.willSleep();
      if (!starting) {
        // Skipped when the owner never released the last inhibitor or a request is still
        // unanswered, so that requests do not pile up.
        if (!holdsInhibitor() && !inhibitCall_) askInhibitor();
        if (events_.didWake) events_.didWake();
      }
    } else if (m.member == "PrepareForShutdown" && starting && events_.willPowerOff) {
      events_.willPowerOff();
    }
  } else if (inhibitCall_ && m.replySerial == inhibitCall_) {
    inhibitCall_.reset();
    if (!m.sender.empty()) logindName_ = m.sender;
    sync::ThreadMutexLock lock(mu_);
    if (m.type == DBusMessage::Type::methodReturn && m.signature == "h") {
      const auto index = std::get<DBusMessage::UnixFd>(m.arguments[0]).index;
      if (index < mine.size()) {
        if (inhibitor_ >= 0) ::close(inhibitor_);
        // Leaves -1 in the list, so the closing loop below spares the descriptor now owned by
        // inhibitor_.
        inhibitor_ = std::exchange(mine[index], -1);
        inhibitError_.reset();
      }
    } else if (m.type == DBusMessage::Type::error) {
      inhibitError_ = m.errorName;
    }
  }
  // Whatever was not kept is closed here, including descriptors that came with messages of no
  // interest.
  for (int fd : mine) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace tivane::platform::power
