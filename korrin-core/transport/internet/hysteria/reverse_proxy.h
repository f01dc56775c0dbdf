#pragma once

// The "proxy" masquerade: every request that reaches it is passed to an
// upstream web site over HTTP/1.1 (or a Unix socket) and the upstream's
// answer streamed back. The fetch runs on a task of the masquerade's own, so
// the QUIC loop that took the request never waits on the upstream.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/net/conn.h"
#include "common/protocol/http/client.h"
#include "common/task/pool.h"
#include "platform/sync/sync.h"
#include "transport/internet/hysteria/masquerade.h"

namespace korrin::transport::internet::hysteria {

namespace net = common::net;

// Where the proxy sends requests: a web site, or a Unix socket whose site is
// http://localhost.
struct Upstream {
  std::string scheme;  // "http" or "https"
  std::string host;    // as in the URL, port included ("example.com:8080")
  std::string path, query;
  std::string unix_socket;  // set for a socket
  bool insecure = false;    // https: no certificate check
};

// From masq_url: "http://", "https://", "unix:" or a bare path; other schemes
// give "unknown scheme".
Result<Upstream> ParseUpstream(std::string_view url, bool insecure);

// The upstream's target for a request target ("/path?query"): the two paths
// joined with one slash, the two queries with "&".
std::string UpstreamTarget(const Upstream& up, std::string_view request_target);

// The framing of an upstream answer's body, decoded as it arrives.
class BodyDecoder {
 public:
  // From the answer's head; no_body: the request was HEAD.
  static Result<BodyDecoder> ForHead(const common::protocol::http::Response& head, bool no_body);
  // Decodes what came from the connection; the body's bytes are appended to out.
  error Feed(std::string_view in, std::string* out);
  bool done() const { return state_ == State::kDone; }
  // The connection ended: an error unless the body was delimited by that.
  error AtEnd() const;
  // The body's length when the head gave one.
  std::optional<uint64_t> length() const { return length_; }

 private:
  enum class State { kLength, kUntilClose, kSize, kData, kDataEnd, kTrailer, kDone };
  explicit BodyDecoder(State s) : state_(s) {}
  error Line(std::string_view& in, bool* complete);

  State state_;
  uint64_t left_ = 0;
  std::optional<uint64_t> length_;
  std::string line_;
};

// Copy buffers of 32768 bytes, kept for reuse.
class ProxyBufferPool {
 public:
  static constexpr size_t kSize = 32768;
  std::vector<uint8_t> Get();
  // Keeps buffers of at least kSize capacity, cut to kSize.
  void Put(std::vector<uint8_t> b);

 private:
  tivane::platform::sync::Mutex mu_;
  std::vector<std::vector<uint8_t>> free_ GUARDED_BY(mu_);
};

class ReverseProxy final : public Masquerade {
 public:
  ReverseProxy(Upstream up, bool rewrite_host, bool x_forwarded);
  ~ReverseProxy() override;
  // Only the later answer applies; this one is 502.
  quic::HttpResponse Serve(const quic::HttpRequest& request) const override;
  void Answer(const quic::HttpRequest& request, const std::string& client,
              std::shared_ptr<quic::Http3Responder> responder) const override;
  void Stop() const override;

 private:
  void Forward(const quic::HttpRequest& request, const std::string& client,
               quic::Http3Responder& responder) const;
  Result<std::shared_ptr<net::Conn>> Connect(const Context& ctx) const;
  std::string RequestHead(const quic::HttpRequest& request, const std::string& client) const;

  Upstream up_;
  bool rewrite_host_, x_forwarded_;
  mutable ProxyBufferPool buffers_;
  mutable tivane::platform::sync::Mutex mu_;
  // Upstream connections in use.
  mutable std::set<std::shared_ptr<net::Conn>> open_ GUARDED_BY(mu_);
  mutable bool stopped_ GUARDED_BY(mu_) = false;
  mutable common::task::Pool tasks_;  // last: its end waits for the fetches
};

}  // namespace korrin::transport::internet::hysteria
