// Requirement extraction: the lines between "# Context" and "# Instruction" of a structured
// prompt that carry text and are not sub-headings, in one pass over the string's code units.
#include "graphist/graphist.h"

#include "runtime/text.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace graphist {
namespace {

using runtime::Slice;

constexpr std::array<char, 9> context_marker = {'#', ' ', 'C', 'o', 'n', 't', 'e', 'x', 't'};
constexpr std::array<char, 13> instruction_marker = {'#', ' ', 'I', 'n', 's', 't', 'r',
                                                     'u', 'c', 't', 'i', 'o', 'n'};

// The boundaries of str.splitlines. Most characters are printable and above U+001E, so that
// test comes first.
constexpr bool is_line_boundary(Py_UCS4 unit) {
    if (unit > 0x1E) return unit == 0x85 || unit == 0x2028 || unit == 0x2029;
    return unit >= 0x0A && (unit <= 0x0D || unit >= 0x1C);
}

// The characters str.strip removes.
constexpr bool is_white_space(Py_UCS4 unit) {
    if (unit > 0x20 && unit < 0x85) return false;
    return (unit >= 0x09 && unit <= 0x0D) || (unit >= 0x1C && unit <= 0x20) || unit == 0x85 ||
           unit == 0xA0 || unit == 0x1680 || (unit >= 0x2000 && unit <= 0x200A) || unit == 0x2028 ||
           unit == 0x2029 || unit == 0x202F || unit == 0x205F || unit == 0x3000;
}

// The first occurrence of `marker` in `text` from `from` on, or the text's size. Markers start
// with '#', which is rare in prose, so the search jumps from one '#' to the next.
template <typename Unit, std::size_t N>
std::size_t find(std::span<const Unit> text, const std::array<char, N> &marker, std::size_t from) {
    const Unit *const end = text.data() + text.size();
    for (const Unit *at = text.data() + from;; ++at) {
        at = std::find(at, end, static_cast<Unit>(marker[0]));
        if (static_cast<std::size_t>(end - at) < N) return text.size();
        if (std::equal(marker.begin() + 1, marker.end(), at + 1,
                       [](char c, Unit unit) { return unit == static_cast<Unit>(c); }))
            return static_cast<std::size_t>(at - text.data());
    }
}

// Keeps a line when, trimmed of white space, it is not empty and not a "##" heading.
template <typename Unit>
bool is_requirement(std::span<const Unit> line) {
    auto first =
        std::find_if_not(line.begin(), line.end(), [](Unit u) { return is_white_space(u); });
    auto last = std::find_if_not(line.rbegin(), std::make_reverse_iterator(first),
                                 [](Unit u) { return is_white_space(u); });
    const auto trimmed = static_cast<std::size_t>(last.base() - first);
    return trimmed > 0 && !(trimmed >= 2 && first[0] == '#' && first[1] == '#');
}

template <typename Unit>
std::vector<Slice> requirement_lines(std::span<const Unit> prompt) {
    std::size_t start = find(prompt, context_marker, 0);
    start = start == prompt.size() ? 0 : start + context_marker.size();
    const std::size_t end = find(prompt, instruction_marker, start);

    std::vector<Slice> lines;
    std::size_t line_start = start;
    while (line_start < end) {
        std::size_t line_end = line_start;
        while (line_end < end && !is_line_boundary(prompt[line_end])) ++line_end;
        if (is_requirement(prompt.subspan(line_start, line_end - line_start)))
            lines.push_back({line_start, line_end - line_start});
        std::size_t next = line_end + 1;
        // "\r\n" is one boundary, unless the cut at "# Instruction" falls between the two.
        if (line_end < end && prompt[line_end] == '\r' && next < end && prompt[next] == '\n')
            ++next;
        line_start = next;
    }
    return lines;
}

nb::object extract_requirements(const runtime::Scope &, nb::handle prompt) {
    nb::object text = nb::borrow(prompt);
    if (!runtime::is_exact_text(text)) {
        // Whatever is not a plain str gets the str methods' own behaviour, errors included.
        nb::object after_context = text.attr("split")("# Context", 1)[-1];
        text = after_context.attr("split")("# Instruction")[0];
        if (!runtime::is_exact_text(text)) text = nb::str(text);
    }
    std::vector<Slice> lines =
        runtime::with_code_units(text, [](auto units) { return requirement_lines(units); });
    return runtime::join_slices(text, lines, '\n');
}

const runtime::Definition extract_requirements_definition{
    .name = "extract_requirements",
    .doc =
        "Get requirement part as new prompt\n"
        "\n"
        "    Args:\n"
        "        prompt (str): prompt text\n"
        "    ",
    .signature = {.parameters = {{"prompt", "str"}}},
};

}  // namespace

nb::object make_extract_requirements(runtime::Module &module) {
    return runtime::function<&extract_requirements>(extract_requirements_definition,
                                                    module.globals(), nb::none());
}

}  // namespace graphist
