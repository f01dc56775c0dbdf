/*
 * Checks the step from a protobuf-style config message to the settings a REALITY server runs with,
 * and from a log path to a function that writes key lines. The server tests start from the same
 * accepted baseline and edit a copy, so a refusal can be put down to the one field that was
 * changed. Accepted input is compared field by field, refused input by the error it gives. The key
 * log test works on real files in a temporary folder.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/crypto/mldsa65.h"
#include "testutil/log_capture.h"
#include "testutil/reality_peers.h"
#include "transport/internet/reality/config.h"

namespace korrin::transport::internet::reality {
namespace {

Config ServerConfig() {
  Config c;
  c.set_dest("127.0.0.1:443");
  c.set_type("tcp");
  c.set_xver(2);
  c.add_server_names("a.example");
  c.add_server_names("b.example");
  c.set_private_key(std::string(32, '\x05'));
  c.set_max_time_diff(1500);
  // One id is shorter than 8 bytes and one is longer, so both the padding and the cutting are
  // exercised.
  c.add_short_ids(std::string("\x01\x02", 2));
  c.add_short_ids(std::string("0123456789", 10));
  // Only the upload limit is set; the download limit stays out so that ServerSettings can see an
  // absent limit stay absent.
  c.mutable_limit_fallback_upload()->set_after_bytes(10);
  c.mutable_limit_fallback_upload()->set_bytes_per_sec(20);
  c.mutable_limit_fallback_upload()->set_burst_bytes_per_sec(30);
  return c;
}

TEST(RealityConfig, ServerSettings) {
  auto s = GetREALITYConfig(ServerConfig());
  ASSERT_TRUE(s.ok()) << s.err()->Error();
  EXPECT_EQ(s->dest, "127.0.0.1:443");
  EXPECT_EQ(s->xver, 2);
  EXPECT_EQ(s->server_names, (std::set<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(s->max_time_diff, std::chrono::milliseconds(1500));
  // Short ids become 8 bytes: padded with zeros, or cut.
  EXPECT_EQ(s->short_ids, (std::set<tivane::platform::tls::ShortId>{{1, 2, 0, 0, 0, 0, 0, 0},
                                                                    {'0', '1', '2', '3', '4', '5', '6', '7'}}));
  ASSERT_TRUE(s->limit_fallback_upload);
  EXPECT_EQ(s->limit_fallback_upload->burst_bytes_per_sec, 30u);
  EXPECT_FALSE(s->limit_fallback_download);
  EXPECT_FALSE(s->min_client_ver);
  EXPECT_FALSE(s->key_log);
  EXPECT_EQ(s->mldsa65_key, nullptr);
}

TEST(RealityConfig, MlDsa65SeedGivesTheSigningKey) {
  const std::string seed(32, '\x42');
  Config c = ServerConfig();
  c.set_mldsa65_seed(seed);
  auto s = GetREALITYConfig(c);
  ASSERT_TRUE(s.ok()) << s.err()->Error();
  ASSERT_NE(s->mldsa65_key, nullptr);
  // The expected key is derived here from the same seed, and comparing the public halves is enough
  // to tell two key pairs apart.
  auto same = tivane::platform::crypto::MlDsa65PrivateKey::FromSeed(
      {reinterpret_cast<const uint8_t*>(seed.data()), seed.size()});
  ASSERT_NE(same, nullptr);
  EXPECT_TRUE(std::ranges::equal(s->mldsa65_key->public_key(), same->public_key()));
}

TEST(RealityConfig, RefusedServerSettings) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    // Null means that being refused is enough and the wording is not checked.
    const char* error = nullptr;
  } cases[] = {
      {"short key", [](Config& c) { c.set_private_key(std::string(31, 'k')); }},
      {"version of 2 bytes", [](Config& c) { c.set_min_client_ver(std::string(2, '\x01')); }},
      {"ml-dsa seed of 31 bytes", [](Config& c) { c.set_mldsa65_seed(std::string(31, 's')); },
       "REALITY: mldsa65_seed must be 32 bytes, not 31"},
      {"ml-dsa seed of 64 bytes", [](Config& c) { c.set_mldsa65_seed(std::string(64, 's')); },
       "REALITY: mldsa65_seed must be 32 bytes, not 64"},
  };
  for (const Case& c : cases) {
    Config cfg = ServerConfig();
    c.edit(cfg);
    auto s = GetREALITYConfig(cfg);
    ASSERT_FALSE(s.ok()) << c.name;
    if (c.error != nullptr) {
      // A substring search, so text put around the message does not fail the case.
      EXPECT_NE(s.err()->Error().find(c.error), std::string::npos) << s.err()->Error();
    }
  }
}

TEST(RealityConfig, KeyLogWriter) {
  testutil::TempFolder dir;
  Config c;
  for (const char* off : {"", "none"}) {
    c.set_master_key_log(off);
    EXPECT_FALSE(KeyLogWriterFromConfig(c));
  }
  c.set_master_key_log(dir.path() + "/keys.log");
  auto w = KeyLogWriterFromConfig(c);
  ASSERT_TRUE(w);
  (*w)("CLIENT_RANDOM 00 11");
  // The writer adds the newline itself. It is still alive here, so the line must reach the file
  // during the call and not at close.
  EXPECT_EQ(dir.Read("keys.log"), "CLIENT_RANDOM 00 11\n");
  // Capturing starts after the calls above, so the single line expected below belongs to the
  // failed open.
  testutil::LogCapture logs;
  c.set_master_key_log(dir.path() + "/missing/keys.log");
  EXPECT_FALSE(KeyLogWriterFromConfig(c));
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_NE(logs.Lines()[0].find("failed to open " + dir.path() + "/missing/keys.log as master key log"),
            std::string::npos) << logs.Lines()[0];
}

}  // namespace
}  // namespace korrin::transport::internet::reality
