// Values cached for the running interpreter.
#pragma once

#include "runtime/errors.h"
#include "runtime/mutex.h"

#include <nanobind/nanobind.h>

#include <atomic>
#include <cstdint>

namespace runtime {

// A value made once for the running interpreter and kept for the life of the process. A value
// made in one interpreter is never handed to another (from Python 3.12 on each interpreter has
// its own interned strings, which end with it): when code runs in another interpreter, the value
// is made afresh. The values made are never released, as their interpreter may have ended.
//
// Any thread may ask: the value of each interpreter is made once, under a lock, and published
// with release and read with acquire ordering, so the usual read (the interpreter of the latest
// value) takes no lock.
template <typename T>
class PerInterpreter {
public:
    template <typename Make>
    T get(Make &&make) {
        const std::int64_t current = check(PyInterpreterState_GetID(PyInterpreterState_Get()));
        const Entry *latest = latest_.load(std::memory_order_acquire);
        if (latest && latest->owner == current) return latest->value;
        return find_or_make(current, make);
    }

private:
    // Interpreter ids are never reused, so an entry stays right for its interpreter.
    struct Entry {
        std::int64_t owner;
        T value;
        const Entry *next;
    };

    template <typename Make>
    T find_or_make(std::int64_t current, Make &make) {
        MutexLock guard(mutex_);
        const Entry *entry = made_;
        while (entry && entry->owner != current) entry = entry->next;
        if (!entry) {
            T value = make();  // before made_ is read: with the GIL, make may let others in
            entry = new Entry{current, value, made_};
            made_ = entry;
        }
        latest_.store(entry, std::memory_order_release);
        return entry->value;
    }

    std::atomic<const Entry *> latest_{nullptr};
    const Entry *made_ = nullptr;  // every entry, newest first; guarded by mutex_
    Mutex mutex_;
};

}  // namespace runtime
