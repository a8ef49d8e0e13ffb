// The Dalle actor: one picture from the service's image-generation operation, sized from the
// requirement text and priced by its size.
#include "graphist/graphist.h"

#include "actor/result.h"
#include "runtime/call.h"
#include "runtime/errors.h"
#include "runtime/values.h"

namespace graphist {
namespace {

using runtime::Keywords;
using runtime::Scope;

// Price of one picture of each size.
nb::dict cost_map() {
    nb::dict prices;
    prices["256x256"] = 0.012;
    prices["512x512"] = 0.016;
    prices["1024x1024"] = 0.02;
    return prices;
}

// The first size written in the prompt, in order of preference; the largest when none is.
nb::object extract_size(const Scope &, nb::handle, nb::handle prompt) {
    for (const char *size : {"256x256", "512x512"})
        if (runtime::contains(prompt, nb::str(size))) return nb::str(size);
    return nb::str("1024x1024");
}

// Where the first picture is: its URL, or, from services that send the picture itself (the
// newest image models answer only with base64), a data URL carrying it.
nb::object picture_address(nb::handle image_result) {
    nb::object picture = image_result.attr("data")[0];
    nb::object url = nb::getattr(picture, "url", nb::none());
    if (!url.is_none() && runtime::truthy(url)) return url;
    nb::object payload = nb::getattr(picture, "b64_json", nb::none());
    if (!payload.is_none() && runtime::truthy(payload))
        return nb::str("data:image/png;base64,{}").format(payload);
    runtime::raise(PyExc_ValueError,
                   "the image service answered with a picture that has neither a URL nor "
                   "base64 data");
}

runtime::Task answer(Scope scope, nb::handle self, nb::handle, nb::handle prompt, nb::handle,
                     Keywords options) {
    if (std::optional<nb::object> help = actor::need_help(scope, self)) co_return *help;

    nb::object client = scope.global<"OpenAI">()();
    nb::object new_prompt = scope.global<"extract_requirements">()(prompt);
    nb::object size = self.attr("extract_size")(new_prompt);

    nb::dict request;
    request["prompt"] = new_prompt;
    request["size"] = size;
    nb::object image_result =
        runtime::call_with_keywords(client.attr("images").attr("generate"), request, options.items);
    nb::object image_url = picture_address(image_result);

    nb::object logging = scope.global<"logging">();
    logging.attr("info")(nb::str("Picture generated of the context: {}").format(new_prompt));
    nb::object link = nb::str("![Image]({})").format(image_url);
    logging.attr("info")(nb::str("Image Url: {}").format(link));
    co_return nb::make_tuple(link,
                             actor::result_record(nb::str("stop"), self.attr("cost_map")[size]));
}

const runtime::Definition extract_size_definition{
    .name = "extract_size",
    .signature = {.parameters = {{"cls"}, {"prompt", "str"}}},
};

const runtime::Definition answer_definition{
    .name = "answer",
    .signature =
        {.parameters = {{"self"}, {"profile", "str"}, {"prompt", "str"}, {"context", "list", true}},
         .var_keyword = "kwargs"},
};

}  // namespace

nb::object make_dalle_mindset(runtime::Module &module) {
    return runtime::make_class("DalleMindset", module.get("Mindset"), module.globals(),
                               [](runtime::ClassBody &body) {
                                   body.set("cost_map", cost_map());
                                   body.class_method<&extract_size>(extract_size_definition);
                                   body.coroutine<&answer>(answer_definition);
                               });
}

}  // namespace graphist
