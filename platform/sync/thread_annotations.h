#pragma once
// Clang's thread-safety attributes under short names, so that the compiler
// checks which mutex guards a field and which functions expect it held
// (-Wthread-safety). Other compilers see nothing.

#if defined(__clang__)
#define TIVANE_TSA(x) __attribute__((x))
#else
#define TIVANE_TSA(x)
#endif

#define CAPABILITY(x) TIVANE_TSA(capability(x))
#define SCOPED_CAPABILITY TIVANE_TSA(scoped_lockable)
#define GUARDED_BY(x) TIVANE_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) TIVANE_TSA(pt_guarded_by(x))
#define REQUIRES(...) TIVANE_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TIVANE_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TIVANE_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TIVANE_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TIVANE_TSA(try_acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TIVANE_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TIVANE_TSA(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) TIVANE_TSA(try_acquire_shared_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TIVANE_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) TIVANE_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TIVANE_TSA(no_thread_safety_analysis)
