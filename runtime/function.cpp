// Native function type: a C++ operation with the surface of a Python function, so that binding
// through `__get__`, `inspect.signature`, `inspect.iscoroutinefunction` and argument errors all
// behave as they do for the `def` it stands for.
#include "runtime/function.h"

#include "runtime/attributes.h"
#include "runtime/compat.h"
#include "runtime/errors.h"
#include "runtime/objects.h"
#include "runtime/per_interpreter.h"
#include "runtime/shared_types.h"
#include "runtime/version_texts.h"

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace runtime {
namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *weakrefs;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *annotations;
    PyObject *defaults;
    PyObject *kwdefaults;  // null until set: the signatures have no keyword-only parameter
    PyObject *code;
    PyObject *globals;
    PyObject *builtins;    // those of `globals`, fixed when the function is made, as CPython does
    PyObject *class_cell;  // the `__class__` cell of a method whose body calls super(), or None
    PyObject *parameter_names;  // tuple of exact, interned str, in declaration order
    Kind kind;
    Invoker invoke;
    PyTypeObject *coroutine_type;  // of the coroutines its calls make; null for a plain function
    std::size_t required;          // leading parameters without a default
    bool has_var_keyword;
    // Set only where functions have `__annotate__` (python::lazy_annotations), null elsewhere.
    PyObject *annotate;              // the `__annotate__` callable; null reads as None
    PyObject *declared_annotations;  // what the function's own `__annotate__` gives, never shared
};

FunctionObject *as_function(PyObject *object) {
    return reinterpret_cast<FunctionObject *>(object);
}

// The function's `__qualname__`, which another thread may set while a call fails: taken as a
// strong reference under the function's lock.
nb::object qualname_of(FunctionObject *self) {
    return nb::steal(attributes::get_field<&FunctionObject::qualname>(
        reinterpret_cast<PyObject *>(self), nullptr));
}

// `builtins[name]`, null when it has no such entry, as LOAD_GLOBAL looks it up: `__builtins__`
// is usually a dict, but any mapping serves.
nb::object find_builtin(nb::handle builtins, nb::handle name) {
    if (PyDict_CheckExact(builtins.ptr())) return dict_item(builtins, name);
    PyObject *value = PyObject_GetItem(builtins.ptr(), name.ptr());
    if (!value && PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return nb::object();
    }
    return check(value);
}

// --- argument binding, with the wording CPython uses for `def` functions ---

// `values` are those bound so far, null where nothing was given.
[[noreturn]] void raise_missing(FunctionObject *self, PyObject *const *values) {
    std::vector<PyObject *> missing;
    for (std::size_t i = 0; i < self->required; ++i)
        if (!values[i])
            missing.push_back(PyTuple_GET_ITEM(self->parameter_names, static_cast<Py_ssize_t>(i)));
    const std::size_t count = missing.size();
    nb::object names = check(PyUnicode_FromFormat("'%U'", missing[0]));
    for (std::size_t i = 1; i < count; ++i) {
        const char *separator = count == 2 ? " and " : (i + 1 == count ? ", and " : ", ");
        names = check(PyUnicode_FromFormat("%U%s'%U'", names.ptr(), separator, missing[i]));
    }
    raise(PyExc_TypeError, "%U() missing %zu required positional argument%s: %U",
          qualname_of(self).ptr(), count, count == 1 ? "" : "s", names.ptr());
}

[[noreturn]] void raise_too_many_positional(FunctionObject *self, Py_ssize_t given) {
    const Py_ssize_t declared = PyTuple_GET_SIZE(self->parameter_names);
    const auto required = static_cast<Py_ssize_t>(self->required);
    nb::object accepted =
        check(required < declared ? PyUnicode_FromFormat("from %zd to %zd", required, declared)
                                  : PyUnicode_FromFormat("%zd", declared));
    const bool plural = required < declared || declared != 1;
    raise(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given",
          qualname_of(self).ptr(), accepted.ptr(), plural ? "s" : "", given,
          given == 1 ? "was" : "were");
}

[[noreturn]] void raise_unexpected_keyword(FunctionObject *self, PyObject *keyword) {
    if (nb::object suggestion = python::suggested_name(self->parameter_names, keyword))
        raise(PyExc_TypeError, texts::unexpected_keyword_suggesting, qualname_of(self).ptr(),
              keyword, suggestion.ptr());
    raise(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname_of(self).ptr(),
          keyword);
}

Py_ssize_t parameter_index(FunctionObject *self, PyObject *keyword) {
    const Py_ssize_t count = PyTuple_GET_SIZE(self->parameter_names);
    for (Py_ssize_t i = 0; i < count; ++i)  // interned names make the identity test the usual hit
        if (PyTuple_GET_ITEM(self->parameter_names, i) == keyword) return i;
    for (Py_ssize_t i = 0; i < count; ++i)
        if (check(PyObject_RichCompareBool(PyTuple_GET_ITEM(self->parameter_names, i), keyword,
                                           Py_EQ)))
            return i;
    return -1;
}

// The bound values of one call: on the stack for the few parameters operations have, as
// vectorcall's callers keep their arguments, so that a call allocates nothing for them.
class BoundValues {
public:
    // Both stores start out null; the stack's, of a fixed size, without a call to memset, whose
    // wide stores the first reads of single values would wait for.
    explicit BoundValues(std::size_t count) : count_(count) {
        if (count > on_stack) heap_ = std::make_unique<PyObject *[]>(count);
        values_ = heap_ ? heap_.get() : stack_;
    }
    BoundValues(const BoundValues &) = delete;
    BoundValues &operator=(const BoundValues &) = delete;

    PyObject *&operator[](std::size_t index) { return values_[index]; }
    std::size_t size() const { return count_; }
    PyObject *const *data() const { return values_; }

private:
    static constexpr std::size_t on_stack = 8;
    std::size_t count_;
    PyObject *stack_[on_stack] = {};
    std::unique_ptr<PyObject *[]> heap_;
    PyObject **values_;
};

nb::object call(FunctionObject *self, PyObject *const *args, std::size_t nargsf,
                PyObject *kwnames) {
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t declared = PyTuple_GET_SIZE(self->parameter_names);
    BoundValues values(static_cast<std::size_t>(declared));
    for (Py_ssize_t i = 0; i < given && i < declared; ++i)
        values[static_cast<std::size_t>(i)] = args[i];

    // A coroutine's empty dict is made when its body first runs: a call only binds.
    nb::object var_keyword =
        self->has_var_keyword && self->kind == Kind::plain ? new_dict() : nb::object();
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        PyObject *value = args[given + k];
        const Py_ssize_t index = parameter_index(self, keyword);
        if (index >= 0) {
            PyObject *&slot = values[static_cast<std::size_t>(index)];
            if (slot)
                raise(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                      qualname_of(self).ptr(), keyword);
            slot = value;
        } else if (self->has_var_keyword) {
            if (!var_keyword) var_keyword = new_dict();
            check(PyDict_SetItem(var_keyword.ptr(), keyword, value));
        } else {
            raise_unexpected_keyword(self, keyword);
        }
    }
    if (given > declared) raise_too_many_positional(self, given);

    bool missing = false;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i]) continue;
        if (i < self->required)
            missing = true;
        else
            values[i] = Py_None;
    }
    if (missing) raise_missing(self, values.data());

    // Only a function the collector has cleared (reached again from a finaliser or a weak
    // reference callback of its cycle) has lost its module namespace. Its names are empty by
    // then, so its code object names it, as it was defined.
    if (!self->globals)
        raise(PyExc_RuntimeError, "function '%U' was cleared by the garbage collector",
              reinterpret_cast<PyCodeObject *>(self->code)->co_qualname);
    return self->invoke(Scope(nb::borrow<nb::dict>(self->globals), nb::borrow(self->builtins),
                              nb::borrow(self->class_cell)),
                        Arguments{values.data(), var_keyword.ptr()},
                        nb::handle(reinterpret_cast<PyObject *>(self)));
}

PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, std::size_t nargsf,
                              PyObject *kwnames) noexcept {
    try {
        return call(as_function(callable), args, nargsf, kwnames).release().ptr();
    } catch (...) {
        translate_active_exception();
        return nullptr;
    }
}

// --- the type ---

PyObject *function_get(PyObject *self, PyObject *instance, PyObject *) noexcept {
    if (!instance || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyObject *function_repr(PyObject *self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject *object, visitproc visit, void *arg) noexcept {
    const sanitizer::CollectorReads reads;
    FunctionObject *self = as_function(object);
    Py_VISIT(self->dict);
    Py_VISIT(self->name);
    Py_VISIT(self->qualname);
    Py_VISIT(self->module);
    Py_VISIT(self->doc);
    Py_VISIT(self->annotations);
    Py_VISIT(self->defaults);
    Py_VISIT(self->kwdefaults);
    Py_VISIT(self->code);
    Py_VISIT(self->globals);
    Py_VISIT(self->builtins);
    Py_VISIT(self->class_cell);
    Py_VISIT(self->parameter_names);
    Py_VISIT(self->annotate);
    Py_VISIT(self->declared_annotations);
    return 0;
}

// The collector may clear a function that other code still reaches afterwards (a finaliser or a
// weak reference callback of its cycle), so clearing leaves it as CPython's func_clear leaves a
// `def`: the code object and the parameter names, which cannot take part in a cycle, are kept;
// the names, which may be str subclasses that do, become the empty str, so that `repr` and the
// attributes still read a str.
int function_clear(PyObject *object) noexcept {
    FunctionObject *self = as_function(object);
    Py_CLEAR(self->dict);
    Py_CLEAR(self->module);
    Py_CLEAR(self->doc);
    Py_CLEAR(self->annotations);
    Py_CLEAR(self->defaults);
    Py_CLEAR(self->kwdefaults);
    Py_CLEAR(self->globals);
    Py_CLEAR(self->builtins);
    Py_CLEAR(self->class_cell);
    Py_CLEAR(self->annotate);
    Py_CLEAR(self->declared_annotations);
    // The empty str is a singleton: taking it allocates nothing and cannot fail.
    Py_SETREF(self->name, PyUnicode_New(0, 0));
    Py_SETREF(self->qualname, PyUnicode_New(0, 0));
    return 0;
}

void function_dealloc(PyObject *object) noexcept {
    FunctionObject *self = as_function(object);
    PyObject_GC_UnTrack(object);
    if (self->weakrefs) PyObject_ClearWeakRefs(object);
    function_clear(object);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    Py_CLEAR(self->code);
    Py_CLEAR(self->parameter_names);
    Py_TYPE(object)->tp_free(object);
}

using attributes::get_field;
using attributes::get_none;
using attributes::refuse_setting;
using attributes::set_any;
using attributes::set_dict_or_none;
using attributes::set_text;

// From 3.14 on a function's annotations are made when first read, by calling its `__annotate__`
// with the VALUE format, and kept; replacing either attribute drops the other, as for a `def`.
// The accessors hold the function's critical section, as CPython's own do, so that threads
// without a GIL never see a field half replaced.

constexpr int value_format = 1;  // annotationlib.Format.VALUE

// The function's own `__annotate__`: it gives the declared annotations for the VALUE format and,
// as annotate functions not written in Python do, refuses every other format, so that
// annotationlib derives the STRING and FORWARDREF forms from the values.
PyObject *declared_annotate(PyObject *self, PyObject *format) noexcept {
    const long asked = PyLong_AsLong(format);
    if (asked == -1 && PyErr_Occurred()) return nullptr;
    if (asked != value_format) {
        PyErr_SetNone(PyExc_NotImplementedError);
        return nullptr;
    }
    PyObject *declared = as_function(self)->declared_annotations;
    return declared ? PyDict_Copy(declared) : PyDict_New();
}

// Made into `__annotate__` only where functions have one.
[[maybe_unused]] PyMethodDef declared_annotate_method = {"__annotate__", declared_annotate, METH_O,
                                                         "__annotate__($self, format, /)\n--\n\n"};

PyObject *annotations_locked(FunctionObject *self) noexcept {
    if (!self->annotations) {
        if (!self->annotate || !PyCallable_Check(self->annotate)) {
            self->annotations = PyDict_New();
        } else {
            PyObject *format = PyLong_FromLong(value_format);
            if (!format) return nullptr;
            PyObject *made = PyObject_CallOneArg(self->annotate, format);
            Py_DECREF(format);
            if (!made) return nullptr;
            if (!PyDict_Check(made)) {
                if constexpr (texts::names_types_in_full)
                    PyErr_Format(PyExc_TypeError, texts::annotate_gave_no_dict, made);
                else
                    PyErr_Format(PyExc_TypeError, texts::annotate_gave_no_dict,
                                 Py_TYPE(made)->tp_name);
                Py_DECREF(made);
                return nullptr;
            }
            Py_XSETREF(self->annotations, made);
        }
    }
    return Py_XNewRef(self->annotations);
}

PyObject *get_annotations(PyObject *self, void *) noexcept {
    PyObject *annotations;
    Py_BEGIN_CRITICAL_SECTION(self);
    annotations = annotations_locked(as_function(self));
    Py_END_CRITICAL_SECTION();
    return annotations;
}

int set_annotations(PyObject *self, PyObject *value, void *) noexcept {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    if constexpr (python::lazy_annotations) {
        Py_BEGIN_CRITICAL_SECTION(self);
        Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
        Py_CLEAR(as_function(self)->annotate);
        Py_END_CRITICAL_SECTION();
    } else {
        // Before 3.14 deleting them leaves a new empty dict.
        PyObject *annotations = value ? Py_NewRef(value) : PyDict_New();
        if (!annotations) return -1;
        attributes::replace_field(self, &FunctionObject::annotations, annotations);
    }
    return 0;
}

PyObject *get_annotate(PyObject *self, void *) noexcept {
    PyObject *annotate;
    Py_BEGIN_CRITICAL_SECTION(self);
    annotate = as_function(self)->annotate;
    annotate = Py_NewRef(annotate ? annotate : Py_None);
    Py_END_CRITICAL_SECTION();
    return annotate;
}

int set_annotate(PyObject *self, PyObject *value, void *) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
        return -1;
    }
    if (value != Py_None && !PyCallable_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    Py_BEGIN_CRITICAL_SECTION(self);
    if (value == Py_None) {
        Py_CLEAR(as_function(self)->annotate);
    } else {
        Py_XSETREF(as_function(self)->annotate, Py_NewRef(value));
        Py_CLEAR(as_function(self)->annotations);
    }
    Py_END_CRITICAL_SECTION();
    return 0;
}

auto function_getset = python::attribute_table({
    {"__doc__", get_field<&FunctionObject::doc>, set_any<&FunctionObject::doc>, nullptr, nullptr},
    {"__name__", get_field<&FunctionObject::name>, set_text<&FunctionObject::name>, nullptr,
     const_cast<char *>("__name__")},
    {"__qualname__", get_field<&FunctionObject::qualname>, set_text<&FunctionObject::qualname>,
     nullptr, const_cast<char *>("__qualname__")},
    {"__module__", get_field<&FunctionObject::module>, set_any<&FunctionObject::module>, nullptr,
     nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    python::lazy_annotations
        ? PyGetSetDef{"__annotate__", get_annotate, set_annotate, nullptr, nullptr}
        : PyGetSetDef{},
    {"__defaults__", get_field<&FunctionObject::defaults>, nullptr, nullptr, nullptr},
    // Set, they change no call, as for a `def` without keyword-only parameters.
    {"__kwdefaults__", get_field<&FunctionObject::kwdefaults>,
     set_dict_or_none<&FunctionObject::kwdefaults>, nullptr, const_cast<char *>("__kwdefaults__")},
    {"__code__", get_field<&FunctionObject::code>, nullptr, nullptr, nullptr},
    {"__globals__", get_field<&FunctionObject::globals>, nullptr, nullptr, nullptr},
    {"__builtins__", get_field<&FunctionObject::builtins>, refuse_setting, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
});

// Pickling refers to the function by its qualified name, as for `def` functions.
PyObject *function_reduce(PyObject *self, PyObject *) noexcept {
    return Py_NewRef(as_function(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// clang-format off: PyVarObject_HEAD_INIT brings its own comma.
// Objects are made with the published copy of this type (see shared_types.h).
PyTypeObject function_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = RUNTIME_PACKAGE ".native_function",
    .tp_basicsize = sizeof(FunctionObject),
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(FunctionObject, vectorcall),
    .tp_repr = function_repr,
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_traverse = function_traverse,
    .tp_clear = function_clear,
    .tp_weaklistoffset = offsetof(FunctionObject, weakrefs),
    .tp_methods = function_methods,
    .tp_getset = function_getset.data(),
    .tp_descr_get = function_get,
    .tp_dictoffset = offsetof(FunctionObject, dict),
};
// clang-format on

// A code object that carries the parameter names and flags, so that `inspect` reads the
// signature and the coroutine flag from it; it is never executed.
nb::object make_code(const Definition &definition, Kind kind, nb::handle name, nb::handle qualname,
                     nb::handle globals) {
    nb::list names = new_list();
    for (const Parameter &parameter : definition.signature.parameters)
        names.append(new_str(parameter.name));
    int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    if (definition.signature.var_keyword) {
        names.append(new_str(definition.signature.var_keyword));
        flags |= CO_VARKEYWORDS;
    }
    if (kind == Kind::coroutine) flags |= CO_COROUTINE;

    // The file and function names are set as str objects, not passed through UTF-8: a module's
    // file name may hold characters UTF-8 cannot encode (undecodable bytes of a POSIX path).
    nb::object file = nb::borrow<nb::dict>(globals).contains("__file__")
                          ? nb::object(nb::str(nb::borrow<nb::dict>(globals)["__file__"]))
                          : nb::object(new_str("<native>"));
    nb::object empty =
        check(reinterpret_cast<PyObject *>(PyCode_NewEmpty("<native>", "<native>", 1)));
    return empty.attr("replace")(
        nb::arg("co_filename") = file, nb::arg("co_name") = name,
        nb::arg("co_argcount") = definition.signature.parameters.size(),
        nb::arg("co_posonlyargcount") = 0, nb::arg("co_kwonlyargcount") = 0,
        nb::arg("co_nlocals") = nb::len(names), nb::arg("co_varnames") = nb::tuple(names),
        nb::arg("co_flags") = flags, nb::arg("co_qualname") = qualname);
}

// Parameter names are interned so that keyword matching is usually an identity test.
nb::object interned(const char *text) {
    return check(PyUnicode_InternFromString(text));
}

// The builtins that code running in `globals` sees: the module's `__builtins__` (a module
// stands for its dict), or else those of the running code, as CPython finds them for a new
// function.
nb::object builtins_of(nb::handle globals) {
    nb::object found = dict_item(globals, interned_str<"__builtins__">());
    if (!found) return check_borrowed(PyEval_GetBuiltins());
    if (PyModule_Check(found.ptr())) return check_borrowed(PyModule_GetDict(found.ptr()));
    return found;
}

// An annotation names a builtin type, evaluated as the `def` line would evaluate it.
nb::object builtin(nb::handle builtins, const char *name) {
    nb::object value = find_builtin(builtins, new_str(name));
    if (!value) raise(PyExc_NameError, "name '%s' is not defined", name);
    return value;
}

}  // namespace

PyTypeObject &detail::own_function_type() noexcept {
    return function_type;
}

nb::object make_function(const Definition &definition, Kind kind, Invoker invoke, std::size_t arity,
                         bool takes_keywords, nb::handle globals, nb::handle qualname_prefix) {
    const Signature &signature = definition.signature;
    if (takes_keywords != (signature.var_keyword != nullptr) ||
        arity != signature.parameters.size() + (takes_keywords ? 1 : 0))
        throw std::logic_error(std::string("C++ body of ") + definition.name +
                               " does not match its signature");

    nb::object name = interned(definition.name);
    nb::object qualname =
        qualname_prefix.is_none()
            ? nb::object(name)
            : check(PyUnicode_FromFormat("%U.%U", qualname_prefix.ptr(), name.ptr()));

    nb::object builtins = builtins_of(globals);
    nb::list parameter_names = new_list();
    nb::dict annotations = new_dict();
    std::size_t required = 0;
    for (const Parameter &parameter : signature.parameters) {
        nb::object parameter_name = interned(parameter.name);
        parameter_names.append(parameter_name);
        if (parameter.annotation)
            annotations[parameter_name] = builtin(builtins, parameter.annotation);
        if (!parameter.defaults_to_none) {
            if (required != nb::len(parameter_names) - 1)
                throw std::logic_error("a parameter without default follows one with a default");
            ++required;
        }
    }
    if (signature.returns) annotations["return"] = builtin(builtins, signature.returns);
    const std::size_t defaulted = signature.parameters.size() - required;
    nb::object defaults =
        defaulted ? check(PyTuple_New(static_cast<Py_ssize_t>(defaulted))) : nb::none();
    for (std::size_t i = 0; i < defaulted; ++i)
        PyTuple_SET_ITEM(defaults.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(Py_None));

    nb::object code = make_code(definition, kind, name, qualname, globals);
    nb::object module = nb::borrow<nb::dict>(globals)["__name__"];
    nb::object doc = definition.doc ? nb::object(new_str(definition.doc)) : nb::none();
    nb::object names = check(PyList_AsTuple(parameter_names.ptr()));

    PyTypeObject *type = shared_type(SharedType::function);
    PyTypeObject *coroutine_type =
        kind == Kind::coroutine ? shared_type(SharedType::coroutine) : nullptr;
    if (!type || (kind == Kind::coroutine && !coroutine_type)) throw nb::python_error();
    auto *self = check(PyObject_GC_New(FunctionObject, type));
    self->vectorcall = function_vectorcall;
    self->dict = nullptr;
    self->weakrefs = nullptr;
    self->name = name.release().ptr();
    self->qualname = qualname.release().ptr();
    self->module = module.release().ptr();
    self->doc = doc.release().ptr();
    const bool annotated = nb::len(annotations) != 0;
    self->annotate = nullptr;
    if constexpr (python::lazy_annotations) {
        self->annotations = nullptr;
        self->declared_annotations = annotations.release().ptr();
    } else {
        self->annotations = annotations.release().ptr();
        self->declared_annotations = nullptr;
    }
    self->defaults = defaults.release().ptr();
    self->kwdefaults = nullptr;
    self->code = code.release().ptr();
    self->globals = Py_NewRef(globals.ptr());
    self->builtins = builtins.release().ptr();
    self->class_cell = Py_NewRef(Py_None);
    self->parameter_names = names.release().ptr();
    self->kind = kind;
    self->invoke = invoke;
    self->coroutine_type = coroutine_type;
    self->required = required;
    self->has_var_keyword = signature.var_keyword != nullptr;
    PyObject_GC_Track(self);
    nb::object function = nb::steal(reinterpret_cast<PyObject *>(self));
    // Like a `def`, a function without annotations has None for `__annotate__`. The callable is
    // bound to the function it describes: a cycle, which the collector breaks through tp_clear.
    if constexpr (python::lazy_annotations)
        if (annotated)
            self->annotate =
                check(PyCFunction_NewEx(&declared_annotate_method, function.ptr(), self->module))
                    .release()
                    .ptr();
    return function;
}

void set_class_cell(nb::handle function, nb::handle cell) {
    Py_XSETREF(as_function(function.ptr())->class_cell, Py_NewRef(cell.ptr()));
}

// The name and qualified name may be set by another thread while a coroutine takes them.
CoroutineParts coroutine_parts(nb::handle function) {
    FunctionObject *self = as_function(function.ptr());
    // Both names are read in one critical section: on free-threaded builds each section is a
    // lock taken and given back, on every call that makes a coroutine.
    const attributes::FieldLock lock(function.ptr());
    return {nb::borrow(self->name ? self->name : Py_None),
            nb::borrow(self->qualname ? self->qualname : Py_None), nb::borrow(self->code),
            nb::borrow(self->globals), self->coroutine_type};
}

nb::object Scope::lookup_global(nb::handle key, const char *name) const {
    nb::object value = dict_item(globals_, key);
    if (!value) value = find_builtin(builtins_, key);
    if (!value) raise(PyExc_NameError, "name '%s' is not defined", name);
    return value;
}

nb::object Scope::super(nb::handle self) const {
    if (!PyCell_Check(class_cell_.ptr()))
        raise(PyExc_RuntimeError, "super(): __class__ cell not found");
    nb::object owner = nb::steal(PyCell_Get(class_cell_.ptr()));
    if (!owner) {
        if (PyErr_Occurred()) throw nb::python_error();
        raise(PyExc_RuntimeError, "super(): empty __class__ cell");
    }
    return check(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PySuper_Type),
                                              owner.ptr(), self.ptr(), nullptr));
}

}  // namespace runtime
