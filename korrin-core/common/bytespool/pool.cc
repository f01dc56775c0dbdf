#include "common/bytespool/pool.h"

#include <cstdlib>
#include <new>

#include "common/bytespool/free_list.h"

// GCC names AddressSanitizer with a macro, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define KORRIN_ASAN
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORRIN_ASAN
#endif
#endif

#if defined(KORRIN_ASAN)
#include <sanitizer/asan_interface.h>
// Free blocks are poisoned so that a use after Release shows up under ASan
// even though the memory stays allocated inside the pool.
#define KORRIN_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KORRIN_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KORRIN_POISON(p, n) ((void)(p), (void)(n))
#define KORRIN_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace korrin::common::bytespool {
namespace {

constexpr std::size_t kMaxThreadCache = 64;
using Cache = LocalCache<Block, kMaxThreadCache>;

struct SharedStacks {
  SharedStack<Block> stacks[kNumClasses] = {
      SharedStack<Block>(kSharedBlocks[0]), SharedStack<Block>(kSharedBlocks[1]),
      SharedStack<Block>(kSharedBlocks[2]), SharedStack<Block>(kSharedBlocks[3])};
};

// Never destroyed: thread caches drain into it at thread exit, also after
// static destructors have begun; what it holds stays reachable.
SharedStack<Block>& Shared(int index) {
  static SharedStacks* s = new SharedStacks;
  return s->stacks[index];
}

void Dispose(Block b) {
  KORRIN_UNPOISON(b.data, static_cast<std::size_t>(b.cap));
  std::free(b.data);
}

// Set once this thread's caches are gone; later calls go to the shared stacks.
thread_local bool tls_caches_gone = false;

struct ThreadCaches {
  Cache caches[kNumClasses] = {Cache(kThreadCacheBlocks[0]), Cache(kThreadCacheBlocks[1]),
                               Cache(kThreadCacheBlocks[2]), Cache(kThreadCacheBlocks[3])};
  ~ThreadCaches() {
    tls_caches_gone = true;
    for (int i = 0; i < kNumClasses; ++i) caches[i].Drain(Shared(i), Dispose);
  }
};

Cache* LocalCacheOf(int index) {
  if (tls_caches_gone) return nullptr;
  thread_local ThreadCaches caches;
  return &caches.caches[index];
}

Block Fresh(std::int32_t size) {
  void* p = std::calloc(static_cast<std::size_t>(size), 1);
  if (!p) throw std::bad_alloc();
  return Block{static_cast<std::uint8_t*>(p), size};
}

constinit Pool g_pools[kNumClasses] = {Pool(0), Pool(1), Pool(2), Pool(3)};

}  // namespace

Block Pool::Get() {
  Block b;
  bool got = false;
  if (Cache* c = LocalCacheOf(index_)) {
    got = c->Pop(Shared(index_), &b);
  } else {
    got = Shared(index_).Take(&b, 1) == 1;
  }
  if (got) {
    KORRIN_UNPOISON(b.data, static_cast<std::size_t>(b.cap));
    return b;
  }
  fresh_.fetch_add(1, std::memory_order_relaxed);
  return Fresh(size_);
}

void Pool::Put(Block b) {
  if (!b) return;
  if (b.cap < size_) {
    Dispose(b);
    return;
  }
  KORRIN_POISON(b.data, static_cast<std::size_t>(b.cap));
  if (Cache* c = LocalCacheOf(index_)) {
    c->Push(Shared(index_), b, Dispose);
  } else if (Shared(index_).Put(&b, 1) == 0) {
    Dispose(b);
  }
}

Pool* GetPool(std::int32_t size) {
  for (auto& p : g_pools) {
    if (p.Size() >= size) return &p;
  }
  return nullptr;
}

Block Alloc(std::int32_t size) {
  if (Pool* p = GetPool(size)) return p->Get();
  return Fresh(size);
}

void Free(Block b) {
  if (!b) return;
  for (int i = kNumClasses - 1; i >= 0; --i) {
    if (b.cap >= kClassSizes[i]) {
      g_pools[i].Put(b);
      return;
    }
  }
  Dispose(b);
}

void Drop(Block b) {
  if (b) Dispose(b);
}

}  // namespace korrin::common::bytespool
