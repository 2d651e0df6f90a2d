#pragma once

// Hand-overs that a library orders with synchronisation ThreadSanitizer cannot see.
//
// gRPC is not instrumented: when it passes an object from the thread that started an operation to
// the thread that completes it, the order is real but invisible to TSan, and our code touching
// the object on both sides looks like a race. The side that hands the object over calls
// HandOverRelease on it, the side that takes it calls HandOverAcquire: in the TSan build that
// states the order gRPC provides; elsewhere both are nothing.

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define GEAR_TSAN_BUILD 1
#endif
#endif

#ifdef GEAR_TSAN_BUILD
#include <sanitizer/tsan_interface.h>
#endif

namespace gear::sync {

inline void HandOverRelease([[maybe_unused]] const void* object) {
#ifdef GEAR_TSAN_BUILD
  __tsan_release(const_cast<void*>(object));
#endif
}

inline void HandOverAcquire([[maybe_unused]] const void* object) {
#ifdef GEAR_TSAN_BUILD
  __tsan_acquire(const_cast<void*>(object));
#endif
}

// For memory shared through a reference count the library keeps: called by every thread just
// before it lets go of its reference, so that whichever thread frees the memory comes after every
// use of it (`object` identifies the count).
inline void HandOverShared(const void* object) {
  HandOverRelease(object);
  HandOverAcquire(object);
}

}  // namespace gear::sync
