// The pollination actor: a language model, steered by a prompt-generator dialogue, writes a
// markdown image link whose address makes an outside image service render the picture.
#include "graphist/graphist.h"

#include "actor/result.h"
#include "runtime/errors.h"
#include "runtime/objects.h"
#include "runtime/values.h"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace graphist {
namespace {

using runtime::Keywords;
using runtime::Scope;

// Where the image service lives: scheme and host, without a trailing slash.
constexpr const char *image_service_setting = "VEMO_IMAGE_SERVICE_URL";
constexpr const char *default_image_service = "https://image.pollinations.ai";

constexpr const char *response_prompt =
    "Please describe the image to me, and I'll create a prompt that can be used for image "
    "generation.";

// The prompt-generator instructions, one entry a line; "{image_service}" stands for the image
// service's address. The braced words are instructions to the model, not fields to fill.
constexpr const char *user_prompt_lines[] = {
    "# URL syntax",
    "",
    "![Image]({image_service}/prompt/{description}?{params})",
    "",
    "## Prompt format",
    "",
    "{description} is: {sceneDetailed}%20{adjective}%20{charactersDetailed}%20{visualStyle}%20"
    "{genre}%20{artistReference}",
    "",
    "Make sure the prompts in the URL are encoded. Don't quote the generated markdown or put any "
    "code box around it.",
    "",
    "## Params",
    "",
    "{params} is: width={width}&height={height}&seed={seed}",
    "",
    "Don't ask the user for params if he does not provide them. Instead come up with a "
    "reasonable suggestion depending on the content of the image.",
    "The seed is used to create variations of the same image.",
    "",
    "# Instructions",
    "",
    "You will now act as a prompt generator. ",
    "I will describe an image to you, and you will create a prompt that could be used for "
    "image-generation. ",
    "",
    "Once I described the image, give a 5-word summary and then include the following markdown "
    "without a code box or quotes.",
    "",
    "# Example interaction:",
    "",
    "Assistant: ",
    response_prompt,
    "User: ",
    "A moroccan desert landscape",
    "Assistant: ",
    "high exposure sand dunes at night. 4 k resolution. Highly detailed illustration. By "
    "quellin, surado ",
    "![Image]({image_service}/prompt/high%20exposure%20sand%20dunes%20at%20night.%204%20k%20"
    "resolution.%20Highly%20detailed%20illustration.%20By%20quellin%2C%20surado?width=768&"
    "height=384)",
    "",
    "Assistant: ",
    response_prompt,
    "User: ",
    "Schematic of a skyscraper",
    "Assistant: ",
    "Patent filing schematic of a skyscraper.  Detailed intricate illustration. By pelvor marncy",
    "![Image]({image_service}/prompt/high%20exposure%20sand%20dunes%20at%20night.%204%20k%20"
    "resolution.%20Highly%20detailed%20illustration.%20By%20quellin%2C%20surado?width=256&"
    "height=768)",
};

std::string user_prompt(std::string_view image_service) {
    constexpr std::string_view placeholder = "{image_service}";
    std::string text;
    for (std::string_view line : user_prompt_lines) {
        for (std::size_t at = line.find(placeholder); at != std::string_view::npos;
             at = line.find(placeholder)) {
            text.append(line.substr(0, at)).append(image_service);
            line.remove_prefix(at + placeholder.size());
        }
        text.append(line).append("\n");
    }
    return text;
}

// True for "http" and "https" in any letter case: the links the model writes are fetched by
// whoever shows the reply, so the address may name no other kind of resource (file:, data:,
// javascript: and the like).
bool is_web_scheme(std::string_view scheme) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::string_view web : {std::string_view("http"), std::string_view("https")})
        if (scheme.size() == web.size() &&
            std::equal(scheme.begin(), scheme.end(), web.begin(),
                       [&](char given, char expected) { return lower(given) == expected; }))
            return true;
    return false;
}

// The host of an address's authority (what follows "://"), without user information or port;
// empty when there is none.
std::string_view host_of(std::string_view authority) {
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
        // An IPv6 address, whose colons are no port separator.
        const std::size_t end = authority.find(']');
        return end == std::string_view::npos ? std::string_view() : authority.substr(1, end - 1);
    }
    return authority.substr(0, authority.rfind(':'));
}

// The image service's address, from its setting, without trailing slashes. The prompt-generator
// text carries it three times, so a value it cannot carry as it is stops the load with an error
// that says why, rather than silently changing the text.
std::string image_service_address(nb::handle setting) {
    std::string address;
    try {
        nb::bytes encoded(setting.attr("encode")("utf-8"));
        address.assign(encoded.c_str(), encoded.size());
    } catch (nb::python_error &error) {
        error.restore();
        runtime::raise_from_cause(PyExc_ValueError,
                                  "%s is not decodable text (undecodable bytes in the "
                                  "environment?): %R",
                                  image_service_setting, setting.ptr());
    }
    if (!runtime::truthy(setting.attr("isprintable")()) ||
        runtime::contains(setting, runtime::new_str(" ")))
        runtime::raise(PyExc_ValueError, "%s holds whitespace or control characters: %R",
                       image_service_setting, setting.ptr());
    const std::size_t separator = address.find("://");
    if (separator == std::string::npos ||
        !is_web_scheme(std::string_view(address).substr(0, separator)))
        runtime::raise(PyExc_ValueError,
                       "%s must start with http:// or https://, as in "
                       "https://image.pollinations.ai: %R",
                       image_service_setting, setting.ptr());
    if (host_of(std::string_view(address).substr(separator + 3)).empty())
        runtime::raise(PyExc_ValueError, "%s names no host after its scheme: %R",
                       image_service_setting, setting.ptr());
    while (address.back() == '/') address.pop_back();
    return address;
}

runtime::Task answer(Scope scope, nb::handle self, nb::handle profile, nb::handle prompt,
                     nb::handle, Keywords options) {
    nb::dict dialog = runtime::new_dict();
    dialog["user"] = self.attr("user_prompt");
    dialog["assistant"] = self.attr("response_prompt");
    nb::list context = runtime::new_list();
    context.append(dialog);

    int attempts = 3;
    nb::object running_cost = nb::int_(0);
    nb::object new_prompt = scope.global<"extract_requirements">()(prompt);

    while (attempts > 0) {
        --attempts;
        nb::object base_answer = scope.super(self).attr("answer");
        auto [reply, record] = runtime::unpack_pair(
            co_await base_answer(profile, new_prompt, context, **options.items));
        if (runtime::equal(reply, self.attr("sign_for_help")))
            co_return nb::make_tuple(reply, record);

        running_cost = running_cost + record.attr("get")("cost", 0.0);
        if (std::optional<nb::object> address = find_image_link(scope, reply))
            co_return nb::make_tuple(runtime::new_str("![Image]({})").format(*address),
                                     actor::result_record(record["finished_reason"], running_cost));
    }
    co_return nb::make_tuple(runtime::new_str(""),
                             actor::result_record(runtime::new_str("failed"), running_cost));
}

const runtime::Definition answer_definition{
    .name = "answer",
    .signature = actor::answer_signature(),
    .calls_super = true,
};

const char *const mindset_doc =
    "Answers with a markdown link to a picture: a chat model turns the requirement lines of\n"
    "the prompt into a link to the image-rendering service, in at most three attempts whose\n"
    "costs are added up.";

}  // namespace

nb::object make_pollination_mindset(runtime::Module &module) {
    nb::object service =
        module.get("os").attr("environ").attr("get")(image_service_setting, default_image_service);
    std::string text = user_prompt(image_service_address(service));
    return runtime::make_class("PollinationMindset", module.get("GptMindset"), module.globals(),
                               [&](runtime::ClassBody &body) {
                                   body.set("__doc__", runtime::new_str(mindset_doc));
                                   body.set("user_prompt",
                                            runtime::new_str(text.c_str(), text.size()));
                                   body.set("response_prompt", runtime::new_str(response_prompt));
                                   body.coroutine<&answer>(answer_definition);
                               });
}

}  // namespace graphist
