// The GPT actor: the "gpt" actor type, its fields, and work evaluation.
#include "actor/actor.h"

#include "runtime/class.h"
#include "runtime/objects.h"
#include "runtime/values.h"

namespace actor {
namespace {

using runtime::Scope;

// Every proposal the framework makes for this actor carries the actor's mindset settings.
nb::object evaluate_work(const Scope &scope, nb::handle self, nb::handle mission,
                         nb::handle request) {
    // The base class's evaluate_work decides whether there is a proposal at all; scope.super(self)
    // reaches it as super() would from this class.
    nb::object proposal = scope.super(self).attr("evaluate_work")(mission, request);
    // A falsy result, such as None or an empty dict, is passed back untouched, so only a real
    // proposal gains the key.
    if (!runtime::truthy(proposal)) return proposal;
    // get_mindset_param is called on every evaluation, so a change to the settings shows in the
    // next proposal.
    proposal["mindset_param"] = self.attr("get_mindset_param")();
    return proposal;
}

// calls_super is set because evaluate_work reaches the base method through scope.super.
const runtime::Definition evaluate_work_definition{
    .name = "evaluate_work",
    .signature = {.parameters = {{"self"}, {"mission"}, {"request", "str"}}, .returns = "dict"},
    .calls_super = true,
};

}  // namespace

nb::object make_gpt_actor(runtime::Module &module) {
    return runtime::make_class(
        "GptActor", module.get("Actor"), module.globals(), [&](runtime::ClassBody &body) {
            body.start_annotations();
            body.set("__doc__", runtime::new_str(
                                    "The actor type \"gpt\": its mindsets answer with a chat model "
                                    "(GptMindset)."));
            // The key is read once, when the class is made at module load; need_help reads the
            // environment again on every answer.
            body.set("_openai_api_key",
                     module.get("os").attr("environ").attr("get")("OPENAI_API_KEY"));
            body.set("_mindset_class", module.get("GptMindset"));
            body.set("_type_value", runtime::new_str("gpt"));
            body.set_annotated("actor_type", "str",
                               module.get("StringField")(nb::arg("description") = "Actor Type",
                                                         nb::arg("default") = "gpt"));
            nb::dict default_settings = runtime::new_dict();
            // The default model must be a key of model_table, or answers fail with the KeyError
            // that model_prices raises.
            default_settings["model"] = "gpt-3.5-turbo";
            body.set_annotated(
                "default_mindset_param", "dict",
                module.get("DictField")(nb::arg("description") = "Default Mindset Settings",
                                        nb::arg("default") = default_settings));
            body.method<&evaluate_work>(evaluate_work_definition);
        });
}

}  // namespace actor
