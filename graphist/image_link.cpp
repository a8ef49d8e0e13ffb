// Markdown image links. The first one of a reply is found as
// `re.search(r"!\[Image\]\((.*?)\)", reply)` finds it: the leftmost "![Image](" whose line holds a
// ")" after it, up to that first ")". An address put into one must not break it.
#include "graphist/graphist.h"

#include "runtime/objects.h"
#include "runtime/text.h"
#include "runtime/values.h"

#include <array>
#include <span>

namespace graphist {
namespace {

constexpr std::array<char, 9> link_opening = {'!', '[', 'I', 'm', 'a', 'g', 'e', ']', '('};

template <typename Unit>
std::optional<runtime::Slice> first_link(std::span<const Unit> reply) {
    const std::size_t size = reply.size();
    std::size_t at = 0;
    while (at + link_opening.size() <= size) {
        bool opening = true;
        for (std::size_t i = 0; i < link_opening.size() && opening; ++i)
            opening = reply[at + i] == static_cast<Unit>(link_opening[i]);
        if (!opening) {
            ++at;
            continue;
        }
        const std::size_t address = at + link_opening.size();
        std::size_t end = address;
        while (end < size && reply[end] != ')' && reply[end] != '\n') ++end;
        if (end < size && reply[end] == ')') return runtime::Slice{address, end - address};
        // No ")" on this line: no opening before its end can match either, so the search goes
        // on after it, which keeps the scan linear.
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<nb::object> find_image_link(const runtime::Scope &scope, nb::handle reply) {
    if (!runtime::is_text(reply)) {
        // Not a str: the regular-expression module decides, and raises what it raises.
        nb::object match = scope.global<"re">().attr("search")(R"(!\[Image\]\((.*?)\))", reply);
        if (match.is_none()) return std::nullopt;
        return match.attr("group")(1);
    }
    std::optional<runtime::Slice> link =
        runtime::with_code_units(reply, [](auto units) { return first_link(units); });
    if (!link) return std::nullopt;
    return runtime::substring(reply, *link);
}

bool breaks_a_link(nb::handle address) {
    return !runtime::truthy(address.attr("isprintable")()) ||
           runtime::contains(address, runtime::new_str(" "));
}

}  // namespace graphist
