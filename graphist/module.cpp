// Module `graphist`: imports what the picture actors need, including the GPT classes of module
// `actor` through the package, then defines the requirement extraction and the two actors.
#include "graphist/graphist.h"

#include "runtime/module.h"

namespace {

void load(runtime::Module &module) {
    module.import("logging");
    module.import("re");
    module.import("os");
    module.import_from("openai", {"OpenAI"});
    module.import_from("vemo_actor", {"Actor", "Mindset"});
    module.import_from("vemo_actor_openai", {"GptActor", "GptMindset"});
    module.bind("extract_requirements", graphist::make_extract_requirements(module));
    module.bind("PollinationMindset", graphist::make_pollination_mindset(module));
    module.bind("PollinationActor", graphist::make_pollination_actor(module));
    module.bind("DalleMindset", graphist::make_dalle_mindset(module));
    module.bind("DalleActor", graphist::make_dalle_actor(module));
}

}  // namespace

PyMODINIT_FUNC PyInit_graphist() {
    return runtime::define_module<&load>("graphist");
}
