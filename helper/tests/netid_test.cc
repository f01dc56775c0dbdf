/*
 * Checks how a network gets its keyed identifier, from reading the router's MAC and the kind of
 * port to caching the result and keeping the salt on disk. The parsing tests hand fixed command
 * output to plain functions. The cache test drives NetIdentity through callbacks that count their
 * calls and read a clock the test moves by hand. The salt test uses real files, and its steps
 * build on one another: create, read again, replace, then fail.
 */
#include "helper/netid/netid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tivane::helper {
namespace {

const Bytes kMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// The id is 16 lowercase hex digits for 8 bytes. Equal inputs must repeat it, and a change of kind
// or key alone must alter it. The fixed value at the end pins the message format, so another
// separator or MAC spelling fails even where the other checks still hold.
TEST(NetIDTest, ComputeIsKeyedOverKindAndMac) {
  Bytes key(32, 1);
  std::string id = computeNetID(key, "wifi", kMac);
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id, computeNetID(key, "wifi", kMac));
  EXPECT_NE(id, computeNetID(key, "ethernet", kMac));
  EXPECT_NE(id, computeNetID(Bytes(32, 2), "wifi", kMac));
  // HMAC-SHA256(key 0x01*32, "wifi|001122334455"), first 8 bytes (openssl dgst -hmac).
  EXPECT_EQ(id, "d8489015fa4d03df");
}

TEST(NetIDTest, ArpLines) {
  struct Row {
    const char* output;
    std::optional<Bytes> mac;
  };
  Row rows[] = {
      {"? (192.168.1.1) at 0:11:22:33:44:55 on en0 ifscope [ethernet]\n", kMac},
      {"? (192.168.1.1) at 00:11:22:33:44:55 on en0\n", kMac},
      {"? (192.168.1.1) at (incomplete) on en0 ifscope [ethernet]\n", std::nullopt},
      {"? (192.168.1.1) at 0:11:22:33:44:55 on en1 ifscope [ethernet]\n", std::nullopt},  // another interface
      {"? (192.168.1.10) at 0:11:22:33:44:55 on en0\n", std::nullopt},
      {"? (192.168.1.1) at 0:11:22:33:44 on en0\n", std::nullopt},
      {"? (192.168.1.1) at 0:11:22:33:44:555 on en0\n", std::nullopt},
      {"? (192.168.1.1) at 0:11:22:33:44:55 on en1\n? (192.168.1.1) at 0:11:22:33:44:55 on en0\n", kMac},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(parseArpMAC(r.output, "192.168.1.1", "en0"), r.mac) << r.output;
}

TEST(NetIDTest, HardwarePorts) {
  // A port name that fits neither known kind becomes "other" and stays in the map. Only the first
  // Device line of a block counts, so en9 after bridge0 gives no entry.
  auto kinds = parseHardwarePorts(
      "Hardware Port: Wi-Fi\nDevice: en0\nEthernet Address: a\n\nHardware Port: USB 10/100/1000 LAN\nDevice: en5\n"
      "\nHardware Port: Thunderbolt Bridge\nDevice: bridge0\nDevice: en9\n");
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"en0", "wifi"}, {"en5", "ethernet"}, {"bridge0", "other"}}));
  EXPECT_EQ(portKind("AirPort"), "wifi");
  EXPECT_EQ(portKind("Ethernet Adaptor"), "ethernet");
}

// The callbacks capture this, so the object must stay in place and outlive the NetIdentity it
// makes. Tests change now and info between calls to steer the cache.
struct Counting {
  int salts = 0, reads = 0;
  std::int64_t now = 1000;
  std::optional<RouterInfo> info = RouterInfo{"wifi", kMac};
  NetIdentity make() {
    return NetIdentity([this] {
                         ++salts;
                         return Result<Bytes>(Bytes(32, 1));
                       },
                       [this](const Uplink&) {
                         ++reads;
                         return info;
                       },
                       [this] { return now; });
  }
};

TEST(NetIDTest, IdentityCacheAndChanges) {
  Counting c;
  NetIdentity ids = c.make();
  Uplink up{"192.168.1.1", "en0"};
  std::string first = ids.id(up, false);
  EXPECT_EQ(first, computeNetID(Bytes(32, 1), "wifi", kMac));
  // Within this interval the cached id answers and reads stays at 1. Passing true goes back to the
  // router even so.
  c.now += 14;
  EXPECT_EQ(ids.id(up, false), first);
  EXPECT_EQ(c.reads, 1);
  EXPECT_EQ(ids.id(up, true), first);
  EXPECT_EQ(c.reads, 2);
  // A changed gateway forgets the old identity at once, even when the new
  // router cannot be read.
  c.info.reset();
  EXPECT_EQ(ids.id({"10.0.0.1", "en0"}, false), "");
  // An all-zero MAC gives nothing new.
  c.info = RouterInfo{"wifi", Bytes(6, 0)};
  EXPECT_EQ(ids.id(up, false), "");
  EXPECT_EQ(ids.id({"", "en0"}, false), "");
  // One salt serves all six calls, including those that read the router again.
  EXPECT_EQ(c.salts, 1);
}

TEST(NetIDTest, SaltFile) {
  auto dir = std::filesystem::temp_directory_path() / ("helper-salt-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string path = (dir / "network-salt").string();
  int draws = 0;
  // Fills the buffer with the number of the draw, so a second salt differs from the first and a
  // needless draw shows in the count.
  auto random = [&](Bytes& b) {
    ++draws;
    for (auto& x : b) x = static_cast<std::uint8_t>(draws);
    return true;
  };
  std::string err;
  auto made = loadOrCreateSalt(path, random, &err);
  ASSERT_TRUE(made) << err;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));
  // Stable across restarts.
  EXPECT_EQ(loadOrCreateSalt(path, random, &err), made);
  EXPECT_EQ(draws, 1);
  // One of another length is replaced.
  std::ofstream(path, std::ios::trunc) << "short";
  auto again = loadOrCreateSalt(path, random, &err);
  ASSERT_TRUE(again);
  EXPECT_NE(again, made);
  // An unreadable one is an error, not a new key.
  std::filesystem::remove(path);
  // A directory at the path makes the read fail even for root, whom permission bits would not
  // stop.
  std::filesystem::create_directory(path);
  EXPECT_FALSE(loadOrCreateSalt(path, random, &err));
  EXPECT_FALSE(err.empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tivane::helper
