/*
 * Feeds single fragments into a Reassembly table and checks whether each is held, completes its
 * datagram or is dropped. The fixture generates the bytes of each datagram from its id, so a
 * completed payload can be compared with what was sent. A fake clock drives the table, which lets
 * the tests cover eviction and expiry without waiting.
 */
#include "proxy/tun/reassembly.h"

#include <gtest/gtest.h>

#include "common/clock/fake_clock.h"
#include "tun_fakes.h"

namespace korrin::proxy::tun {
namespace {

using testing::Bytes;
using namespace std::chrono_literals;

class ReassemblyTest : public ::testing::Test {
 protected:
  // A fragment of datagram id with bytes [offset, offset+len) of Data(id).
  Reassembled Add(std::uint32_t id, std::uint32_t offset, std::size_t len, bool more,
                  bool v4 = true) {
    Bytes& d = data_[id];
    if (d.size() < offset + len) {
      std::size_t old = d.size();
      d.resize(offset + len);
      // Bytes already generated stay unchanged, so overlapping fragments of one id agree in
      // content. The value depends on position and id, which exposes misplaced data: byte 32 of id
      // 1 is 32 * 7 + 1 = 225.
      for (std::size_t i = old; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 7 + id);
    }
    // The next call overwrites chunk_, so a table that kept only a view of an earlier fragment
    // would fail the payload comparison.
    chunk_.assign(d.begin() + offset, d.begin() + static_cast<std::ptrdiff_t>(offset + len));
    Packet f;
    f.src = v4 ? testing::V4(10, 0, 0, 1) : testing::V6(1);
    f.dst = v4 ? testing::V4(10, 0, 0, 2) : testing::V6(2);
    f.proto = kProtoUDP;
    f.id = id;
    f.fragment = true;
    f.more = more;
    f.offset = offset;
    f.payload = chunk_;
    return table_.Add(f, &whole_, &storage_);
  }
  Bytes Whole() const { return Bytes(whole_.payload.begin(), whole_.payload.end()); }
  // Call it only after Add has generated at least n bytes for this id.
  Bytes Expected(std::uint32_t id, std::size_t n) { return Bytes(data_[id].begin(), data_[id].begin() + n); }

  // Must be declared before table_, which is constructed from it.
  common::clock::FakeClock clock_;
  Reassembly table_{clock_};
  std::map<std::uint32_t, Bytes> data_;
  Bytes chunk_, storage_;
  Packet whole_;
};

TEST_F(ReassemblyTest, ReverseOrderCompletesAtOffsetZero) {
  EXPECT_EQ(Add(1, 32, 10, false), Reassembled::held);
  EXPECT_EQ(Add(1, 16, 16, true), Reassembled::held);
  // The last fragment set the size to 32 + 10 = 42, and this one closes the final gap.
  EXPECT_EQ(Add(1, 0, 16, true), Reassembled::complete);
  EXPECT_EQ(Whole(), Expected(1, 42));
  EXPECT_FALSE(whole_.fragment);
  EXPECT_TRUE(whole_.header.empty());
  EXPECT_EQ(table_.size(), 0u);
}

TEST_F(ReassemblyTest, AtomicAndDuplicate) {
  EXPECT_EQ(Add(2, 0, 5, false), Reassembled::complete);
  EXPECT_EQ(Add(3, 0, 8, true), Reassembled::held);
  EXPECT_EQ(Add(3, 0, 8, true), Reassembled::dropped);  // duplicate, entry kept
  EXPECT_EQ(Add(3, 8, 3, false), Reassembled::complete);
  EXPECT_EQ(Whole(), Expected(3, 11));
}

TEST_F(ReassemblyTest, AbandonedDatagrams) {
  struct Step {
    std::uint32_t offset;
    std::size_t len;
    bool more;
    Reassembled want;
  };
  // In the first case, bytes 0 to 16 followed by 16 to 20 would complete a datagram. The last step
  // being held shows that the overlap threw the earlier bytes away.
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"partial overlap", {{0, 16, true, Reassembled::held}, {8, 16, true, Reassembled::dropped},
                           {16, 4, false, Reassembled::held}}},
      {"covers a smaller one", {{8, 8, true, Reassembled::held}, {0, 24, true, Reassembled::dropped}}},
      {"last ends below received bytes", {{16, 16, true, Reassembled::held}, {0, 8, false, Reassembled::dropped}}},
      {"beyond the known size", {{16, 4, false, Reassembled::held}, {24, 8, true, Reassembled::dropped}}},
      {"non-last not a multiple of 8", {{0, 100, true, Reassembled::dropped}}},
      {"empty", {{0, 0, false, Reassembled::dropped}}},
  };
  std::uint32_t id = 100;
  for (const auto& [name, steps] : cases) {
    // Incremented before use, so the overlap case has id 101. The check after the loop relies on
    // it staying first.
    ++id;
    for (std::size_t i = 0; i < steps.size(); ++i)
      EXPECT_EQ(Add(id, steps[i].offset, steps[i].len, steps[i].more), steps[i].want)
          << name << " step " << i;
  }
  // After the overlap, the rest of the datagram alone cannot complete it.
  EXPECT_EQ(Add(101, 0, 8, true), Reassembled::held);
  EXPECT_EQ(Add(200, 0, 100, false), Reassembled::complete);  // a last fragment of 100 is fine
}

TEST_F(ReassemblyTest, SizeLimitsByFamily) {
  // The data ends at 65512 + 8 = 65520. With a 20-byte IPv4 header that makes 65540, above the
  // 65535 limit; the IPv6 length does not count the fixed header, so it fits.
  EXPECT_EQ(Add(5, 65512, 8, false, true), Reassembled::dropped);
  EXPECT_EQ(Add(6, 65512, 8, false, false), Reassembled::held);
}

TEST_F(ReassemblyTest, SixtyFifthEvictsOldest) {
  for (std::uint32_t id = 0; id < kMaxReassemblies; ++id) {
    ASSERT_EQ(Add(1000 + id, 0, 8, true), Reassembled::held);
    // Gives each entry its own age, so that the oldest is well defined.
    clock_.Advance(1ms);
  }
  EXPECT_EQ(Add(2000, 0, 8, true), Reassembled::held);
  EXPECT_EQ(table_.size(), kMaxReassemblies);
  // The second oldest lives on; the oldest (1000) is gone, so its last
  // fragment starts a new entry.
  EXPECT_EQ(Add(1001, 8, 4, false), Reassembled::complete);
  EXPECT_EQ(Add(1000, 8, 4, false), Reassembled::held);
}

TEST_F(ReassemblyTest, ExpiredEntryStartsAnew) {
  EXPECT_EQ(Add(7, 0, 8, true), Reassembled::held);
  clock_.Advance(31s);
  // Had the expired first half survived, this fragment would complete the datagram instead of
  // being held.
  EXPECT_EQ(Add(7, 8, 4, false), Reassembled::held);
  EXPECT_EQ(Add(7, 0, 8, true), Reassembled::complete);
}

}  // namespace
}  // namespace korrin::proxy::tun
