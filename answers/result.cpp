// What every mindset's answer takes and resolves to: the reply text and a result record.
#include "answers/result.h"

#include "runtime/errors.h"
#include "runtime/objects.h"
#include "runtime/text.h"
#include "runtime/values.h"

#include <cstdint>
#include <string>
#include <vector>

namespace answers {
namespace {

bool is_blank(std::uint32_t unit) {
    return unit == ' ' || (unit >= '\t' && unit <= '\r');
}

// What keeps `key` out of an HTTP header, as phrases for an error message. The HTTP client
// refuses such a key only when it sends the request, retried as a connection failure, and its
// error repeats the header with the key in it.
std::vector<const char *> key_flaws(nb::handle key) {
    return runtime::with_code_units(key, [](auto units) {
        std::vector<const char *> flaws;
        if (units.empty()) return flaws;
        if (is_blank(units.front())) flaws.push_back("white space at its start");
        if (is_blank(units.back())) flaws.push_back("white space at its end");
        bool line_break = false, control = false, not_ascii = false;
        std::size_t first = 0, last = units.size();
        while (first < last && is_blank(units[first])) ++first;
        while (last > first && is_blank(units[last - 1])) --last;
        for (std::size_t at = 0; at < units.size(); ++at) {
            const std::uint32_t unit = units[at];
            const bool inside = at >= first && at < last;
            if (unit >= 0x80)
                not_ascii = true;
            else if (inside && (unit == '\n' || unit == '\r'))
                line_break = true;
            else if (inside && ((unit < 0x20 && unit != '\t') || unit == 0x7f))
                control = true;
        }
        if (line_break) flaws.push_back("a line break inside it");
        if (control) flaws.push_back("control characters");
        if (not_ascii) flaws.push_back("characters that are not ASCII");
        return flaws;
    });
}

}  // namespace

runtime::Signature answer_signature() {
    return {
        .parameters = {{"self"}, {"profile", "str"}, {"prompt", "str"}, {"context", "list", true}},
        .var_keyword = "kwargs"};
}

nb::dict result_record(nb::handle finished_reason, nb::handle cost) {
    nb::dict record = runtime::new_dict();
    record["finished_reason"] = finished_reason;
    record["cost"] = cost;
    return record;
}

std::optional<nb::object> need_help(const runtime::Scope &scope, nb::handle mindset) {
    nb::object key = scope.global<"os">().attr("environ").attr("get")("OPENAI_API_KEY");
    if (runtime::truthy(key)) {
        // A stand-in environment may hold other values; the client library judges those.
        if (!runtime::is_text(key)) return std::nullopt;
        std::vector<const char *> flaws = key_flaws(key);
        if (flaws.empty()) return std::nullopt;
        std::string said = flaws.front();
        for (std::size_t at = 1; at < flaws.size(); ++at)
            said.append(at + 1 == flaws.size() ? " and " : ", ").append(flaws[at]);
        runtime::raise(PyExc_ValueError,
                       "OPENAI_API_KEY cannot be sent in a request header: it has %s. A key is "
                       "one word of ASCII letters, digits and punctuation; a line break read "
                       "from a key file is the usual cause",
                       said.c_str());
    }
    return nb::make_tuple(mindset.attr("sign_for_help"),
                          result_record(runtime::new_str("need_help"), nb::int_(0)));
}

}  // namespace answers
