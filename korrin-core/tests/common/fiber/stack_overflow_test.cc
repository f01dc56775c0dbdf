// A frame larger than a fiber's guard page, started near the end of its
// stack: the first page it reaches below the stack is the guard, the process
// ends saying so, and the fiber whose stack lies below has lost nothing.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/fiber/runtime.h"
#include "common/fiber/wait.h"

namespace korrin::common::fiber {
namespace {

constexpr std::size_t kStack = 64 * 1024;
constexpr std::size_t kCanaryWords = 64;
constexpr std::uint64_t kCanary = 0xc0ffee00deadbeefULL;

// The mapping of /proc/self/maps that holds addr: [start, end).
struct Mapping {
  std::uintptr_t start = 0, end = 0;
};

Mapping MappingOf(std::uintptr_t addr) {
  Mapping m;
  std::FILE* f = std::fopen("/proc/self/maps", "re");
  if (f == nullptr) return m;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::uintptr_t a = 0, b = 0;
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR, &a, &b) == 2 && a <= addr && addr < b) {
      m = {a, b};
      break;
    }
  }
  std::fclose(f);
  return m;
}

// Read by the test's own fault handler, which runs before the runtime's.
volatile std::uint64_t* neighbour_canary = nullptr;
struct sigaction runtime_segv {};

void CheckNeighbourThenRuntime(int sig, siginfo_t* info, void* uc) {
  bool intact = true;
  for (std::size_t i = 0; i < kCanaryWords; ++i) intact = intact && neighbour_canary[i] == kCanary;
  const char* says = intact ? "neighbour's canary intact\n" : "neighbour's canary overwritten\n";
  std::size_t n = 0;
  while (says[n] != '\0') ++n;
  (void)!::write(STDERR_FILENO, says, n);
  runtime_segv.sa_sigaction(sig, info, uc);
}

[[gnu::noinline]] void Overrun() {
  volatile char big[16 * 1024];
  for (std::size_t i = 0; i < sizeof big; ++i) big[i] = 0x11;
}

// Small frames down to a little above the stack's end, then the large one.
[[gnu::noinline]] int Descend(std::uintptr_t bottom) {
  volatile char pad[128];
  pad[0] = 1;
  if (reinterpret_cast<std::uintptr_t>(&pad[0]) > bottom + 1536) {
    pad[1] = static_cast<char>(Descend(bottom));
  } else {
    Overrun();
  }
  return pad[0] + pad[1];
}

struct Pair {
  Event go;
  std::uintptr_t deep_local = 0;             // on the fiber that overruns
  volatile std::uint64_t* canary = nullptr;  // on the parked one, mapped just below
  Event parked, ready;
};

// In the child of the death test: fibers in pairs, the overrunning one mapped
// first so that its neighbour's stack ends right at its guard page, until a
// pair lies so (a hole in the address space can part the first ones).
[[noreturn]] void OverrunBesideAParkedFiber() {
  rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
  Runtime rt({.workers = 1, .stack_size = kStack, .cached_stacks = 0});
  Event never;
  std::vector<Pair*> pairs;
  Pair* hit = nullptr;
  for (int tries = 0; tries < 8 && hit == nullptr; ++tries) {
    auto* p = new Pair;
    pairs.push_back(p);
    auto deep = rt.Spawn([p] {
      volatile char here = 0;
      p->deep_local = reinterpret_cast<std::uintptr_t>(&here);
      p->ready.Set();
      (void)p->go.Wait();
      Descend(MappingOf(p->deep_local).start);
    });
    auto parked = rt.Spawn([p, &never] {
      volatile std::uint64_t canary[kCanaryWords];
      for (auto& w : canary) w = kCanary;
      p->canary = canary;
      p->parked.Set();
      (void)never.Wait();
      (void)canary[0];
    });
    if (!deep.ok() || !parked.ok()) std::_Exit(3);
    (void)p->ready.Wait();
    (void)p->parked.Wait();
    const Mapping above = MappingOf(p->deep_local);
    const Mapping below = MappingOf(reinterpret_cast<std::uintptr_t>(p->canary));
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // The canary within the reach of the large frame: some pages below the guard.
    if (below.end + page == above.start &&
        below.end - reinterpret_cast<std::uintptr_t>(p->canary) < 8 * 1024)
      hit = p;
  }
  if (hit == nullptr) {
    std::fputs("no two fiber stacks were mapped next to each other\n", stderr);
    std::_Exit(4);
  }
  neighbour_canary = hit->canary;
  struct sigaction check {};
  check.sa_sigaction = &CheckNeighbourThenRuntime;
  check.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&check.sa_mask);
  ::sigaction(SIGSEGV, &check, &runtime_segv);
  hit->go.Set();
  ::sleep(30);
  std::fputs("the overrun did not end the process\n", stderr);
  std::_Exit(5);
}

TEST(FiberStackOverflowDeathTest, LargeFrameFaultsInTheGuardBeforeTouchingTheNeighbour) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(OverrunBesideAParkedFiber(), testing::KilledBySignal(SIGSEGV),
              "neighbour's canary intact\nfiber stack overflow: fiber 0x[0-9a-f]+ on worker 0 "
              "ran past its 65536-byte stack into the guard page at 0x[0-9a-f]+");
}

}  // namespace
}  // namespace korrin::common::fiber
