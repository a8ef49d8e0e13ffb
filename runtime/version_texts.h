// The messages of CPython's that the runtime reproduces and that CPython words differently from one
// release to the next, each as the release compiled against words it; wording every release
// shares stays beside the code that raises it. Formats follow PyUnicode_FromFormat; the comment on
// each says what it is given.
#pragma once

#include "runtime/compat.h"

namespace runtime::texts {

using python::since;

// From 3.15 on these messages name types as `%T` does (module and qualified name) and are given
// the objects themselves; before, they print a type's tp_name. Where the text takes `%T`, a call
// site passes what this says.
inline constexpr bool names_types_in_full = since(3, 15);

// `await` on an object without `__await__`: its type's tp_name.
inline constexpr const char *not_awaitable =
    since(3, 14) ? "'%.100s' object can't be awaited"
                 : "object %.100s can't be used in 'await' expression";

// `__await__` gave a coroutine: the awaited object (named from 3.15 on).
inline constexpr const char *await_gave_coroutine =
    names_types_in_full ? "%T.__await__() must return an iterator, not coroutine"
                        : "__await__() returned a coroutine";

// `__await__` gave something that is not an iterator: from 3.15 on the awaited object and what it
// gave; before, the tp_name of what it gave.
inline constexpr const char *await_gave_no_iterator =
    names_types_in_full ? "%T.__await__() must return an iterator, not %T"
                        : "__await__() returned non-iterator of type '%.100s'";

// Closing a coroutine that is being finalised failed: the coroutine. Reported with this message
// from 3.14 on; before, the report names the coroutine alone (python::write_unraisable).
inline constexpr const char *close_failed = "Exception ignored while closing generator %R";

// `throw(type, value, traceback)`, a warning from 3.12 on.
inline constexpr const char *three_argument_throw =
    "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature "
    "instead.";

// `f(**extra)` with `extra` not a mapping: from 3.15 on `extra`; before, the callable's printable
// name and the tp_name of `extra`.
inline constexpr const char *not_a_mapping =
    names_types_in_full ? "Value after ** must be a mapping, not %T"
                        : "%U argument after ** must be a mapping, not %.200s";

// A function's `__annotate__` (3.14 on) gave something that is not a dict: from 3.15 on that
// value; in 3.14 its tp_name.
inline constexpr const char *annotate_gave_no_dict =
    names_types_in_full ? "__annotate__() must return a dict, not %T"
                        : "__annotate__ returned non-dict of type '%.100s'";

// A keyword argument no parameter takes, when the interpreter suggests one (3.13 on): the
// function's qualified name, the keyword and the suggestion.
inline constexpr const char *unexpected_keyword_suggesting =
    "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?";

}  // namespace runtime::texts
