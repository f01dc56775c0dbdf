// The REALITY server library's probe of what a real site sends after its
// handshake, against sites nobody here wrote, checked against a relay that
// reads the record framing on the wire.

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "platform/tls/reality_detect.h"
#include "testutil/record_relay.h"
#include "testutil/tls_sites.h"

namespace korrin::transport::internet::reality {
namespace {

using namespace std::chrono_literals;
namespace ptls = tivane::platform::tls;

constexpr const char* kSite = "www.example.com";

TEST(RealityDetect, ProbeFindsTheRecordsOnTheWire) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<testutil::TlsSite>()> start;
    std::optional<size_t> sent;  // records the site sends after the handshake; none: some
  } cases[] = {
      {"s_server default", [] { return testutil::TlsSite::SServer(); }, 2},
      {"s_server without tickets", [] { return testutil::TlsSite::SServer({"-num_tickets", "0"}); }, 0},
      {"s_server one", [] { return testutil::TlsSite::SServer({"-num_tickets", "1"}); }, 1},
      {"s_server five", [] { return testutil::TlsSite::SServer({"-num_tickets", "5"}); }, 5},
      {"s_server more than kept", [] { return testutil::TlsSite::SServer({"-num_tickets", "11"}); }, 11},
      {"nginx", [] { return testutil::TlsSite::Nginx(); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto site = c.start();
    testutil::RecordRelay relay(site->port());
    ptls::RealityServerConfig config;
    config.dest = "127.0.0.1:" + std::to_string(relay.port());
    auto lens = ptls::ProbePostHandshakeRecordLens(config, kSite, {5000ms, 5000ms, 1500ms});
    ASSERT_TRUE(lens.ok()) << lens.err().ToString();
    auto wire = relay.Finished(1);
    ASSERT_EQ(wire.size(), 1u);
    if (!c.sent) {
      EXPECT_FALSE(wire[0].empty());
    } else if (*c.sent <= ptls::kMaxPostHandshakeRecords) {
      EXPECT_EQ(wire[0].size(), *c.sent);
    } else {
      // The probe leaves once it has all it keeps; the rest may come after.
      EXPECT_GE(wire[0].size(), ptls::kMaxPostHandshakeRecords);
    }
    size_t kept = std::min(wire[0].size(), ptls::kMaxPostHandshakeRecords);
    EXPECT_EQ(*lens, std::vector<uint16_t>(wire[0].begin(), wire[0].begin() + static_cast<std::ptrdiff_t>(kept)));
  }
}

}  // namespace
}  // namespace korrin::transport::internet::reality
