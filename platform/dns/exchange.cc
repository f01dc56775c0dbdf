/*
 * Sends one packed DNS query to a server and returns the answer that belongs to it. Exchange tries
 * UDP first unless told otherwise, and goes to TCP when the UDP answer is marked truncated. Both
 * paths dial through DialFor, which makes the socket non-blocking, then try send or recv and fall
 * back to Wait when the call would block. One absolute deadline per transport is passed through
 * these steps, so retries and partial transfers share the same time budget.
 */
#include "platform/dns/exchange.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/bytes/byte_reader.h"
#include "platform/dns/parser.h"
#include "platform/sync/sync.h"

namespace tivane::platform::dns {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so call it straight after the failing system call, before another can overwrite it.
Error SysError(Errc code, const std::string& what) {
  return Error(code, what + ": " + std::strerror(errno));
}

Status Wait(int fd, short events, Clock::time_point deadline, const std::string& what) {
  while (true) {
    // The time left is worked out afresh on each pass, so an interrupted poll does not restart the
    // wait. It is cut to whole milliseconds: less than 1 ms left counts as a timeout.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Error(Errc::kTimeout, what);
    pollfd p{fd, events, 0};
    int n = sync::Poll(&p, 1, static_cast<int>(left));
    // poll also wakes for errors and hangups, so success means only that the next send or recv is
    // worth trying; that call reports the fault.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return SysError(Errc::kIo, what);
  }
}

Result<Socket> DialFor(const DialFunc& dial, const std::string& server, bool tcp) {
  Result<SocketAddress> sa = ParseHostPort(server);
  if (!sa) return sa.err();
  std::string network = std::string(tcp ? "tcp" : "udp") + (sa->family() == AF_INET ? "4" : "6");
  Result<Socket> s = dial(network, server);
  if (!s) return s;
  if (!s->valid()) return Error(Errc::kDial, network + " " + server + ": no descriptor");
  // Non-blocking mode makes send and recv fail with EAGAIN instead of stalling past the deadline
  // that Wait enforces.
  int flags = ::fcntl(s->fd(), F_GETFL);
  if (flags < 0 || ::fcntl(s->fd(), F_SETFL, flags | O_NONBLOCK) < 0)
    return SysError(Errc::kDial, "fcntl");
  return s;
}

// A datagram that parses only as far as its header still tells us the
// server truncated: such answers may be cut anywhere.
bool TruncatedHeaderMatches(const Message& query, std::span<const uint8_t> bytes) {
  Result<Parser> p = Parser::Start(bytes);
  return p && p->header().response && p->header().truncated && p->header().id == query.header.id;
}

Result<Message> ExchangeUdp(const ExchangeRequest& req, const DialFunc& dial) {
  Result<Socket> s = DialFor(dial, req.server, false);
  if (!s) return s.err();
  Clock::time_point deadline = Clock::now() + req.timeout;
  std::string what = "UDP query to " + req.server;
  while (::send(s->fd(), req.packed->data(), req.packed->size(), 0) < 0) {
    if (errno != EAGAIN && errno != EINTR) return SysError(Errc::kIo, what);
    if (Status st = Wait(s->fd(), POLLOUT, deadline, what); !st) return st.err();
  }
  std::vector<uint8_t> buf(kMaxUdpAnswer);
  // Holds the reason for the last rejected datagram, so the timeout text can tell bad answers from
  // silence.
  std::optional<Error> ignored;
  while (true) {
    if (Status st = Wait(s->fd(), POLLIN, deadline, what); !st) {
      if (ignored)
        return Error(Errc::kTimeout, what + "; ignored an answer: " + ignored->message());
      return st.err();
    }
    ssize_t n = ::recv(s->fd(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return SysError(Errc::kIo, what);
    }
    std::span<const uint8_t> bytes(buf.data(), static_cast<size_t>(n));
    Result<Message> m = Message::Unpack(bytes);
    if (!m) {
      if (TruncatedHeaderMatches(*req.query, bytes)) {
        // Only the header is handed back, with truncated set, which sends Exchange on to TCP for
        // the full answer.
        Message cut;
        cut.header = Parser::Start(bytes)->header();
        return cut;
      }
      ignored = m.err();
      continue;
    }
    if (!AnswerMatches(*req.query, *m)) {
      ignored = Error(Errc::kMismatch, "id " + std::to_string(m->header.id));
      continue;
    }
    return m;
  }
}

Status WriteAll(int fd, std::span<const uint8_t> data, Clock::time_point deadline,
                const std::string& what) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, sending on a connection the server has closed would raise SIGPIPE,
    // which by default ends the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) return SysError(Errc::kIo, what);
      if (Status st = Wait(fd, POLLOUT, deadline, what); !st) return st;
      continue;
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

Status ReadExact(int fd, std::span<uint8_t> out, Clock::time_point deadline,
                 const std::string& what) {
  while (!out.empty()) {
    ssize_t n = ::recv(fd, out.data(), out.size(), 0);
    // The loop runs only while bytes are wanted, so 0 means end of stream and not an empty read.
    if (n == 0) return Error(Errc::kIo, what + ": connection closed by the server");
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) return SysError(Errc::kIo, what);
      if (Status st = Wait(fd, POLLIN, deadline, what); !st) return st;
      continue;
    }
    out = out.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<Message> ExchangeTcp(const ExchangeRequest& req, const DialFunc& dial) {
  Result<Socket> s = DialFor(dial, req.server, true);
  if (!s) return s.err();
  Clock::time_point deadline = Clock::now() + req.timeout;
  std::string what = "TCP query to " + req.server;
  // DNS over TCP puts a big-endian 16-bit length before the message: 300 bytes gives 0x01 0x2c.
  std::vector<uint8_t> frame{static_cast<uint8_t>(req.packed->size() >> 8),
                             static_cast<uint8_t>(req.packed->size())};
  frame.insert(frame.end(), req.packed->begin(), req.packed->end());
  if (Status st = WriteAll(s->fd(), frame, deadline, what); !st) return st.err();
  uint8_t len[2];
  if (Status st = ReadExact(s->fd(), len, deadline, what); !st) return st.err();
  uint16_t size = 0;
  bytes::ByteReader(len).ReadU16(size);  // two bytes were read
  std::vector<uint8_t> buf(size);
  if (Status st = ReadExact(s->fd(), buf, deadline, what); !st) return st.err();
  Result<Message> m = Message::Unpack(buf);
  if (!m) return Error(m.err().code(), what + ": " + m.err().message());
  // A mismatch ends the exchange here, whereas the UDP loop drops the datagram and keeps
  // listening.
  if (!AnswerMatches(*req.query, *m))
    return Error(Errc::kMismatch, what + ": id " + std::to_string(m->header.id));
  return m;
}

}  // namespace

bool AnswerMatches(const Message& query, const Message& answer) {
  if (!answer.header.response || answer.header.id != query.header.id) return false;
  // Checked before questions[0] is read on either side, which would be out of bounds on an empty
  // list.
  if (answer.questions.size() != 1 || query.questions.size() != 1) return false;
  const Question& q = query.questions[0];
  const Question& a = answer.questions[0];
  return a.type == q.type && a.klass == q.klass && a.name.EqualFold(q.name);
}

Result<Message> Exchange(const ExchangeRequest& req, const DialFunc& dial) {
  if (!req.tcp_only) {
    Result<Message> m = ExchangeUdp(req, dial);
    // A UDP error is returned as it is, with no TCP attempt; only a truncated answer moves on, and
    // the timeout then starts again.
    if (!m || !m->header.truncated) return m;
  }
  return ExchangeTcp(req, dial);
}

}  // namespace tivane::platform::dns
