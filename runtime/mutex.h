// A lock for state the runtime shares between threads.
#pragma once

#include <nanobind/nanobind.h>

namespace runtime {

// With the GIL it does nothing, as the GIL already orders the threads. Without it (free-threaded
// builds) it is CPython's PyMutex, which lets the thread detach while it waits, so a thread
// blocked here never holds up the collector that another thread, holding the lock, may start.
class Mutex {
public:
#if defined(Py_GIL_DISABLED)
    void lock() noexcept {
        PyMutex_Lock(&mutex_);
    }
    void unlock() noexcept {
        PyMutex_Unlock(&mutex_);
    }

private:
    PyMutex mutex_{};
#else
    void lock() noexcept {}
    void unlock() noexcept {}
#endif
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
