#pragma once

// A small HTTP/2 client (framing and HPACK from libnghttp2) over any core
// connection, for DNS over HTTPS: one connection per server, reused for
// every request as concurrent streams, closed when idle and checked with
// PING when silent.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/base/result.h"
#include "common/clock/clock.h"
#include "common/clock/periodic.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "platform/sync/sync.h"

struct nghttp2_session;

namespace korrin::app::dns::h2 {

// A response body larger than this is refused: a DNS message is at most that.
inline constexpr std::size_t kMaxBodySize = 65535;
// Streams one connection carries at once; further requests are refused.
inline constexpr std::size_t kMaxStreams = 256;
inline constexpr std::chrono::seconds kIdleTimeout{300};
inline constexpr std::chrono::seconds kReadIdleTimeout{45};  // silent this long: PING
inline constexpr std::chrono::seconds kPingTimeout{15};      // unanswered this long: closed
inline constexpr std::chrono::seconds kCheckInterval{5};

struct Request {
  std::string authority;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::vector<std::uint8_t> body;
};

struct Response {
  int status = 0;
  std::vector<std::uint8_t> body;
};

// One HTTP/2 connection with prior knowledge. A reader thread feeds the
// session; requests wait for their stream's end under their context.
class Conn {
 public:
  // Sends the connection preface and starts reading.
  static Result<std::shared_ptr<Conn>> Start(std::shared_ptr<common::net::Conn> conn,
                                             common::clock::Clock& clk = common::clock::System());
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<Response> RoundTrip(const Context& ctx, const Request& req);
  // False once closed, failed, refused by GOAWAY or out of stream ids.
  bool Usable();
  // The periodic check: closes an idle or unresponsive connection, pings a
  // silent one. True while the connection stays open.
  bool Check();
  void Close();
  std::size_t Streams();

 private:
  struct Stream;
  struct Callbacks;
  explicit Conn(std::shared_ptr<common::net::Conn> conn, common::clock::Clock& clk);
  void ReadLoop();
  // Sends what the session has queued; call with mu_ held, it is released
  // while the bytes are written.
  error FlushLocked() REQUIRES(mu_);
  void FailLocked(error e) REQUIRES(mu_);

  const std::shared_ptr<common::net::Conn> conn_;
  common::clock::Clock& clk_;
  tivane::platform::sync::Mutex mu_;
  tivane::platform::sync::CondVar changed_;
  nghttp2_session* session_ GUARDED_BY(mu_) = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_ GUARDED_BY(mu_);
  error failed_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  common::clock::TimePoint lastFrame_ GUARDED_BY(mu_);
  common::clock::TimePoint lastIdle_ GUARDED_BY(mu_);  // when the last stream ended
  std::optional<common::clock::TimePoint> pingSent_ GUARDED_BY(mu_);
  tivane::platform::sync::Mutex write_mu_;             // keeps flushed bytes in session order
  std::thread reader_;
};

using DialFunc = std::function<Result<std::shared_ptr<common::net::Conn>>(const Context& ctx)>;

// One connection to one server, dialled on first use and again after it
// failed; a periodic check closes it when idle or unresponsive.
class Pool {
 public:
  explicit Pool(DialFunc dial, common::clock::Clock& clk = common::clock::System());
  ~Pool();
  Result<Response> RoundTrip(const Context& ctx, const Request& req);
  // Closes the connection; the next request dials again.
  void CloseIdle();
  bool HasConn();

 private:
  Result<std::shared_ptr<Conn>> Get(const Context& ctx);
  error CheckOnce();

  const DialFunc dial_;
  common::clock::Clock& clk_;
  tivane::platform::sync::Mutex dial_mu_;  // one dial at a time; taken before mu_
  tivane::platform::sync::Mutex mu_;
  std::shared_ptr<Conn> conn_ GUARDED_BY(mu_);
  std::unique_ptr<common::clock::Periodic> check_;  // last: stopped first
};

}  // namespace korrin::app::dns::h2
