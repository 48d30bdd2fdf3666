/*
 * Gives lock types, guarded fields and functions short names for their locking rules, all routed
 * through ORVEX_TSA so that one switch turns every annotation on or off.
 */
#pragma once

// Clang thread-safety analysis attributes. They compile to nothing under g++;
// the clang build of CI checks them with -Wthread-safety.
#if defined(__clang__)
#define ORVEX_TSA(x) __attribute__((x))
#else
#define ORVEX_TSA(x)
#endif

#define CAPABILITY(x) ORVEX_TSA(capability(x))
#define SCOPED_CAPABILITY ORVEX_TSA(scoped_lockable)
#define GUARDED_BY(x) ORVEX_TSA(guarded_by(x))
// Guards what the pointer points to, not the pointer itself.
#define PT_GUARDED_BY(x) ORVEX_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ORVEX_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORVEX_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ORVEX_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ORVEX_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ORVEX_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ORVEX_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ORVEX_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ORVEX_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ORVEX_TSA(release_generic_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken, as in TRY_ACQUIRE(true) on
// Mutex::TryLock.
#define TRY_ACQUIRE(...) ORVEX_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ORVEX_TSA(locks_excluded(__VA_ARGS__))
// Makes the analysis assume the lock is held from the call on; the attribute itself checks nothing
// at run time.
#define ASSERT_CAPABILITY(x) ORVEX_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) ORVEX_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ORVEX_TSA(no_thread_safety_analysis)
