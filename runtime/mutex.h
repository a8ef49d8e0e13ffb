// A lock for state the runtime shares between threads.
#pragma once

#include "runtime/compat.h"

#include <nanobind/nanobind.h>

#if defined(__SANITIZE_THREAD__)
#define RUNTIME_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RUNTIME_THREAD_SANITIZER 1
#endif
#endif
#if defined(RUNTIME_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
// ThreadSanitizer's runtime has these dynamic annotations; its headers do not declare them.
extern "C" void AnnotateIgnoreReadsBegin(const char *file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char *file, int line);
#endif

namespace runtime {

// ThreadSanitizer sees only what was compiled with it: the interpreter's own locks are invisible
// to it unless it is told where they are taken and given up, and without that every field
// guarded by one would be reported as a race. Outside such builds these do nothing.
namespace sanitizer {
#if defined(RUNTIME_THREAD_SANITIZER)
inline void acquired(void *lock) noexcept {
    __tsan_acquire(lock);
}
inline void released(void *lock) noexcept {
    __tsan_release(lock);
}
#else
inline void acquired(void *) noexcept {}
inline void released(void *) noexcept {}
#endif

// The free-threaded collector traverses objects while every other thread is stopped: that pause
// orders whatever the others wrote before it, but the interpreter takes it where ThreadSanitizer
// cannot see, so without this each field a traverse reads would be reported against the last
// write of the thread that ran the object. A traverse holds one of these for its reads.
class CollectorReads {
public:
#if defined(RUNTIME_THREAD_SANITIZER)
    CollectorReads() noexcept {
        AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    }
    ~CollectorReads() {
        AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    }
#else
    CollectorReads() noexcept {}
#endif
    CollectorReads(const CollectorReads &) = delete;
    CollectorReads &operator=(const CollectorReads &) = delete;
};
}  // namespace sanitizer

// With the GIL it does nothing, as the GIL already orders the threads. Without it (free-threaded
// builds) it is CPython's PyMutex, which lets the thread detach while it waits, so a thread
// blocked here never holds up the collector that another thread, holding the lock, may start.
class Mutex {
public:
    void lock() noexcept {
        lock_.lock();
        if constexpr (python::free_threaded) sanitizer::acquired(&lock_);
    }
    void unlock() noexcept {
        if constexpr (python::free_threaded) sanitizer::released(&lock_);
        lock_.unlock();
    }

private:
    python::ThreadLock lock_;
};

// Holds `mutex` for the guard's lifetime, as std::lock_guard would; that needs <mutex>, which
// some Windows toolchains only half provide.
class MutexLock {
public:
    explicit MutexLock(Mutex &mutex) noexcept : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() { mutex_.unlock(); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    Mutex &mutex_;
};

}  // namespace runtime
