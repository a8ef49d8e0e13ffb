// Requirement extraction: the lines between "# Context" and "# Instruction" of a structured
// prompt that carry text and are not sub-headings, found by scans of the string's own code units
// and copied into the result in one allocation.
#include "graphist/graphist.h"

#include "graphist/line_scan.h"
#include "runtime/objects.h"
#include "runtime/text.h"
#include "runtime/values.h"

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

template <typename Unit, std::size_t N>
bool is_at(std::span<const Unit> text, std::size_t at, const std::array<char, N> &marker) {
    return text.size() - at >= N &&
           std::equal(marker.begin(), marker.end(), text.data() + at,
                      [](char c, Unit unit) { return unit == static_cast<Unit>(c); });
}

// The first occurrence of `marker` in `text`, or the text's size. The scan finds the places where
// the marker's first and last characters stand at the right distance, which few places besides
// the marker do; only those are compared in full.
template <typename Unit, std::size_t N>
std::size_t find(std::span<const Unit> text, const std::array<char, N> &marker) {
    if (text.size() < N) return text.size();
    const auto first = static_cast<Unit>(marker.front());
    const auto last = static_cast<Unit>(marker.back());
    std::size_t found = text.size();
    line_scan::for_each(
        text.data(), text.size() - (N - 1),
        [&](const Unit *at) {
            return static_cast<Unit>(line_scan::one_if<Unit>(at[0] == first) &
                                     line_scan::one_if<Unit>(at[N - 1] == last));
        },
        [&](std::size_t at) {
            if (!is_at(text, at, marker)) return true;
            found = at;
            return false;
        });
    return found;
}

// Whether the lines end at the first "# Instruction", or the text was cut already.
enum class Cut { at_instruction, done };

// Follows the lines from `start` on, told where each one ends, until the end given to `finish`.
// A line is kept when it has ink (its trimmed form is not empty) and its first ink does not begin
// "##"; kept lines are recorded whole, with their own white space.
template <typename Unit>
class RequirementLines {
public:
    RequirementLines(std::span<const Unit> prompt, std::size_t start)
        : prompt_(prompt), line_start_(start) {}

    void end_line(std::size_t at) {
        std::size_t first_ink = line_start_;
        while (first_ink < at && line_scan::is_white_space(prompt_[first_ink])) ++first_ink;
        if (first_ink < at && !is_heading(first_ink, at)) {
            if (!lines_.empty() && follows_last_line())
                lines_.back().length = at - lines_.back().start;
            else
                lines_.push_back({line_start_, at - line_start_});
        }
        line_start_ = at + 1;
    }

    std::vector<Slice> finish(std::size_t end) {
        end_line(end);
        return std::move(lines_);
    }

private:
    // A kept line that follows the last kept line across a single "\n" extends its slice: the
    // result joins them with that very "\n", and long runs of kept lines are copied at once.
    bool follows_last_line() const {
        const Slice &last = lines_.back();
        return last.start + last.length + 1 == line_start_ && prompt_[line_start_ - 1] == '\n';
    }

    // A '#' cannot end a line, so a second one right after the first ink is on the same line,
    // unless the cut at "# Instruction" falls between them.
    bool is_heading(std::size_t first_ink, std::size_t end) const {
        return prompt_[first_ink] == '#' && first_ink + 1 < end && prompt_[first_ink + 1] == '#';
    }

    std::span<const Unit> prompt_;
    std::size_t line_start_;
    std::vector<Slice> lines_;
};

// The requirement lines from `start` on, in one pass over the units where lines end and the '#'
// where the cut may be.
template <typename Unit>
std::vector<Slice> requirement_lines(std::span<const Unit> prompt, std::size_t start, Cut cut_at) {
    RequirementLines<Unit> lines(prompt, start);
    std::size_t end = prompt.size();
    line_scan::for_each(
        prompt.data() + start, prompt.size() - start,
        [](const Unit *at) { return line_scan::may_stop(*at); },
        [&lines, &end, prompt, start, cut_at](std::size_t offset) {
            const std::size_t at = start + offset;
            if (prompt[at] == '#') {
                if (cut_at == Cut::done || !is_at(prompt, at, instruction_marker)) return true;
                end = at;
                return false;
            }
            if (line_scan::is_line_boundary(prompt[at])) lines.end_line(at);
            return true;
        });
    return lines.finish(end);
}

// The steps on a str (a subclass is text too and is read the same way): both cuts, then the
// lines.
nb::object extract_from_text(nb::handle text) {
    std::vector<Slice> lines = runtime::with_code_units(text, [](auto units) {
        const std::size_t context = find(units, context_marker);
        return requirement_lines(units,
                                 context == units.size() ? 0 : context + context_marker.size(),
                                 Cut::at_instruction);
    });
    return runtime::join_slices(text, lines, '\n');
}

// The lines of a text that an object's own splits have cut already.
nb::object lines_of_text(nb::handle text) {
    std::vector<Slice> lines = runtime::with_code_units(
        text, [](auto units) { return requirement_lines(units, 0, Cut::done); });
    return runtime::join_slices(text, lines, '\n');
}

// The steps on any other object, each through the object's own methods, exactly as
// `"\n".join(line for line in prompt.split("# Context", 1)[-1].split("# Instruction")[0]
// .splitlines() if line.strip() and not line.strip().startswith("##"))` takes them, so an object
// fails where that expression fails. Once a step gives text, the rest is the native reading.
nb::object extract_from_object(nb::handle prompt) {
    // Subscripted as Python subscripts, not as a sequence, so that any result of `split` that
    // Python can index works here too.
    nb::object after_context = prompt.attr("split")("# Context", 1)[nb::int_(-1)];
    nb::object kept = after_context.attr("split")("# Instruction")[nb::int_(0)];
    if (runtime::is_text(kept)) return lines_of_text(kept);
    nb::list lines = runtime::new_list();
    for (nb::handle line : kept.attr("splitlines")()) {
        if (runtime::truthy(line.attr("strip")()) &&
            !runtime::truthy(line.attr("strip")().attr("startswith")("##")))
            lines.append(line);
    }
    return runtime::new_str("\n").attr("join")(lines);
}

nb::object extract_requirements(const runtime::Scope &, nb::handle prompt) {
    if (runtime::is_text(prompt)) return extract_from_text(prompt);
    return extract_from_object(prompt);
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
