/*
 * Checks the HTTP client from its parsers up to whole requests. The first two tables test response
 * heads and URLs as plain text, without a network. The last test runs the client against a
 * one-shot peer on a loopback port, which records the request and sends a prepared answer. That
 * test covers how bodies are delimited, what the request contains, what is refused, and the time
 * limit.
 */
#include "common/protocol/http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/common.h"
#include "transport/internet/system_dialer.h"

namespace korrin::common::protocol::http {
namespace {

TEST(HttpResponseHeadTest, Table) {
  struct Case {
    std::string bytes;
    // Malformed and incomplete must stay distinct: the first ends the request, while the second
    // means that more bytes could still complete the head.
    int status;  // 0: malformed; -1: incomplete
    // Bytes taken up by the head, including the blank line. In the 404 case that is 24 + 19 + 2 =
    // 45, and the four bytes of body are left out.
    std::size_t used = 0;
  };
  // With the status line in front, a value of this size takes the head over the limit. The
  // incomplete form must be malformed too, or a caller would go on collecting bytes for a head
  // that can never be accepted.
  const std::string big(kMaxHeadBytes, 'a');
  const Case cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, 27},
      {"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\nbody", 404, 45},
      {"HTTP/1.1 200\r\nx-a:  v  \r\n\r\n", 200, 27},  // no reason; value trimmed
      {"HTTP/1.1 204 No Content\r\n", -1},
      {"HTTP/1.1 2", -1},
      {"", -1},
      {"HTTP/2 200 OK\r\n\r\n", 0},
      {"HTTP/1.1 20x OK\r\n\r\n", 0},
      {"HTTP/1.1 099 Low\r\n\r\n", 0},
      {"HTTP/1.1 2000 OK\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\n: empty name\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nbad name: x\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nX: a\nb\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nX: " + big + "\r\n\r\n", 0},  // head too long, complete
      {"HTTP/1.1 200 OK\r\nX: " + big, 0},               // head too long, incomplete
  };
  for (const auto& c : cases) {
    std::size_t used = 0;
    auto r = ParseResponseHead(c.bytes, &used);
    // Shortened so that a failure in the oversized cases does not print the whole head.
    const std::string name = c.bytes.substr(0, 40);
    if (c.status > 0) {
      ASSERT_TRUE(r.ok()) << name << ": " << r.err()->Error();
      EXPECT_EQ(r->status, c.status) << name;
      EXPECT_EQ(used, c.used) << name;
    } else if (c.status < 0) {
      EXPECT_EQ(r.err(), ErrNotEnoughInfo()) << name;
    } else {
      ASSERT_FALSE(r.ok()) << name;
      EXPECT_EQ(r.err()->Error(), "common/protocol/http: malformed HTTP response") << name;
    }
  }
  std::size_t used;
  auto h = ParseResponseHead("HTTP/1.1 200 OK\r\ncontent-TYPE: a\r\nSet-Cookie: 1\r\nset-cookie: 2\r\n\r\n", &used);
  ASSERT_TRUE(h.ok());
  // Names are stored in canonical case whatever the peer sent, and repeated fields keep their
  // values in order of arrival.
  EXPECT_EQ(h->header["Content-Type"], std::vector<std::string>{"a"});
  EXPECT_EQ(h->header["Set-Cookie"], (std::vector<std::string>{"1", "2"}));
}

TEST(HttpURLTest, Table) {
  struct Case {
    const char* text;
    const char* hostport;  // empty: refused
    const char* target;
  };
  // The scheme is matched without regard to case and sets the default port, 80 or 443. The
  // fragment is dropped, and a query without a path gets a leading slash. User info, an empty
  // host, port 0, ports above 65535 and spaces are refused.
  const Case cases[] = {
      {"http://127.0.0.1:8080/generate_204", "127.0.0.1:8080", "/generate_204"},
      {"HTTP://example.com", "example.com:80", "/"},
      {"http://example.com?q=1#frag", "example.com:80", "/?q=1"},
      {"http://[::1]:81/x", "[::1]:81", "/x"},
      {"http://localhost/hook", "localhost:80", "/hook"},
      {"https://example.com/", "example.com:443", "/"},
      {"HTTPS://[2001:db8::1]:8443", "[2001:db8::1]:8443", "/"},
      {"ftp://example.com/", "", ""},
      {"http://user@example.com/", "", ""},
      {"http://:80/", "", ""},
      {"http://example.com:0/", "", ""},
      {"http://example.com:65536/", "", ""},
      {"http://[::1/", "", ""},
      {"http://exa mple.com/", "", ""},
      {"http://example.com/a b", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.text);
    if (*c.hostport) {
      ASSERT_TRUE(u.ok()) << c.text << ": " << u.err()->Error();
      EXPECT_EQ(u->HostPort(), c.hostport) << c.text;
      EXPECT_EQ(u->target, c.target) << c.text;
    } else {
      EXPECT_FALSE(u.ok()) << c.text;
    }
  }
  EXPECT_EQ(CanonicalHeaderKey("x-custom-TOKEN"), "X-Custom-Token");
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
}

// One connection on a loopback port: the request head is read, then the
// canned answer is written (or nothing, for a silent peer) and the
// connection closed.
class CannedPeer {
 public:
  explicit CannedPeer(std::string answer, bool silent = false) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so the system picks a free one, and getsockname reads it back
    // below.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Started last, when the socket already listens and the port is known, so a client may connect
    // as soon as the constructor returns. One connection is accepted and no more.
    t_ = std::thread([this, silent] {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      // The head may arrive in several pieces, so reading goes on until the blank line or the end
      // of the stream.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      if (silent) {
        read(c, buf, sizeof buf);  // until the client gives up
      } else {
        (void)!write(c, answer_.data(), answer_.size());
      }
      // Closing is part of the answer: it ends a body that has no length and cuts short one that
      // promised more.
      close(c);
    });
  }
  ~CannedPeer() {
    // Wakes a thread still waiting in accept, so that join returns even if no client ever came.
    // The descriptor is closed after the join because the thread uses it. A silent peer waits on
    // its connection instead, and leaves when the client closes its end.
    shutdown(fd_, SHUT_RDWR);
    t_.join();
    close(fd_);
  }
  std::string request;
  int port = 0;

 private:
  int fd_;
  std::string answer_;
  std::thread t_;
};

Client::DialFunc SystemDial() {
  return [](const Context& ctx, std::string_view, std::string_view address) -> Result<std::shared_ptr<net::Conn>> {
    // The network argument is ignored; the address is always dialled as TCP.
    auto [dest, e] = net::ParseDestination("tcp:" + std::string(address));
    if (e) return e;
    return transport::internet::EffectiveSystemDialer().Dial(ctx, {}, dest, nullptr);
  };
}

TEST(HttpClientTest, BodiesAndLimits) {
  struct Case {
    const char* name;
    std::string answer;
    std::string body;  // "!" + error text expected instead
  };
  // A declared length wins over extra bytes, chunk extensions are skipped, and without either the
  // body runs until the close. A 204 has no body even if bytes follow. A body shorter than its
  // length ends in EOF, but a cut chunk counts as malformed, and so does a head that the peer
  // never finished.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", "hello"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde"},
      {"to the end", "HTTP/1.1 200 OK\r\n\r\nuntil close", "until close"},
      {"204 has none", "HTTP/1.1 204 No Content\r\n\r\nignored", ""},
      {"short length", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nhello", "!EOF"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "!common/protocol/http: malformed HTTP response"},
      {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", "!common/protocol/http: malformed HTTP response"},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "!common/protocol/http: malformed HTTP response"},
      {"cut chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "!common/protocol/http: malformed HTTP response"},
      {"no head", "garbage\r\n\r\n", "!common/protocol/http: malformed HTTP response"},
      {"closed early", "HTTP/1.1 200", "!common/protocol/http: malformed HTTP response"},
  };
  for (const auto& c : cases) {
    CannedPeer peer(c.answer);
    Client::Options o;
    o.dial = SystemDial();
    o.read_body = true;
    Client client(o);
    Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(peer.port) + "/in";
    req.body = "{}";
    auto r = client.Do(Context(), req);
    // The mark selects the failure branch, and the text after it has to occur somewhere in the
    // error.
    if (c.body.rfind("!", 0) == 0) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.err()->Error().find(c.body.substr(1)), std::string::npos) << c.name << ": " << r.err()->Error();
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.err()->Error();
      EXPECT_EQ(r->body, c.body) << c.name;
    }
  }
  // What goes out: the request line, Host, Connection and the length.
  CannedPeer peer("HTTP/1.1 204 No Content\r\n\r\n");
  Client::Options o;
  o.dial = SystemDial();
  Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(peer.port) + "/hook?a=1";
  req.header["X-Token"] = {"t"};
  req.body = "{\"a\":1}";
  ASSERT_TRUE(Client(o).Do(Context(), req).ok());
  // A search limited to position 0 tests for a prefix: the request line must come first and keep
  // the query.
  EXPECT_EQ(peer.request.rfind("POST /hook?a=1 HTTP/1.1\r\n", 0), 0u) << peer.request;
  for (const std::string& h : {"Host: 127.0.0.1:" + std::to_string(peer.port) + "\r\n", std::string("Connection: close\r\n"),
                              std::string("Content-Length: 7\r\n"), std::string("X-Token: t\r\n")})
    EXPECT_NE(peer.request.find(h), std::string::npos) << h;

  // Header values that would split the request are refused before dialling.
  Request evil = req;
  evil.header["X-Token"] = {"a\r\nInjected: 1"};
  EXPECT_EQ(Client(o).Do(Context(), evil).err()->Error(), "common/protocol/http: invalid header field X-Token");

  // https without a TLS layer is refused.
  Request secure = req;
  secure.url = "https://127.0.0.1:" + std::to_string(peer.port) + "/";
  EXPECT_EQ(Client(o).Do(Context(), secure).err()->Error().rfind("common/protocol/http: unsupported URL", 0), 0u);

  // A peer that never answers: the limit ends the request.
  CannedPeer silent("", true);
  // Applies to clients built from here on, since each call below makes a new client from these
  // options.
  o.timeout = std::chrono::milliseconds(200);
  req.url = "http://127.0.0.1:" + std::to_string(silent.port) + "/";
  auto started = std::chrono::steady_clock::now();
  auto r = Client(o).Do(Context(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err()->Error().rfind("common/protocol/http: request timed out", 0), 0u) << r.err()->Error();
  // Far above the 200 ms limit to leave room for a slow machine, yet low enough to catch a request
  // that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

}  // namespace
}  // namespace korrin::common::protocol::http
