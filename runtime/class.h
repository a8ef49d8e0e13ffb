// Class creation as a `class` statement does it: the most derived metaclass, `__prepare__`,
// `__module__` and `__qualname__` first, the members in the order the body gives them, then the
// metaclass call, so the metaclass and `__init_subclass__` see the finished namespace.
#pragma once

#include "runtime/coroutine.h"
#include "runtime/function.h"

#include <nanobind/nanobind.h>

#include <functional>

namespace runtime {

namespace nb = nanobind;

class ClassBody {
public:
    ClassBody(nb::object members, nb::handle globals, nb::handle qualname)
        : namespace_(std::move(members)), globals_(globals), qualname_(qualname) {}

    void set(const char *name, nb::handle value);

    // `name: type = value`: the value is stored first, then the annotation, as Python does.
    void set_annotated(const char *name, const char *annotation, nb::handle value);

    // Starts the class's annotation table, as the first annotated member of a body does.
    void start_annotations();

    template <auto body>
    void method(const Definition &definition) {
        set(definition.name,
            with_class_cell(definition, function<body>(definition, globals_, qualname_)));
    }
    template <auto body>
    void class_method(const Definition &definition) {
        nb::object method =
            with_class_cell(definition, function<body>(definition, globals_, qualname_));
        set(definition.name, wrap_class_method(method));
    }
    template <auto body>
    void coroutine(const Definition &definition) {
        set(definition.name,
            with_class_cell(definition, coroutine_function<body>(definition, globals_, qualname_)));
    }

private:
    friend nb::object make_class(const char *, nb::handle, nb::handle,
                                 const std::function<void(ClassBody &)> &);
    // Gives a method whose body calls super() the class's `__class__` cell, made with the first
    // such method, as the compiler makes it for the methods that use it.
    nb::object with_class_cell(const Definition &definition, nb::object function);
    static nb::object wrap_class_method(nb::handle function);

    nb::object namespace_;
    nb::handle globals_;
    nb::handle qualname_;
    nb::object class_cell_;  // null while no method needs it
};

// Creates class `name` with the single base `base` in the module whose namespace is `globals`.
nb::object make_class(const char *name, nb::handle base, nb::handle globals,
                      const std::function<void(ClassBody &)> &body);

}  // namespace runtime
