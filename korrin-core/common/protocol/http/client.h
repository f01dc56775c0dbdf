#pragma once

// A small HTTP/1.1 client for the requests the core makes on its own
// (outbound probes, route webhooks). It never reads proxy settings of the
// environment, keeps no cookies and follows no redirects: the first response
// counts. Every request has a connection of its own ("Connection: close"),
// opened by the caller's dial function, so a request can be forced through
// one outbound or onto a Unix socket.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/result.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/utils/browser_header.h"

namespace korrin::common::protocol::http {

using utils::HttpHeader;

struct URL {
  bool https = false;
  std::string host;  // without brackets
  std::uint16_t port = 80;  // 443 for https
  std::string target;  // path and query, at least "/"
  // "host:port", with brackets round an IPv6 host.
  std::string HostPort() const;
};

// "http://host[:port][/path]" or "https://...". Other schemes, user
// information and hosts with spaces or control bytes are refused.
Result<URL> ParseURL(std::string_view text);

// The canonical form of a header name: each word capitalised ("content-type"
// gives "Content-Type").
std::string CanonicalHeaderKey(std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  HttpHeader header;
  std::string body;
};

struct Response {
  int status = 0;
  HttpHeader header;  // canonical names
  std::string body;   // empty unless the client reads bodies
};

// Bounds on what a peer may send.
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

// Parses a response head (status line and headers, up to and including the
// empty line). Answers the head's length in *used, or ErrNotEnoughInfo while
// the head is incomplete; any other error is "malformed HTTP response".
Result<Response> ParseResponseHead(std::string_view bytes, std::size_t* used);

class Client {
 public:
  // network is "tcp"; address is "host:port".
  using DialFunc = std::function<Result<std::shared_ptr<net::Conn>>(
      const Context& ctx, std::string_view network, std::string_view address)>;

  // Wraps a dialled connection in a verified TLS client for serverName and
  // runs the handshake.
  using TLSFunc = std::function<Result<std::shared_ptr<net::Conn>>(
      const Context& ctx, std::shared_ptr<net::Conn> conn, const std::string& serverName)>;

  struct Options {
    DialFunc dial;
    TLSFunc tls;  // empty: https URLs are refused
    // The limit of the whole request, dial included, on clk.
    clock::Duration timeout = std::chrono::seconds(5);
    // Read the body to its end (bounded by kMaxBodyBytes); otherwise the
    // connection is closed once the head has arrived.
    bool read_body = false;
    clock::Clock* clk = &clock::System();
  };

  explicit Client(Options o) : o_(std::move(o)) {}

  // The response, or the error that ended the request; a request past its
  // limit fails with "request timed out".
  Result<Response> Do(const Context& ctx, const Request& req) const;

 private:
  Options o_;
};

}  // namespace korrin::common::protocol::http
