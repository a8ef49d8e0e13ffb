// Class creation as a `class` statement does it.
#include "runtime/class.h"

#include "runtime/errors.h"
#include "runtime/objects.h"

namespace runtime {
namespace {

// The bases as a class statement sees them: an object that is not a class may stand for others
// through `__mro_entries__`, as typing's generic aliases do.
nb::tuple resolve_bases(nb::tuple original) {
    nb::list bases = new_list();
    for (nb::handle base : original) {
        if (PyType_Check(base.ptr()) || !nb::hasattr(base, "__mro_entries__")) {
            bases.append(base);
            continue;
        }
        nb::object entries = base.attr("__mro_entries__")(original);
        if (!PyTuple_Check(entries.ptr()))
            raise(PyExc_TypeError, "__mro_entries__ must return a tuple");
        for (nb::handle entry : entries) bases.append(entry);
    }
    return nb::tuple(bases);
}

// The most derived metaclass of the bases, or the conflict error of `type.__new__`.
nb::object most_derived_metaclass(nb::handle bases) {
    PyTypeObject *winner = &PyType_Type;
    for (nb::handle base : nb::borrow<nb::tuple>(bases)) {
        PyTypeObject *candidate = Py_TYPE(base.ptr());
        if (PyType_IsSubtype(winner, candidate)) continue;
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        raise(PyExc_TypeError,
              "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
              "subclass of the metaclasses of all its bases");
    }
    return nb::borrow(reinterpret_cast<PyObject *>(winner));
}

nb::object prepare_namespace(nb::handle metaclass, nb::handle name, nb::handle bases) {
    if (!nb::hasattr(metaclass, "__prepare__")) return new_dict();
    nb::object namespace_ = metaclass.attr("__prepare__")(name, bases);
    if (!PyMapping_Check(namespace_.ptr()))
        raise(PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
              reinterpret_cast<PyTypeObject *>(metaclass.ptr())->tp_name,
              Py_TYPE(namespace_.ptr())->tp_name);
    return namespace_;
}

// A metaclass must hand `__classcell__` on to type.__new__; the class statement's errors when it
// did not, or when the cell holds another class.
void check_class_cell(nb::handle cell, nb::handle name, nb::handle cls) {
    nb::object filled = nb::steal(PyCell_Get(cell.ptr()));
    if (!filled && PyErr_Occurred()) throw nb::python_error();
    if (filled.is(cls)) return;
    if (!filled)
        raise(PyExc_RuntimeError,
              "__class__ not set defining %.200R as %.200R. Was __classcell__ propagated to "
              "type.__new__?",
              name.ptr(), cls.ptr());
    raise(PyExc_TypeError, "__class__ set to %.200R defining %.200R as %.200R", filled.ptr(),
          name.ptr(), cls.ptr());
}

}  // namespace

void ClassBody::set(const char *name, nb::handle value) {
    if (PyObject_SetItem(namespace_.ptr(), new_str(name).ptr(), value.ptr()) < 0)
        throw nb::python_error();
}

void ClassBody::start_annotations() {
    PyObject *existing = PyObject_GetItem(namespace_.ptr(), new_str("__annotations__").ptr());
    if (existing) {
        Py_DECREF(existing);
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
    set("__annotations__", new_dict());
}

void ClassBody::set_annotated(const char *name, const char *annotation, nb::handle value) {
    set(name, value);
    nb::object annotations = namespace_["__annotations__"];
    annotations[name] = nb::borrow<nb::dict>(PyEval_GetBuiltins())[annotation];
}

nb::object ClassBody::with_class_cell(const Definition &definition, nb::object function) {
    if (!definition.calls_super) return function;
    if (!class_cell_) class_cell_ = check(PyCell_New(nullptr));
    set_class_cell(function, class_cell_);
    return function;
}

nb::object ClassBody::wrap_class_method(nb::handle function) {
    PyObject *wrapped = PyClassMethod_New(function.ptr());
    if (!wrapped) throw nb::python_error();
    return nb::steal(wrapped);
}

nb::object make_class(const char *name, nb::handle base, nb::handle globals,
                      const std::function<void(ClassBody &)> &body) {
    nb::str class_name = new_str(name);
    nb::tuple original_bases = nb::make_tuple(base);
    nb::tuple bases = resolve_bases(original_bases);
    nb::object metaclass = most_derived_metaclass(bases);
    nb::object namespace_ = prepare_namespace(metaclass, class_name, bases);

    ClassBody members(namespace_, globals, class_name);
    members.set("__module__", nb::borrow<nb::dict>(globals)["__name__"]);
    members.set("__qualname__", class_name);
    body(members);
    if (!bases.equal(original_bases)) members.set("__orig_bases__", original_bases);
    // Last in the namespace, as the compiler stores it at the end of the body; type.__new__ fills
    // it, so super() works in `__init_subclass__` and `__set_name__` already.
    if (members.class_cell_) members.set("__classcell__", members.class_cell_);

    nb::object cls = metaclass(class_name, bases, namespace_);
    if (members.class_cell_ && PyType_Check(cls.ptr()))
        check_class_cell(members.class_cell_, class_name, cls);
    return cls;
}

}  // namespace runtime
