// The relay of unauthenticated connections to the real site, with the
// PROXY protocol header when asked and the per-direction rate limits.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/sync/sync.h"
#include "platform/tls/reality_server.h"

namespace tivane::platform::tls {
namespace {

// Read size of CopyLimited, and so the largest single write in either direction.
constexpr size_t kRelayChunk = 16 * 1024;
// Longest sleep of a paced direction between two looks at stopped(), so it notices within about
// this time that the other side has ended.
constexpr auto kLimitSleepSlice = std::chrono::milliseconds(50);

// connect() bounded by the deadline: Linux applies the send time-out to a
// blocking connect, which then fails with EINPROGRESS.
int ConnectBefore(int fd, const sockaddr* sa, socklen_t len, Deadline deadline) {
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - std::chrono::steady_clock::now());
    // An expired deadline must return here: the kernel reads a zero timeval as no time-out at all,
    // so the connect would wait unbounded.
    if (left.count() <= 0) return errno = ETIMEDOUT, -1;
    timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  int r = connect(fd, sa, len);
  if (r != 0 && errno == EINPROGRESS) errno = ETIMEDOUT;
  // The option outlives the connect and would bound the relay's later writes too, so a zero
  // timeval takes it off again.
  if (deadline) {
    timeval none{};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  }
  return r;
}

Error ConnectFailed(const std::string& dest, int e) {
  return Error(e == ETIMEDOUT ? Code::kTimeout : Code::kIo, "connecting to " + dest + ": " + std::strerror(e));
}

// PROXY protocol header for a TCP client (v1 text or v2 binary); empty when
// the addresses are unknown (the header then says UNKNOWN / LOCAL).
Bytes ProxyHeader(uint8_t version, Transport& client) {
  sockaddr_storage peer{}, local{};
  socklen_t pl = sizeof peer, ll = sizeof local;
  auto* st = dynamic_cast<SocketTransport*>(&client);
  // A replayed stream hides its socket one level down, so look through the wrapper. Any other
  // transport leaves st null and the addresses unknown.
  if (auto* rt = dynamic_cast<ReplayTransport*>(&client)) st = dynamic_cast<SocketTransport*>(&rt->inner());
  bool known = st != nullptr && getpeername(st->fd(), reinterpret_cast<sockaddr*>(&peer), &pl) == 0 &&
               getsockname(st->fd(), reinterpret_cast<sockaddr*>(&local), &ll) == 0 &&
               peer.ss_family == local.ss_family && (peer.ss_family == AF_INET || peer.ss_family == AF_INET6);
  bool v4 = peer.ss_family == AF_INET;
  auto addr = [](const sockaddr_storage& s) -> std::pair<const uint8_t*, size_t> {
    if (s.ss_family == AF_INET) return {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in&>(s).sin_addr), 4};
    return {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6&>(s).sin6_addr), 16};
  };
  auto port = [](const sockaddr_storage& s) {
    return ntohs(s.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(s).sin_port
                                        : reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
  };
  if (version == 1) {
    if (!known) return Bytes{'P', 'R', 'O', 'X', 'Y', ' ', 'U', 'N', 'K', 'N', 'O', 'W', 'N', '\r', '\n'};
    char a[INET6_ADDRSTRLEN], b[INET6_ADDRSTRLEN];
    inet_ntop(peer.ss_family, addr(peer).first, a, sizeof a);
    inet_ntop(local.ss_family, addr(local).first, b, sizeof b);
    std::string line = std::string("PROXY ") + (v4 ? "TCP4 " : "TCP6 ") + a + " " + b + " " +
                       std::to_string(port(peer)) + " " + std::to_string(port(local)) + "\r\n";
    return Bytes(line.begin(), line.end());
  }
  Bytes out = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};
  out.push_back(known ? 0x21 : 0x20);
  out.push_back(known ? (v4 ? 0x11 : 0x21) : 0x00);
  size_t alen = known ? addr(peer).second : 0;
  // Two addresses and two 2-byte ports: 2 * 4 + 4 = 12 for IPv4, 2 * 16 + 4 = 36 for IPv6. Without
  // addresses the length is 0 and no block follows, so the two must change together.
  size_t len = known ? 2 * alen + 4 : 0;
  out.push_back(static_cast<uint8_t>(len >> 8));
  out.push_back(static_cast<uint8_t>(len));
  if (known) {
    out.insert(out.end(), addr(peer).first, addr(peer).first + alen);
    out.insert(out.end(), addr(local).first, addr(local).first + alen);
    for (uint16_t p : {port(peer), port(local)}) {
      out.push_back(static_cast<uint8_t>(p >> 8));
      out.push_back(static_cast<uint8_t>(p));
    }
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<Transport>> DialRealityDest(const std::string& type, const std::string& dest,
                                                    Deadline deadline) {
  int fd = -1;
  if (type == "unix") {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The size must stay below the array's so that the zeroed structure leaves a closing NUL after
    // the path.
    if (dest.empty() || dest.size() >= sizeof sa.sun_path) return Error(Code::kConfig, "bad unix socket path");
    std::memcpy(sa.sun_path, dest.data(), dest.size());
    if (sa.sun_path[0] == '@') sa.sun_path[0] = 0;
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ConnectBefore(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa, deadline) != 0) {
      int e = errno;
      if (fd >= 0) close(fd);
      return ConnectFailed(dest, e);
    }
    return std::unique_ptr<Transport>(std::make_unique<SocketTransport>(fd));
  }
  // The last colon splits off the port, since a bracketed IPv6 host has colons of its own. The
  // brackets then go, because getaddrinfo takes the bare address.
  size_t colon = dest.rfind(':');
  if (colon == std::string::npos) return Error(Code::kConfig, "dest without a port: " + dest);
  std::string host = dest.substr(0, colon), port = dest.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
    return Error(Code::kIo, "cannot resolve " + dest);
  }
  int why = EADDRNOTAVAIL;
  // Addresses are tried in resolver order until one connects. They share one absolute deadline, so
  // once it has passed the remaining ones fail with ETIMEDOUT without waiting; `why` keeps the
  // last failure for the message.
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ConnectBefore(fd, a->ai_addr, a->ai_addrlen, deadline) == 0) break;
    why = errno;
    if (fd >= 0) close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return ConnectFailed(dest, why);
  return std::unique_ptr<Transport>(std::make_unique<SocketTransport>(fd));
}

// A token bucket: past after_bytes each byte costs one token, and elapsed time refills them at
// bytes_per_sec. stopped() is asked only while waiting for tokens, so a direction blocked in Read
// or Write has to be woken through its transport.
Status CopyLimited(Transport& from, Transport& to, const std::optional<FallbackLimit>& limit,
                   const std::function<bool()>& stopped) {
  using Clock = std::chrono::steady_clock;
  uint64_t passed = 0;
  double tokens = 0;
  auto last = Clock::now();
  Bytes buf(kRelayChunk);
  for (;;) {
    auto n = from.Read(buf);
    if (!n.ok()) return n.err();
    if (*n == 0) return Ok();
    size_t at = 0;
    while (at < *n) {
      size_t chunk = *n - at;
      if (limit && limit->bytes_per_sec > 0 && passed >= limit->after_bytes) {
        double rate = static_cast<double>(limit->bytes_per_sec);
        // A burst below the rate is raised to it: rate 1000 and burst 0 give a cap of 1000, which
        // also bounds what an idle spell can save up.
        double cap = static_cast<double>(std::max(limit->burst_bytes_per_sec, limit->bytes_per_sec));
        auto now = Clock::now();
        tokens = std::min(cap, tokens + rate * std::chrono::duration<double>(now - last).count());
        last = now;
        if (tokens < 1) {
          if (stopped()) return Error(Code::kClosed, "relay stopped");
          // Sleeps towards one whole token in slices: at 10 bytes per second an empty bucket needs
          // 100 ms, so about two rounds of 50 ms, each refilling and asking stopped() again.
          sync::SleepFor(std::min<Clock::duration>(
              kLimitSleepSlice, std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>((1 - tokens) / rate))));
          continue;
        }
        chunk = std::min(chunk, static_cast<size_t>(tokens));
        tokens -= static_cast<double>(chunk);
      } else if (limit && limit->bytes_per_sec > 0) {
        // The free part ends exactly at the threshold: with after_bytes 1000 and 900 passed, a
        // read of 500 sends 100 here and the other 400 go through the bucket. Moving `last` along
        // keeps the free time from earning tokens.
        chunk = std::min<uint64_t>(chunk, limit->after_bytes - passed);
        last = Clock::now();
      }
      Status s = to.Write(std::span<const uint8_t>(buf).subspan(at, chunk));
      if (!s.ok()) return s;
      at += chunk;
      passed += chunk;
    }
  }
}

Status RealityServer::Relay(std::unique_ptr<Transport> client, ByteSpan already_read, const std::string& why) const {
  if (config_.show) std::printf("REALITY fallback: %s\n", why.c_str());
  auto target = config_.dial ? config_.dial(config_.type, config_.dest) : DialRealityDest(config_.type, config_.dest);
  if (!target.ok())
    return Error(target.err().code(),
                 std::string(kFallbackPrefix) + why + "; " + target.err().message());
  Transport& up_to = **target;
  Status s;
  // The header has to be the first thing dest sees, then the bytes already taken from the client,
  // and only then the live copy, or the site would get the stream out of order.
  if (config_.xver == 1 || config_.xver == 2) s = up_to.Write(ProxyHeader(config_.xver, *client));
  if (s.ok() && !already_read.empty()) s = up_to.Write(already_read);
  std::atomic<bool> done{false};
  auto stopped = [&done] { return done.load(); };
  if (s.ok()) {
    // The download runs on its own thread and the upload on this one. The jthread joins at the end
    // of this block, so what it captures by reference outlives it.
    std::jthread down([&] {
      Status d = CopyLimited(up_to, *client, config_.limit_fallback_download, stopped);
      // A clean EOF closes just the write side, so the opposite direction can still finish.
      if (d.ok()) {
        (void)client->CloseWrite();
        return;
      }
      // done ends a side waiting for tokens and the shutdowns are for one blocked in I/O, so an
      // error in either direction ends both.
      done = true;
      client->Shutdown();
      up_to.Shutdown();
    });
    Status u = CopyLimited(*client, up_to, config_.limit_fallback_upload, stopped);
    if (u.ok()) {
      (void)up_to.CloseWrite();
    } else {
      done = true;
      client->Shutdown();
      up_to.Shutdown();
    }
  }
  // Even a relay that ran to a normal end returns an error, because no authenticated connection
  // came of it.
  return Error(Code::kHandshakeFailure, std::string(kFallbackPrefix) + why);
}

}  // namespace tivane::platform::tls
