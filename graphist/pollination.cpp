// The pollination actor: a language model, steered by a prompt-generator dialogue, writes a
// markdown image link whose address makes an outside image service render the picture.
#include "graphist/graphist.h"

#include "answers/result.h"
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

// The prompt-generator text carries the address three times in every request, and an error
// shows at most the start of a refused one.
constexpr std::size_t longest_address = 256;
constexpr std::size_t shown_length = 80;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex_digit(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_alphanumeric(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A host name or an IPv4 address: what DNS names are made of.
bool is_host_name(std::string_view host) {
    return std::ranges::all_of(host,
                               [](char c) { return is_alphanumeric(c) || c == '-' || c == '.'; });
}

// The inside of an IPv6 address's brackets; zone identifiers name an interface of one machine
// only, and are not taken.
bool is_ipv6_address(std::string_view host) {
    return std::ranges::all_of(host,
                               [](char c) { return is_hex_digit(c) || c == ':' || c == '.'; });
}

// A path of characters that a URL and a markdown link destination both carry as they are:
// RFC 3986's unreserved characters and path delimiters, but for the parentheses, which would
// end the link the model writes around the address, and %XX escapes.
bool is_plain_path(std::string_view path) {
    constexpr std::string_view punctuation = "-._~!$&'*+,;=:@/";
    for (std::size_t at = 0; at < path.size(); ++at) {
        const char c = path[at];
        if (c == '%') {
            if (at + 2 >= path.size() || !is_hex_digit(path[at + 1]) || !is_hex_digit(path[at + 2]))
                return false;
            at += 2;
        } else if (!is_alphanumeric(c) && punctuation.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// A port number from 1 to 65535, written in digits only.
bool is_port(std::string_view digits) {
    if (digits.empty() || digits.size() > 5 || !std::ranges::all_of(digits, is_digit)) return false;
    long number = 0;
    for (char c : digits) number = number * 10 + (c - '0');
    return number >= 1 && number <= 65535;
}

// How an error shows a refused value: its repr, which escapes control and invisible
// characters, cut to its start when it is long.
nb::object shown(nb::handle setting) {
    const std::size_t length = nb::len(setting);
    if (length <= shown_length) return nb::repr(setting);
    nb::object start = setting[nb::slice(nb::none(), nb::int_(shown_length), nb::none())];
    return runtime::new_str("{!r}... ({} characters)").format(start, length);
}

[[noreturn]] void refuse(nb::handle setting, const char *problem) {
    nb::object value = shown(setting);
    runtime::raise(PyExc_ValueError, "%s %s: %S", image_service_setting, problem, value.ptr());
}

// The image service's address, from its setting, without trailing slashes. The prompt-generator
// text carries it three times as the start of a markdown image link, so a value it cannot carry
// as it is stops the load with an error that says why, rather than silently changing the text:
// the address must stay one link to the service's own pages, and must carry no secret, since
// the text goes to the model service with every request.
std::string image_service_address(nb::handle setting) {
    std::string address;
    try {
        nb::bytes encoded(setting.attr("encode")("utf-8"));
        address.assign(encoded.c_str(), encoded.size());
    } catch (nb::python_error &error) {
        // Shown before the encoding error is raised again: nothing may run with it set.
        nb::object value = shown(setting);
        error.restore();
        runtime::raise_from_cause(PyExc_ValueError,
                                  "%s is not decodable text (undecodable bytes in the "
                                  "environment?): %S",
                                  image_service_setting, value.ptr());
    }
    if (nb::len(setting) > longest_address)
        refuse(setting,
               ("is longer than " + std::to_string(longest_address) + " characters").c_str());
    if (breaks_a_link(setting)) refuse(setting, "holds whitespace or control characters");
    const std::size_t separator = address.find("://");
    if (separator == std::string::npos ||
        !is_web_scheme(std::string_view(address).substr(0, separator)))
        refuse(setting, "must start with http:// or https://, as in https://image.pollinations.ai");

    const std::string_view rest = std::string_view(address).substr(separator + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos)
        refuse(setting, "holds a user name or password, which every prompt would carry");
    std::string_view host;
    bool host_is_plain = true;
    if (authority.starts_with('[')) {
        const std::size_t end = authority.find(']');
        if (end != std::string_view::npos) {
            host = authority.substr(1, end - 1);
            host_is_plain = is_ipv6_address(host);
            authority.remove_prefix(end + 1);
        }
    } else {
        host = authority.substr(0, authority.find(':'));
        host_is_plain = is_host_name(host);
        authority.remove_prefix(host.size());
    }
    if (host.empty()) refuse(setting, "names no host after its scheme");
    if (rest.find_first_of("?#") != std::string_view::npos)
        refuse(setting, "holds a query or a fragment (? or #); the links add their own query");
    const std::size_t slash = rest.find('/');
    const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
    if (!host_is_plain || !(authority.empty() || authority.starts_with(':')) ||
        !is_plain_path(path))
        refuse(setting,
               "holds characters that would break the markdown link or the address (it may "
               "hold ASCII letters, digits, -._~!$&'*+,;=:@/ and %XX escapes)");
    if (!authority.empty() && !is_port(authority.substr(1)))
        refuse(setting, "has a port that is not a number from 1 to 65535");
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
            co_return nb::make_tuple(
                runtime::new_str("![Image]({})").format(*address),
                answers::result_record(record["finished_reason"], running_cost));
    }
    co_return nb::make_tuple(runtime::new_str(""),
                             answers::result_record(runtime::new_str("failed"), running_cost));
}

const runtime::Definition answer_definition{
    .name = "answer",
    .signature = answers::answer_signature(),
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
