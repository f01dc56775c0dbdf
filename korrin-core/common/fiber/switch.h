#pragma once

#include <cstddef>

// The sanitizers follow a thread's stack; a switch to another stack must be
// announced to them, or ASan reports the new stack as a wild one and TSan
// mixes the call stacks of the fibers it sees.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORRIN_FIBER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define KORRIN_FIBER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KORRIN_FIBER_ASAN)
#define KORRIN_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__) && !defined(KORRIN_FIBER_TSAN)
#define KORRIN_FIBER_TSAN 1
#endif

#ifdef KORRIN_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef KORRIN_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace korrin::common::fiber::detail {

// Before leaving a stack for the one at [bottom, bottom + size). A null save
// tells ASan that the stack being left ends for good.
inline void AsanStartSwitch([[maybe_unused]] void** save, [[maybe_unused]] const void* bottom,
                            [[maybe_unused]] std::size_t size) {
#ifdef KORRIN_FIBER_ASAN
  __sanitizer_start_switch_fiber(save, bottom, size);
#endif
}

// On arrival; the stack that was left is written to from_bottom and from_size.
inline void AsanFinishSwitch([[maybe_unused]] void* save, [[maybe_unused]] const void** from_bottom,
                             [[maybe_unused]] std::size_t* from_size) {
#ifdef KORRIN_FIBER_ASAN
  __sanitizer_finish_switch_fiber(save, from_bottom, from_size);
#endif
}

inline void UnpoisonStack([[maybe_unused]] void* bottom, [[maybe_unused]] std::size_t size) {
#ifdef KORRIN_FIBER_ASAN
  ASAN_UNPOISON_MEMORY_REGION(bottom, size);
#endif
}

inline void* TsanCurrent() {
#ifdef KORRIN_FIBER_TSAN
  return __tsan_get_current_fiber();
#else
  return nullptr;
#endif
}

inline void* TsanCreate() {
#ifdef KORRIN_FIBER_TSAN
  return __tsan_create_fiber(0);
#else
  return nullptr;
#endif
}

inline void TsanDestroy([[maybe_unused]] void* f) {
#ifdef KORRIN_FIBER_TSAN
  __tsan_destroy_fiber(f);
#endif
}

// Right before the jump; TSan then treats the switch as a synchronisation.
inline void TsanSwitch([[maybe_unused]] void* to) {
#ifdef KORRIN_FIBER_TSAN
  __tsan_switch_to_fiber(to, 0);
#endif
}

}  // namespace korrin::common::fiber::detail
