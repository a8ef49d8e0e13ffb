// Module `graphist`: the picture actors and the requirement extraction they share.
#pragma once

#include "runtime/class.h"
#include "runtime/module.h"

#include <optional>

namespace graphist {

namespace nb = nanobind;

// The module function that cuts the requirement lines out of a structured prompt.
nb::object make_extract_requirements(runtime::Module &module);

// The address of the first markdown image link "![Image](address)" in `reply`: what
// `re.search(r"!\[Image\]\((.*?)\)", reply).group(1)` gives, or nothing without a match.
std::optional<nb::object> find_image_link(const runtime::Scope &scope, nb::handle reply);

// Whether `address` (a str) holds white space or control characters: no URL does, and in a
// markdown link or a log record they would end the link or start a line of their own.
bool breaks_a_link(nb::handle address);

// An actor class that only names its actor type and its mindset class (bound in the module).
nb::object make_actor(runtime::Module &module, const char *name, const char *doc, const char *base,
                      const char *type_value, const char *mindset);

nb::object make_pollination_mindset(runtime::Module &module);
nb::object make_dalle_mindset(runtime::Module &module);

}  // namespace graphist
