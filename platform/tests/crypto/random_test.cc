#include "platform/crypto/random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <vector>

namespace tivane::platform::crypto {
namespace {

using Chunk = std::array<std::uint8_t, 16>;

Chunk Draw() {
  Chunk c{};
  EXPECT_TRUE(RandomBytes(c));
  return c;
}

// Sizes that end a block exactly, straddle it, and go past the buffered path:
// no byte may be handed out twice.
TEST(RandomBytes, NoDrawRepeatsAnotherAcrossBlockEdges) {
  std::set<Chunk> seen;
  const std::size_t sizes[] = {1, 7, 16, 31, 64, 128, 129, 512, 1000};
  for (int round = 0; round < 200; ++round) {
    for (std::size_t n : sizes) {
      std::vector<std::uint8_t> out(n + 16);
      ASSERT_TRUE(RandomBytes(out));
      Chunk tail{};
      std::copy(out.end() - 16, out.end(), tail.begin());
      EXPECT_TRUE(seen.insert(tail).second) << "repeated after " << n + 16 << " bytes";
    }
    EXPECT_TRUE(seen.insert(Draw()).second);
  }
  std::array<std::uint8_t, 0> none{};
  EXPECT_TRUE(RandomBytes(none));
}

// A forked child must not draw what the parent draws next from its block.
TEST(RandomBytes, AForkedChildDoesNotRepeatTheParent) {
  (void)Draw();  // the block now holds unread bytes
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Chunk c{};
    bool ok = RandomBytes(c);
    ssize_t w = ok ? write(fds[1], c.data(), c.size()) : -1;
    _exit(w == static_cast<ssize_t>(c.size()) ? 0 : 1);
  }
  Chunk parent = Draw();
  Chunk child{};
  ASSERT_EQ(read(fds[0], child.data(), child.size()), static_cast<ssize_t>(child.size()));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_NE(parent, child);
}

TEST(RandomBelow, StaysInRangeAndReachesBothEnds) {
  EXPECT_EQ(RandomBelow(0), 0u);
  EXPECT_EQ(RandomBelow(1), 0u);
  bool low = false, high = false;
  for (int i = 0; i < 2000; ++i) {
    std::uint64_t v = RandomBelow(5);
    ASSERT_LT(v, 5u);
    low |= v == 0;
    high |= v == 4;
  }
  EXPECT_TRUE(low && high);
}

}  // namespace
}  // namespace tivane::platform::crypto
