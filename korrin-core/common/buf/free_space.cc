#include "common/buf/free_space.h"

#include <cstdio>
#include <cstdlib>

namespace korrin::common::buf::detail {
namespace {

// Buffer::ReadFrom is the one call that exposes the free space without
// touching it; these two readers use it to take the view and to commit.
class SpaceProbe final : public io::Reader {
 public:
  io::IOResult Read(std::span<std::uint8_t> p) override {
    space = p;
    return {0, nullptr};
  }
  std::span<std::uint8_t> space;
};

class Commit final : public io::Reader {
 public:
  explicit Commit(std::size_t n) : n_(n) {}
  io::IOResult Read(std::span<std::uint8_t> p) override {
    if (n_ > p.size()) {
      std::fprintf(stderr, "korrin: fatal: commit past the buffer's end\n");
      std::abort();
    }
    return {n_, nullptr};
  }

 private:
  std::size_t n_;
};

}  // namespace

std::span<std::uint8_t> FreeSpace(Buffer& b) {
  SpaceProbe probe;
  b.ReadFrom(probe);
  return probe.space;
}

void CommitFree(Buffer& b, std::size_t n) {
  if (n == 0) return;
  Commit c(n);
  b.ReadFrom(c);
}

}  // namespace korrin::common::buf::detail
