// What differs between the CPython builds the modules compile for: releases 3.11 to 3.15, with the
// GIL and free-threaded. Each difference is decided here once and given one name that the rest of
// the runtime uses on every build, so that no other file tests a version: flags for behaviour
// CPython changed, functions for C API that only some releases have. The wording CPython changed
// between releases is in runtime/version_texts.h.
#pragma once

#include "runtime/errors.h"

#include <nanobind/nanobind.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace runtime::python {

// True when building for release `major.minor` of CPython or a later one.
constexpr bool since(unsigned long major, unsigned long minor) noexcept {
    return static_cast<unsigned long>(PY_VERSION_HEX) >= (major << 24 | minor << 16);
}

// --- behaviour that changed, decided by release ---

// Up to 3.11 an exception thrown into a coroutine that never started is raised inside its new
// frame, whose StopIteration check applies; from 3.12 on it is raised before the frame's first
// instruction, unchanged.
constexpr bool throw_before_start_enters_frame = !since(3, 12);

// From 3.12 on closing a coroutine that never started ends it without entering its frame, so it
// takes no recursion level and succeeds at any depth.
constexpr bool closes_unstarted_without_frame = since(3, 12);

// From 3.12 on `throw(type, value, traceback)` warns that the signature is deprecated.
constexpr bool warns_of_three_argument_throw = since(3, 12);

// From 3.13 on an unexpected keyword argument names the parameter it most likely meant.
constexpr bool suggests_keywords = since(3, 13);

// From 3.14 on a function's annotations are made when first read, from its `__annotate__`.
constexpr bool lazy_annotations = since(3, 14);

// From 3.13 on a frame's `f_locals` writes through to its variables (PEP 667), so what is stored
// there before a coroutine first runs is what its code starts with.
constexpr bool frame_locals_write_through = since(3, 13);

// From 3.15 on a coroutine tells its state as `cr_state`.
constexpr bool coroutine_state_attribute = since(3, 15);

// From 3.15 on a keyword clash names a callable it cannot name as "function", whatever made
// naming it fail.
constexpr bool unnamed_callable_is_function = since(3, 15);

// --- free-threaded builds ---

// Without the GIL (Py_GIL_DISABLED), threads run Python code at the same time: shared state needs
// a lock of its own and an object's fields its critical section. With the GIL both are nothing.
#if defined(Py_GIL_DISABLED)
constexpr bool free_threaded = true;

// CPython's PyMutex, which lets the thread detach while it waits.
class ThreadLock {
public:
    void lock() noexcept { PyMutex_Lock(&mutex_); }
    void unlock() noexcept { PyMutex_Unlock(&mutex_); }

private:
    PyMutex mutex_{};
};

// The object's critical section, held for the guard's lifetime.
class CriticalSection {
public:
    explicit CriticalSection(PyObject *object) noexcept {
        PyCriticalSection_Begin(&section_, object);
    }
    ~CriticalSection() { PyCriticalSection_End(&section_); }
    CriticalSection(const CriticalSection &) = delete;
    CriticalSection &operator=(const CriticalSection &) = delete;

private:
    PyCriticalSection section_;
};
#else
constexpr bool free_threaded = false;

class ThreadLock {
public:
    void lock() noexcept {}
    void unlock() noexcept {}
};

class CriticalSection {
public:
    explicit CriticalSection(PyObject *) noexcept {}
    CriticalSection(const CriticalSection &) = delete;
    CriticalSection &operator=(const CriticalSection &) = delete;
};
#endif

// --- C API that only some releases have ---

// Whether the interpreter's exit has begun ending the threads it does not wait for. A plain read of
// the runtime's state: it may be asked without the interpreter lock.
inline bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The exception being raised, as a new reference to the instance (null when none is), with its
// traceback; clears the error indicator. 3.12 keeps the exception as one object; before, it is
// fetched as type, value and traceback and normalised.
inline PyObject *fetch_raised_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    // A fetched traceback is a traceback object or null, which setting cannot refuse.
    if (traceback) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

// Makes `exception`, an exception instance whose reference it takes, the one being raised.
inline void restore_raised_exception(PyObject *exception) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exception))), exception,
                  PyException_GetTraceback(exception));
#endif
}

// Takes one level of the thread's Python frame budget, as entering a frame does; false, taking
// nothing, when none is left. From 3.12 on the interpreter counts the Python frames it runs on
// the thread state's own budget (the user's recursion limit), apart from the C stack check of
// Py_EnterRecursiveCall; up to 3.11 that one counter serves both, and there is always a level to
// take here.
inline bool take_python_frame() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyThreadState *thread = PyThreadState_Get();
    if (thread->py_recursion_remaining <= 0) return false;
    --thread->py_recursion_remaining;
#endif
    return true;
}

// Gives back the level take_python_frame took.
inline void give_back_python_frame() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    ++PyThreadState_Get()->py_recursion_remaining;
#endif
}

// Reports an error no caller can catch (the one being raised) as CPython reports its own of the
// same kind: from 3.14 on with the message `format` makes of `object` ("Exception ignored while
// ..."); before, naming `object` alone.
inline void write_unraisable(PyObject *object, const char *format) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
    PyErr_FormatUnraisable(format, object);
#else
    static_cast<void>(format);
    PyErr_WriteUnraisable(object);
#endif
}

// The interpreter's edit cost between two names: the measure behind its "Did you mean", over the
// names' UTF-8 bytes (a case change costs half a move), giving more than `most` once it is beyond
// that, or -1 with an error set. Every release from 3.10 on exports it from the interpreter,
// pythonXY.dll included, although no public header declares it.
extern "C" PyAPI_FUNC(Py_ssize_t) _Py_UTF8_Edit_Cost(PyObject *a, PyObject *b, Py_ssize_t most);

// The name among `names` (a tuple of str) that `wrong` most likely meant, as the interpreter picks
// it for a misspelt keyword of a Python function: by its own edit cost, at most a third of the
// bytes of both names changed, the first of the nearest names, a name equal to `wrong` never, and
// nothing from 750 names on. Null, maybe with an error set, when there is none.
inline nb::object nearest_name(PyObject *names, PyObject *wrong) noexcept {
    constexpr Py_ssize_t most_names = 750;
    constexpr Py_ssize_t move_cost = 2;
    const Py_ssize_t count = PyTuple_GET_SIZE(names);
    Py_ssize_t wrong_size = 0;
    if (count >= most_names || !PyUnicode_AsUTF8AndSize(wrong, &wrong_size)) return {};
    PyObject *nearest = nullptr;
    Py_ssize_t nearest_cost = PY_SSIZE_T_MAX;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *name = PyTuple_GET_ITEM(names, i);
        Py_ssize_t size = 0;
        if (!PyUnicode_AsUTF8AndSize(name, &size)) return {};
        if (PyUnicode_Compare(name, wrong) == 0) continue;
        // Only a name nearer than the nearest so far can take its place.
        const Py_ssize_t most = std::min((wrong_size + size + 3) * move_cost / 6, nearest_cost - 1);
        const Py_ssize_t cost = _Py_UTF8_Edit_Cost(wrong, name, most);
        if (cost < 0) return {};
        if (cost <= most) {
            nearest = name;
            nearest_cost = cost;
        }
    }
    return nb::borrow(nearest);
}

// CPython's own "Did you mean" for a misspelt keyword: the name among `names` (a tuple of str)
// that `wrong` most likely meant, or nothing. `_suggestions._generate_suggestions`, a built-in
// module from 3.13 on that the traceback module uses, runs the very function the interpreter runs
// for this message, so the suggestion is the interpreter's own rather than a copy of its measure;
// the interpreter offers every parameter that can be passed by keyword, as all of ours can.
// CPython's Windows builds lack that module while their interpreter still suggests, so there the
// same choice is made by nearest_name. As in the interpreter, failing to compute one only means
// there is none.
inline nb::object suggested_name(PyObject *names, PyObject *wrong) noexcept {
    if constexpr (!suggests_keywords) {
        static_cast<void>(names);
        static_cast<void>(wrong);
        return {};
    } else {
        nb::object suggestion;
        if (PyObject *module = PyImport_ImportModule("_suggestions")) {
            PyObject *candidates = PySequence_List(names);
            if (candidates) {
                suggestion = nb::steal(
                    PyObject_CallMethod(module, "_generate_suggestions", "OO", candidates, wrong));
                Py_DECREF(candidates);
            }
            Py_DECREF(module);
        } else if (PyErr_ExceptionMatches(PyExc_ImportError)) {
            PyErr_Clear();
            suggestion = nearest_name(names, wrong);
        }
        PyErr_Clear();
        if (suggestion.is_none()) suggestion.reset();
        return suggestion;
    }
}

// Whether the interpreter is finalising: Py_IsFinalizing from 3.13 on, under its underscored name
// before.
inline bool is_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Makes what was stored into a frame's `f_locals` the frame's own variables: up to 3.12 `f_locals`
// is a copy, written back on request; from 3.13 on it writes through, and nothing is left to do.
inline void write_back_frame_locals([[maybe_unused]] PyFrameObject *frame) noexcept {
#if PY_VERSION_HEX < 0x030D0000
    PyFrame_LocalsToFast(frame, 0);
#endif
}

// How many of its callers' frames a new coroutine records as its origin
// (`sys.set_coroutine_origin_tracking_depth`). No release has a function that reads it; the thread
// state's field, the same on every release here, costs next to nothing to read while it is 0.
inline int coroutine_origin_depth(PyThreadState *thread) noexcept {
    return thread->coroutine_origin_tracking_depth;
}

// The slots of a module definition whose body is `exec`, declaring what the module supports on
// this build: from 3.12 on, no isolated subinterpreters (the libraries the modules import refuse
// them as well); on free-threaded builds, running without the GIL. Unused slots are zero, which
// ends the list.
inline std::array<PyModuleDef_Slot, 4> module_slots(void *exec) noexcept {
    std::array<PyModuleDef_Slot, 4> slots{};
    std::size_t used = 0;
    slots[used++] = {Py_mod_exec, exec};
#if PY_VERSION_HEX >= 0x030C0000
    slots[used++] = {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED};
#endif
#if defined(Py_GIL_DISABLED)
    slots[used++] = {Py_mod_gil, Py_MOD_GIL_NOT_USED};
#endif
    return slots;
}

// An attribute table (tp_getset) whose entries depend on the build: an entry without a name
// (`PyGetSetDef{}`, for an attribute this release's CPython does not have) is left out, the
// others keep their order, and the table ends after the last one kept.
template <std::size_t count>
constexpr std::array<PyGetSetDef, count> attribute_table(const PyGetSetDef (&entries)[count]) {
    std::array<PyGetSetDef, count> table{};
    std::size_t kept = 0;
    for (const PyGetSetDef &entry : entries)
        if (entry.name) table[kept++] = entry;
    return table;
}

}  // namespace runtime::python

// Older releases have no critical sections: with the GIL there is nothing to hold.
#if !defined(Py_BEGIN_CRITICAL_SECTION)
#define Py_BEGIN_CRITICAL_SECTION(object) {
#define Py_END_CRITICAL_SECTION() }
#endif

namespace runtime {

// Dict lookups that hand out strong references. A borrowed reference from a dict is only as good
// as the dict's hold on the value: on free-threaded builds another thread may rebind the key (a
// module global patched, sharing turned on) and release the value before the caller has taken its
// own reference. Python 3.13 added PyDict_GetItemRef and PyDict_SetDefaultRef for this; older
// versions always hold the GIL, under which taking the reference straight after the lookup is as
// safe.

// `dict[key]` as a new reference, or null when the dict has no such key.
inline nb::object dict_item(nb::handle dict, nb::handle key) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *found = nullptr;
    if (PyDict_GetItemRef(dict.ptr(), key.ptr(), &found) < 0) throw nb::python_error();
    return nb::steal(found);
#else
    PyObject *found = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!found && PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(found);
#endif
}

// `dict.setdefault(key, value)`: the value the dict holds for `key` afterwards, whichever thread
// put it there.
inline nb::object dict_set_default(nb::handle dict, nb::handle key, nb::handle value) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *stored = nullptr;
    if (PyDict_SetDefaultRef(dict.ptr(), key.ptr(), value.ptr(), &stored) < 0)
        throw nb::python_error();
    return nb::steal(stored);
#else
    return check_borrowed(PyDict_SetDefault(dict.ptr(), key.ptr(), value.ptr()));
#endif
}

}  // namespace runtime
