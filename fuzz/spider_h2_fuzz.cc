// Arbitrary site bytes through the REALITY spider's HTTP/2 client, for two
// requests at once: it never crashes or hangs, and a body it accepts stays
// within the spider's bound.
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "testutil/span_conn.h"
#include "transport/internet/reality/h2_client.h"
#include "transport/internet/reality/spider.h"

using namespace korrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testutil::SpanConn conn(std::vector<std::uint8_t>(data, data + size));
  using transport::internet::reality::H2Client;
  H2Client h2(conn, "www.example.com", std::chrono::seconds(5),
              transport::internet::reality::H2ProfileFor("Chrome"));
  if (h2.Start()) return 0;
  std::vector<std::jthread> crawlers;
  for (const char* path : {"/", "/a"}) {
    crawlers.emplace_back([&h2, path] {
      auto body = h2.Get(path, {{"Cookie", {"padding="}}});
      if (body.ok() && body->size() > transport::internet::reality::kMaxSpiderBody) std::abort();
    });
  }
  crawlers.clear();
  h2.Drain();
  return 0;
}
