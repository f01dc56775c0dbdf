#pragma once

// What the health and quality probes share: the one connection a probe may
// hold (so that another task can close it), a single HTTPS GET over a
// connection dialed through the core, the classification of its failures,
// and the endpoint settings with their test seam.
//
// Threads: a probe runs on its caller's task. The slot may be closed from
// any task; the request object is used by one task only and must be
// destroyed after the slot was closed and the watcher joined.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "core/core.h"
#include "platform/sync/sync.h"
#include "platform/tls/root_store.h"

namespace tivane::engine {

namespace ptls = tivane::platform::tls;
using korrin::Context;
using korrin::error;
using korrin::Result;
using ConnPtr = std::shared_ptr<korrin::common::net::Conn>;

// Response headers beyond this are refused.
inline constexpr std::size_t kProbeMaxHeaderBytes = 8192;

// A connection whose Close runs once; every call returns that one result.
class healthConn final : public korrin::common::net::Conn {
 public:
  explicit healthConn(ConnPtr conn) : conn_(std::move(conn)) {}

  korrin::io::IOResult Read(std::span<std::uint8_t> p) override { return conn_->Read(p); }
  korrin::io::IOResult Write(std::span<const std::uint8_t> p) override { return conn_->Write(p); }
  error Close() override;
  korrin::common::net::SocketAddr LocalAddr() const override { return conn_->LocalAddr(); }
  korrin::common::net::SocketAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  error SetDeadline(korrin::common::clock::TimePoint t) override { return conn_->SetDeadline(t); }
  error SetReadDeadline(korrin::common::clock::TimePoint t) override { return conn_->SetReadDeadline(t); }
  error SetWriteDeadline(korrin::common::clock::TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  const ConnPtr conn_;
  std::once_flag once_;
  error err_;  // written once inside once_
};

// Holds a probe's one connection, so that cancellation can close it from
// another task. Once closed it refuses (and closes) every connection.
class healthConnectionSlot {
 public:
  // The wrapped connection, or the cancellation error when the slot is
  // closed or already holds one (the new connection is then closed).
  Result<ConnPtr> adopt(ConnPtr conn);
  void close();

 private:
  tivane::platform::sync::Mutex mu_;
  std::shared_ptr<healthConn> conn_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// Dials the address ("host:port") for a request; the context is the request's.
using probeDial = std::function<Result<ConnPtr>(const Context& ctx, const std::string& address)>;

// "host:port", the host in square brackets when it contains ':'.
std::string joinHostPort(const std::string& host, const std::string& port);

// A dial through the instance's outbound "proxy" only (routing is skipped),
// never from the pre-opened pool, to host (as a domain name) and port.
Result<ConnPtr> dialProxy(const Context& ctx, korrin::core::Instance& instance, const std::string& host,
                          std::uint16_t port);

struct probeRequest {
  std::string host;  // server name, and the name the certificate must carry
  std::string port;  // decimal; the Host header names it unless it is 443
  std::string path;
  std::string userAgent;
  std::shared_ptr<const ptls::RootStore> roots;  // null: the system's trusted roots
};

// The parts of a response head the probes judge.
struct probeHead {
  int status = 0;
  // The body's length as the framing gives it: 0 for 1xx, 204 and 304,
  // else the Content-Length, -1 when unknown (chunked or until close).
  int64_t contentLength = -1;
  bool contentLengthHeader = false;  // a Content-Length header came
  std::string contentLengthText;     // its value, trimmed
  bool transferEncoding = false;     // a Transfer-Encoding header came
};

// One response head in text (status line and header lines, no blank line
// after them), as the server sent it.
Result<probeHead> parseHead(std::string_view text);

// One HTTP/1.1 GET over TLS (1.2 or 1.3, certificates checked), keep-alive
// off and no compression asked. Redirects are results like any other.
class probeExchange {
 public:
  probeExchange(probeRequest request, probeDial dial);
  ~probeExchange();
  probeExchange(const probeExchange&) = delete;
  probeExchange& operator=(const probeExchange&) = delete;

  // Dials, shakes hands under the context's deadline and cancellation,
  // writes the request and reads the response head.
  error Send(const Context& ctx);
  const probeHead& head() const { return head_; }
  // Body bytes already received with the head.
  std::size_t bufferedBody() const { return body_.size() - body_pos_; }
  // Up to out.size() bytes of the body; 0 once the framing says it ended.
  // An early end of the stream is io::ErrUnexpectedEOF.
  Result<std::size_t> ReadBody(std::span<std::uint8_t> out);

 private:
  struct tlsState;
  error readHead();

  const probeRequest request_;
  const probeDial dial_;
  std::unique_ptr<tlsState> tls_;
  probeHead head_;
  std::vector<std::uint8_t> body_;  // bytes after the head, not yet given out
  std::size_t body_pos_ = 0;
  int64_t body_left_ = -1;  // -1: until the stream ends
};

// Runs `fn` when the context ends before `finish` is called; `finish` waits
// until the watcher has left.
class contextWatcher {
 public:
  contextWatcher(const Context& ctx, std::function<void()> fn);
  ~contextWatcher();
  contextWatcher(const contextWatcher&) = delete;
  contextWatcher& operator=(const contextWatcher&) = delete;
  void finish();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

// The status word of a failed request: "timeout", "cancelled", "tls" or "transport".
std::string healthError(const Context& ctx, const error& err);

struct qualityTarget {
  std::string host;  // a literal IPv4 address
  std::string port;  // decimal
};

// Where the probes go. The shipped values are the product's; tests point
// them at local peers.
struct ProbeSettings {
  std::array<std::string, 2> healthHosts;
  std::array<qualityTarget, 2> qualityTargets;
  // Trust anchors of both probes; null: the system's trusted roots.
  std::shared_ptr<const ptls::RootStore> roots;
  // The clock of the quality schedule; null: the system clock.
  korrin::common::clock::Clock* clock = nullptr;
};

const ProbeSettings& ShippedProbeSettings();
ProbeSettings CurrentProbeSettings();
// Reads the system's trust store into the probes' copy of it, so that the
// first probe with no roots of its own does not read it while it runs. A
// store that cannot be read is the probe's error, as before.
void WarmSystemRoots();

// Test seam: the probes use these settings until the object goes.
class ScopedProbeSettings {
 public:
  explicit ScopedProbeSettings(ProbeSettings settings);
  ~ScopedProbeSettings();
  ScopedProbeSettings(const ScopedProbeSettings&) = delete;
  ScopedProbeSettings& operator=(const ScopedProbeSettings&) = delete;

 private:
  ProbeSettings previous_;
};

}  // namespace tivane::engine
