// The Dalle actor: one picture from the service's image-generation operation, sized from the
// requirement text and priced by its size.
#include "graphist/graphist.h"

#include "answers/client.h"
#include "answers/closing.h"
#include "answers/connections.h"
#include "answers/result.h"
#include "answers/worker.h"
#include "runtime/call.h"
#include "runtime/errors.h"
#include "runtime/objects.h"
#include "runtime/text.h"
#include "runtime/values.h"

#include <optional>
#include <utility>

namespace graphist {
namespace {

using runtime::Keywords;
using runtime::Scope;

// Price of one picture of each size.
nb::dict cost_map() {
    nb::dict prices = runtime::new_dict();
    prices["256x256"] = 0.012;
    prices["512x512"] = 0.016;
    prices["1024x1024"] = 0.02;
    return prices;
}

// The first size written in the prompt, in order of preference; the largest when none is.
nb::object extract_size(const Scope &, nb::handle, nb::handle prompt) {
    for (const char *size : {"256x256", "512x512"})
        if (runtime::contains(prompt, runtime::new_str(size))) return runtime::new_str(size);
    return runtime::new_str("1024x1024");
}

// The MIME type of a picture sent as base64: the request's `output_format` when it names one.
nb::object picture_type(nb::handle options) {
    nb::object format = options.attr("get")("output_format");
    if (!runtime::is_text(format)) return runtime::new_str("image/png");
    if (runtime::equal(format, runtime::new_str("jpg"))) return runtime::new_str("image/jpeg");
    return runtime::new_str("image/{}").format(format);
}

// Where the first picture is: its URL, or, from services that send the picture itself (the
// newest image models answer only with base64), a data URL carrying it.
nb::object picture_address(nb::handle image_result, nb::handle options) {
    nb::object picture = image_result.attr("data")[0];
    nb::object url = nb::getattr(picture, "url", nb::none());
    if (!url.is_none() && runtime::truthy(url)) return url;
    nb::object payload = nb::getattr(picture, "b64_json", nb::none());
    if (!payload.is_none() && runtime::truthy(payload))
        return runtime::new_str("data:{};base64,{}").format(picture_type(options), payload);
    runtime::raise(PyExc_ValueError,
                   "the image service answered with a picture that has neither a URL nor "
                   "base64 data");
}

// A data URL holds the whole picture; a log record shows its start and its length instead.
constexpr std::size_t logged_data_length = 100;

// The picture's address, refused when it holds white space or control characters: no URL does,
// and written into the log record and the reply's markdown link such an address would end the
// link, or start a line that reads as a record of its own. The error shows the address's start,
// escaped.
nb::object plain_address(nb::handle image_url) {
    if (!runtime::is_text(image_url) || !breaks_a_link(image_url)) return nb::borrow(image_url);
    nb::object start = image_url[nb::slice(nb::none(), nb::int_(logged_data_length), nb::none())];
    runtime::raise(PyExc_ValueError,
                   "the image service answered with a picture address that holds white space or "
                   "control characters (%zu characters, starting %R)",
                   nb::len(image_url), start.ptr());
}

nb::object address_for_log(nb::handle image_url) {
    if (!runtime::is_text(image_url) || !runtime::truthy(image_url.attr("startswith")("data:")) ||
        nb::len(image_url) <= logged_data_length)
        return nb::borrow(image_url);
    return runtime::new_str("{}... ({} characters)")
        .format(image_url[nb::slice(nb::none(), nb::int_(logged_data_length), nb::none())],
                nb::len(image_url));
}

runtime::Task answer(Scope scope, nb::handle self, nb::handle, nb::handle prompt, nb::handle,
                     Keywords options) {
    if (std::optional<nb::object> help = answers::need_help(scope, self)) co_return *help;

    runtime::Held client = answers::make_client(scope);
    // The client is closed however the answer ends, so its connections do not outlive it.
    answers::ClientClosing closing(client);
    answers::Connections connections;
    runtime::WorkerCall worker;
    nb::object result;
    try {
        nb::object new_prompt = scope.global<"extract_requirements">()(prompt);
        nb::object size = self.attr("extract_size")(new_prompt);

        // The call is bound here, so a doubled keyword fails before anything is sent.
        runtime::Held generate(client.attr("images").attr("generate"));
        nb::dict request = runtime::new_dict();
        request["prompt"] = new_prompt;
        request["size"] = size;
        runtime::add_keywords(generate, request, options.items);
        // The request blocks for as long as the picture takes. Under an event loop it runs in a
        // worker thread, so the loop runs on meanwhile and a cancelled answer stops waiting at
        // once; stepped by hand, with no loop, the answer makes the call itself.
        nb::object request_picture = connections.record(
            scope, client, nb::module_::import_("functools").attr("partial")(generate, **request));
        nb::object image_result;
        if (std::optional<nb::object> in_thread =
                answers::start_in_worker_thread(worker, scope, request_picture))
            image_result = co_await std::move(*in_thread);
        else
            image_result = request_picture();
        nb::object image_url = plain_address(picture_address(image_result, options.items));

        nb::object logging = scope.global<"logging">();
        logging.attr("info")(
            runtime::new_str("Picture generated of the context: {}").format(new_prompt));
        logging.attr("info")(
            runtime::new_str("Image Url: ![Image]({})").format(address_for_log(image_url)));
        result = nb::make_tuple(
            runtime::new_str("![Image]({})").format(image_url),
            answers::result_record(runtime::new_str("stop"), self.attr("cost_map")[size]));
    } catch (...) {
        closing.fail();
    }
    // An answer that ends early (cancelled while its request runs) cuts the request off, so that
    // its thread ends now rather than at the client's timeout. That thread may be about to use the
    // client's sockets, so it closes the client itself once the request ends.
    if (closing.failed()) {
        connections.cut();
        if (answers::close_when_done(worker, scope, client)) closing.leave();
    }
    co_await closing.finish();
    co_return closing.result(std::move(result));
}

const runtime::Definition extract_size_definition{
    .name = "extract_size",
    .signature = {.parameters = {{"cls"}, {"prompt", "str"}}},
};

const runtime::Definition answer_definition{
    .name = "answer",
    .doc =
        "Make one picture for the requirement part of the prompt\n"
        "\n"
        "        Args:\n"
        "            profile: not used\n"
        "            prompt: the picture's description; its size is read from it\n"
        "            context: not used\n"
        "            **kwargs: options of the image request\n"
        "        ",
    .signature = answers::answer_signature(),
};

const char *const mindset_doc =
    "Answers with a markdown link to one picture made by the model service's image\n"
    "generation, priced by its size from `cost_map`.";

}  // namespace

nb::object make_dalle_mindset(runtime::Module &module) {
    return runtime::make_class("DalleMindset", module.get("Mindset"), module.globals(),
                               [](runtime::ClassBody &body) {
                                   body.set("__doc__", runtime::new_str(mindset_doc));
                                   body.set("cost_map", cost_map());
                                   body.class_method<&extract_size>(extract_size_definition);
                                   body.coroutine<&answer>(answer_definition);
                               });
}

}  // namespace graphist
