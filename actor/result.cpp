// What every mindset's answer takes and resolves to: the reply text and a result record.
#include "actor/result.h"

#include "runtime/objects.h"
#include "runtime/values.h"

namespace actor {

runtime::Signature answer_signature() {
    return {
        .parameters = {{"self"}, {"profile", "str"}, {"prompt", "str"}, {"context", "list", true}},
        .var_keyword = "kwargs"};
}

nb::dict result_record(nb::handle finished_reason, nb::handle cost) {
    // The record's keys are inserted as finished_reason, then cost.
    nb::dict record = runtime::new_dict();
    record["finished_reason"] = finished_reason;
    record["cost"] = cost;
    return record;
}

std::optional<nb::object> need_help(const runtime::Scope &scope, nb::handle mindset) {
    // The key is read from the environment on every call; an empty value is falsy and counts as
    // missing.
    if (runtime::truthy(scope.global<"os">().attr("environ").attr("get")("OPENAI_API_KEY")))
        return std::nullopt;
    // The answer returns this pair at once, before any admission or client: the mindset's
    // sign_for_help with a "need_help" record costing 0.
    return nb::make_tuple(mindset.attr("sign_for_help"),
                          result_record(runtime::new_str("need_help"), nb::int_(0)));
}

}  // namespace actor
