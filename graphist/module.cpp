// Module `graphist`: imports what the picture actors need, including the GPT classes of module
// `actor` through the package, then defines the requirement extraction and the two actors.
#include "graphist/graphist.h"

#include "answers/connections.h"

#include "runtime/module.h"
#include "runtime/objects.h"
#include "runtime/shared_types.h"

namespace graphist {

// Builds a class named `name` that derives from the module's `base`, with its docstring, its
// `_type_value` and the module's `mindset` class as `_mindset_class`; both `base` and `mindset`
// are looked up in the module when this runs, so each must already be bound or imported.
nb::object make_actor(runtime::Module &module, const char *name, const char *doc, const char *base,
                      const char *type_value, const char *mindset) {
    return runtime::make_class(name, module.get(base), module.globals(),
                               [&](runtime::ClassBody &body) {
                                   body.set("__doc__", runtime::new_str(doc));
                                   body.set("_type_value", runtime::new_str(type_value));
                                   body.set("_mindset_class", module.get(mindset));
                               });
}

}  // namespace graphist

namespace {

// Imports come first because the later steps look names up in the module: make_actor reads
// GptActor and Actor from it, and each actor reads the mindset bound just before it.
void load(runtime::Module &module) {
    module.import("logging");
    module.import("re");
    module.import("os");
    module.import_from("openai", {"OpenAI"});
    module.import_from("vemo_actor", {"Actor", "Mindset"});
    module.import_from("vemo_actor_openai", {"GptActor", "GptMindset"});
    runtime::require_published_types("actor");
    module.bind("extract_requirements", graphist::make_extract_requirements(module));
    // Bound before PollinationActor, which takes it from the module as its mindset class.
    module.bind("PollinationMindset", graphist::make_pollination_mindset(module));
    module.bind("PollinationActor",
                graphist::make_actor(
                    module, "PollinationActor",
                    "The actor type \"pollination\": its mindsets answer with a link to a picture\n"
                    "that an image-rendering service draws from a description a chat model writes.",
                    "GptActor", "pollination", "PollinationMindset"));
    // Bound before DalleActor, which takes it from the module as its mindset class.
    module.bind("DalleMindset", graphist::make_dalle_mindset(module));
    module.bind("DalleActor",
                graphist::make_actor(
                    module, "DalleActor",
                    "The actor type \"dalle\": its mindsets answer with a picture made by the\n"
                    "model service's image generation.",
                    "Actor", "dalle", "DalleMindset"));
    // For the shared blocking clients, which requests may still use when sharing ends.
    module.bind("_cut_requests",
                runtime::function<&answers::cut_requests>(answers::cut_requests_definition,
                                                          module.globals(), nanobind::none()));
}

}  // namespace

// The entry point Python calls when it imports `graphist`; define_module runs load to fill the
// module with its imports and definitions.
PyMODINIT_FUNC PyInit_graphist() {
    return runtime::define_module<&load>("graphist");
}
