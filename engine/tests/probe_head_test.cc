// The health probe's reading of a response head: the framing it takes from
// it, and a clear error for a head that is not HTTP.
#include <gtest/gtest.h>

#include "engine/probe_http.h"

namespace tivane::engine {
namespace {

TEST(ProbeHeadTest, FramingAndRefusals) {
  struct Row {
    std::string_view text;
    int status;
    int64_t length;
    std::string error;  // empty for a head that holds
  } rows[] = {
      {"HTTP/1.1 204 No Content", 204, 0, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\nServer: x", 200, 12, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", 200, -1, ""},
      {"HTTP/1.0 302 Found\nLocation: /", 302, -1, ""},
      {"HTTP/1.1 100 Continue", 100, 0, ""},
      // A blank line the separator search left inside the head: "\n\r\n\n".
      {"HTTP/1.1 200 OK\n\r", 0, 0, "malformed HTTP response: bad header line"},
      {"HTTP/1.1 200 OK\r\n\r\nX: y", 0, 0, "malformed HTTP response: bad header line"},
      {"HTTP/1.1 200 OK\r\n folded", 0, 0, "malformed HTTP response: folded header line"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2", 0, 0,
       "malformed HTTP response: differing Content-Length headers"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1", 0, 0,
       "malformed HTTP response: bad Content-Length"},
      {"HTTP/1.1 099 Low", 0, 0, "malformed HTTP response: bad status code"},
      {"SSH-2.0-OpenSSH_9.2", 0, 0, "malformed HTTP response: bad status line"},
      {"", 0, 0, "malformed HTTP response: no status line"},
  };
  for (const auto& r : rows) {
    auto head = parseHead(r.text);
    if (!r.error.empty()) {
      ASSERT_FALSE(head.ok()) << r.text;
      EXPECT_EQ(head.err()->Error(), r.error) << r.text;
      continue;
    }
    ASSERT_TRUE(head.ok()) << r.text << ": " << head.err()->Error();
    EXPECT_EQ(head->status, r.status) << r.text;
    EXPECT_EQ(head->contentLength, r.length) << r.text;
  }
}

}  // namespace
}  // namespace tivane::engine
