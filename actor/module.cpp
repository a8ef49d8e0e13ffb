// Module `actor`: imports what the GPT actor needs, then creates its mindset and actor classes.
#include "actor/actor.h"

#include "runtime/module.h"
#include "runtime/shared_types.h"

namespace {

void load(runtime::Module &module) {
    // This module owns the runtime's types; graphist, which imports it first, makes its
    // operations with them too.
    runtime::publish_types();
    module.import("os");
    module.import("tiktoken");
    module.import_from("openai", {"AsyncOpenAI"});
    module.import("logging");
    module.import_from("vemo_fields", {"StringField", "FloatField", "DictField"});
    module.import_from("vemo_actor", {"Actor", "Mindset"});
    module.bind("GptMindset", actor::make_gpt_mindset(module));
    module.bind("GptActor", actor::make_gpt_actor(module));
}

}  // namespace

PyMODINIT_FUNC PyInit_actor() {
    return runtime::define_module<&load>("actor");
}
