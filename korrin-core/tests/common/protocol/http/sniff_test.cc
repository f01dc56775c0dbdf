/*
 * Checks how a host name is found in the first bytes of an HTTP request. Tables of request heads
 * cover the host, the need for more input and the refusals. Other tests look at the attributes
 * left in the session content, which is shared through the context, and at the splitting of host
 * and port. The last test runs the sniffer on bytes captured from a running curl.
 */
#include "common/protocol/http/sniff.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/common.h"
#include "common/protocol/http/headers.h"
#include "common/session/session.h"
#include "common/protocol/client_capture.h"

namespace korrin::common::protocol::http {
namespace {

// A view without a copy: the text must outlive the span. A string literal does, and a string from
// a table lives as long as the table.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Hands the same content object to the context and to the caller, so a test can read what the
// sniffer recorded.
Context WithContent(std::shared_ptr<session::Content>& content) {
  content = std::make_shared<session::Content>();
  return session::ContextWithContent(Context(), content);
}

struct HostCase {
  const char* name;
  std::string request;
  std::string host;  // empty: the no-clue answer
};

TEST(HttpSniffTest, HostsFromRequestHeads) {
  // The reported host is in lower case and without its port, while the brackets of an IPv6 literal
  // stay. The search ends at the blank line, with either kind of line end. A complete head without
  // a Host line gives the same answer as a cut one.
  const HostCase cases[] = {
      {"lf line ends, mixed case, port", "GET /a HTTP/1.1\nHost: WwW.Example.COM:8080\n\n",
       "www.example.com"},
      {"crlf", "GET / HTTP/1.1\r\nUser-Agent: x\r\nHost: example.org\r\n\r\n", "example.org"},
      {"bracketed v6 with port", "GET / HTTP/1.1\r\nHost: [2001:DB8::1]:8443\r\n\r\n",
       "[2001:db8::1]"},
      {"v4 literal", "HEAD / HTTP/1.1\r\nhost:192.0.2.7\r\n\r\n", "192.0.2.7"},
      {"lower-case method", "options * HTTP/1.1\r\nHost: o.example\r\n\r\n", "o.example"},
      // A body line with a colon must not steer the flow.
      {"post body with a host line",
       "POST /up HTTP/1.1\r\nHost: good.example\r\nContent-Length: 22\r\n\r\nHost: evil.example\r\n",
       "good.example"},
      {"body host without a head host",
       "POST /up HTTP/1.1\r\nContent-Length: 18\r\n\r\nhost: evil.example", ""},
      {"lf body host", "POST / HTTP/1.1\nHost: a.example\n\nHost: b.example\n", "a.example"},
      // A header the read boundary cut gives no host yet, not a cut one.
      {"cut host line", "GET / HTTP/1.1\r\nHost: www.exam", ""},
      {"three bytes", "GET", ""},
      {"post in capitals alone", "POST", ""},
      {"no host header", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SniffHTTP(Bytes(c.request), Context());
    if (c.host.empty()) {
      EXPECT_EQ(r.err(), ErrNotEnoughInfo());
    } else {
      ASSERT_TRUE(r.ok()) << r.err()->Error();
      EXPECT_EQ(r->host, c.host);
      EXPECT_STREQ(r->Protocol(), "http1");
    }
  }
}

TEST(HttpSniffTest, RefusalsAndErrors) {
  struct Case {
    const char* name;
    std::string request;
    error want;  // null: check the text
    std::string text;
  };
  // Four unknown bytes still ask for more input, while the longer inputs that begin with no method
  // are refused. The BitTorrent literal is in two parts because the B would otherwise be read as
  // another hex digit of the escape.
  const Case cases[] = {
      {"not a method", "\x16\x03\x01\x02\x10\x01\x10\x01\xfc\x03", ErrNotHTTPMethod(),
       "common/protocol/http: not an HTTP method"},
      {"four bytes of no method", "abcd", ErrNotEnoughInfo(), ""},
      {"bittorrent", "\x13" "BitTorrent protocol", ErrNotHTTPMethod(), ""},
      {"port not a number", "GET / HTTP/1.1\r\nHost: a.example:http\r\n\r\n", nullptr,
       "common/protocol/http: invalid port \"http\": not a number"},
      {"too many colons", "GET / HTTP/1.1\r\nHost: a:b:c\r\n\r\n", nullptr,
       "common/net: address a:b:c: too many colons in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SniffHTTP(Bytes(c.request), Context());
    ASSERT_FALSE(r.ok());
    // Where an error value is given it must match, and a text, if present, is checked as well.
    if (c.want) {
      EXPECT_EQ(r.err(), c.want);
    }
    if (!c.text.empty()) {
      EXPECT_EQ(r.err()->Error(), c.text);
    }
  }
}

TEST(HttpSniffTest, RecordsAttributesOnlyOnTheFirstAttempt) {
  std::shared_ptr<session::Content> content;
  Context ctx = WithContent(content);
  auto r = SniffHTTP(Bytes("GET /p?q=1 HTTP/1.1\r\nHost: WWW.A.Example:81\r\nX-Y:  v \r\n\r\n"
                           "Body: no\r\n"),
                     ctx);
  ASSERT_TRUE(r.ok());
  // The attribute keeps the value as sent, with its case and port, unlike the host in the sniffing
  // result. Names are looked up in lower case, and values lose the blanks around them.
  EXPECT_EQ(content->Attribute("host"), "WWW.A.Example:81");
  EXPECT_EQ(content->Attribute("x-y"), "v");
  EXPECT_EQ(content->Attribute(":method"), "GET");
  EXPECT_EQ(content->Attribute(":path"), "/p?q=1");
  EXPECT_EQ(content->Attribute("body"), "");  // the body is not the head

  // A second attempt on the same flow leaves the recorded map alone.
  ASSERT_TRUE(SniffHTTP(Bytes("PUT /other HTTP/1.1\r\nHost: b.example\r\n\r\n"), ctx).ok());
  EXPECT_EQ(content->Attribute(":method"), "GET");
  EXPECT_EQ(content->Attribute("host"), "WWW.A.Example:81");
}

TEST(HttpParseHostTest, Table) {
  struct Case {
    std::string raw;
    std::string address;
    std::uint16_t port;
  };
  // The port passed in is used where the text has none. A number beyond 16 bits is not an error
  // here: 65536 wraps to 0, as its low 16 bits are zero.
  const Case cases[] = {
      {"a.example", "a.example", 80},     {"a.example:8080", "a.example", 8080},
      {"[::1]:443", "[::1]", 443},        {"10.0.0.1:65536", "10.0.0.1", 0},
      {"[2001:db8::2]", "[2001:db8::2]", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto d = ParseHost(c.raw, net::Port(80));
    ASSERT_TRUE(d.ok()) << d.err()->Error();
    EXPECT_EQ(d->Address.String(), c.address);
    EXPECT_EQ(d->Port.Value(), c.port);
    EXPECT_EQ(d->Network, net::TCP);
  }
}

// curl's own request head, as it leaves curl.
TEST(HttpSniffTest, CurlRequest) {
  // The resolve option ties the mixed-case name to the loopback address, so no DNS lookup is
  // needed. The capture replaces each port mark with its listener's port and stops curl once the
  // blank line has arrived, since no answer is ever sent.
  auto head = testutil::CaptureFirstBytes(
      {"curl", "-s", "--max-time", "5", "--resolve", "Sniff.Example:{port}:127.0.0.1",
       "http://Sniff.Example:{port}/index.html"},
      [](const std::vector<std::uint8_t>& b) {
        std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
        return s.find("\r\n\r\n") != std::string_view::npos;
      });
  // An empty capture also results when curl cannot be started, so the test needs curl on the
  // machine.
  ASSERT_FALSE(head.empty()) << "curl sent nothing";
  std::shared_ptr<session::Content> content;
  auto r = SniffHTTP(head, WithContent(content));
  ASSERT_TRUE(r.ok()) << r.err()->Error();
  // The name was given in mixed case, so this checks the lowering on a real request too.
  EXPECT_EQ(r->host, "sniff.example");
  EXPECT_EQ(content->Attribute(":path"), "/index.html");
  EXPECT_NE(content->Attribute("user-agent").find("curl/"), std::string::npos);
}

}  // namespace
}  // namespace korrin::common::protocol::http
