// Requirement extraction: the lines between "# Context" and "# Instruction" of a structured
// prompt that carry text and are not sub-headings, found by vector scans of the string's code
// units and copied into the result in one allocation.
#include "graphist/graphist.h"

#include "graphist/line_scan.h"
#include "runtime/errors.h"
#include "runtime/objects.h"
#include "runtime/text.h"
#include "runtime/values.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace graphist {
namespace {

using runtime::Slice;

constexpr std::array<char, 9> context_marker = {'#', ' ', 'C', 'o', 'n', 't', 'e', 'x', 't'};
constexpr std::array<char, 13> instruction_marker = {'#', ' ', 'I', 'n', 's', 't', 'r',
                                                     'u', 'c', 't', 'i', 'o', 'n'};

// The first occurrence of `marker` in `text` from `from` on, or the text's size. The scan finds
// the places where the marker's first and last characters stand at the right distance, which
// few places besides the marker do; only those are compared in full.
template <typename Unit, std::size_t N>
std::size_t find(const line_scan::Kernels<Unit> &scan, std::span<const Unit> text,
                 const std::array<char, N> &marker, std::size_t from) {
    for (std::size_t at = from;; ++at) {
        at += scan.find(text.data() + at, text.size() - at, static_cast<Unit>(marker.front()),
                        static_cast<Unit>(marker.back()), N - 1);
        if (at == text.size()) return at;
        if (std::equal(marker.begin() + 1, marker.end() - 1, text.data() + at + 1,
                       [](char c, Unit unit) { return unit == static_cast<Unit>(c); }))
            return at;
    }
}

// Follows the lines from `start` on through the bits of its blocks, in order, until the end
// given to `finish`. A line is kept when it has ink (its trimmed form is not empty) and its
// first ink does not begin "##"; kept lines are recorded whole, with their own white space.
template <typename Unit>
class RequirementLines {
public:
    RequirementLines(std::span<const Unit> prompt, std::size_t start)
        : prompt_(prompt), line_start_(start) {}

    // The bits of the block that begins at unit `base`.
    void read(std::size_t base, line_scan::Bits bits) {
        std::uint64_t ink = bits.ink;
        for (std::uint64_t boundaries = bits.boundary; boundaries != 0;
             boundaries &= boundaries - 1) {
            const std::uint64_t boundary = boundaries & (std::uint64_t{0} - boundaries);
            note_ink(base, ink & (boundary - 1));
            ink &= ~(boundary | (boundary - 1));
            end_line(base + static_cast<std::size_t>(std::countr_zero(boundary)));
        }
        note_ink(base, ink);
    }

    std::vector<Slice> finish(std::size_t end) {
        end_ = end;
        end_line(end);
        return std::move(lines_);
    }

private:
    static constexpr std::size_t no_ink = SIZE_MAX;

    void note_ink(std::size_t base, std::uint64_t ink) {
        if (ink != 0 && first_ink_ == no_ink)
            first_ink_ = base + static_cast<std::size_t>(std::countr_zero(ink));
    }

    // A kept line that follows the last kept line across a single "\n" extends its slice: the
    // result joins them with that very "\n", and long runs of kept lines are copied at once.
    void end_line(std::size_t at) {
        if (first_ink_ != no_ink && !is_heading(first_ink_)) {
            if (!lines_.empty() && follows_last_line())
                lines_.back().length = at - lines_.back().start;
            else
                lines_.push_back({line_start_, at - line_start_});
        }
        first_ink_ = no_ink;
        line_start_ = at + 1;
    }

    bool follows_last_line() const {
        const Slice &last = lines_.back();
        return last.start + last.length + 1 == line_start_ && prompt_[line_start_ - 1] == '\n';
    }

    // A '#' cannot end a line, so a second one right after the first ink is on the same line,
    // unless the cut at "# Instruction" falls between them. (Until `finish` tells the end, lines
    // end at boundaries, and a '#' before a boundary is never at the cut.)
    bool is_heading(std::size_t at) const {
        return prompt_[at] == '#' && at + 1 < end_ && prompt_[at + 1] == '#';
    }

    std::span<const Unit> prompt_;
    std::size_t line_start_;
    std::size_t end_ = SIZE_MAX;
    std::size_t first_ink_ = no_ink;
    std::vector<Slice> lines_;
};

template <typename Unit, std::size_t N>
bool is_at(std::span<const Unit> text, std::size_t at, const std::array<char, N> &marker) {
    return text.size() - at >= N &&
           std::equal(marker.begin(), marker.end(), text.data() + at,
                      [](char c, Unit unit) { return unit == static_cast<Unit>(c); });
}

// Whether the lines end at the first "# Instruction", or the text was cut already.
enum class Cut { at_instruction, done };

// The requirement lines from `start` on, in one pass: the blocks' bits are read a stretch at a
// time, so that they are still in the first-level cache, and the '#' among them are where the
// cut may be.
template <typename Unit>
std::vector<Slice> requirement_lines(const line_scan::Kernels<Unit> &scan,
                                     std::span<const Unit> prompt, std::size_t start, Cut cut_at) {
    RequirementLines<Unit> lines(prompt, start);
    std::array<line_scan::Bits, 64> bits;
    constexpr std::size_t stretch = bits.size() * line_scan::block;
    for (std::size_t at = start; at < prompt.size(); at += stretch) {
        const std::size_t size = std::min(stretch, prompt.size() - at);
        scan.classify(prompt.data() + at, size, bits.data());
        for (std::size_t i = 0; i * line_scan::block < size; ++i) {
            const std::size_t base = at + i * line_scan::block;
            const std::uint64_t hashes_here = cut_at == Cut::at_instruction ? bits[i].hash : 0;
            for (std::uint64_t hashes = hashes_here; hashes != 0; hashes &= hashes - 1) {
                const int offset = std::countr_zero(hashes);
                const std::size_t cut = base + static_cast<std::size_t>(offset);
                if (!is_at(prompt, cut, instruction_marker)) continue;
                const std::uint64_t before = (std::uint64_t{1} << offset) - 1;
                lines.read(base, {bits[i].boundary & before, bits[i].ink & before, 0});
                return lines.finish(cut);
            }
            lines.read(base, bits[i]);
        }
    }
    return lines.finish(prompt.size());
}

// The steps on a str (a subclass is text too and is read the same way): both cuts, then the
// lines.
template <const line_scan::Path &path>
nb::object extract_from_text(nb::handle text) {
    std::vector<Slice> lines = runtime::with_code_units(text, [](auto units) {
        using Unit = typename decltype(units)::value_type;
        const line_scan::Kernels<Unit> &scan = path.template kernels<Unit>();
        const std::size_t context = find(scan, units, context_marker, 0);
        return requirement_lines(scan, units,
                                 context == units.size() ? 0 : context + context_marker.size(),
                                 Cut::at_instruction);
    });
    return runtime::join_slices(text, lines, '\n');
}

// The lines of a text that an object's own splits have cut already.
template <const line_scan::Path &path>
nb::object lines_of_text(nb::handle text) {
    std::vector<Slice> lines = runtime::with_code_units(text, [](auto units) {
        using Unit = typename decltype(units)::value_type;
        return requirement_lines(path.template kernels<Unit>(), units, 0, Cut::done);
    });
    return runtime::join_slices(text, lines, '\n');
}

// The steps on any other object, each through the object's own methods, exactly as
// `"\n".join(line for line in prompt.split("# Context", 1)[-1].split("# Instruction")[0]
// .splitlines() if line.strip() and not line.strip().startswith("##"))` takes them, so an object
// fails where that expression fails. Once a step gives text, the rest is the native reading.
template <const line_scan::Path &path>
nb::object extract_from_object(nb::handle prompt) {
    // Subscripted as Python subscripts, not as a sequence, so that any result of `split` that
    // Python can index works here too.
    nb::object after_context = prompt.attr("split")("# Context", 1)[nb::int_(-1)];
    nb::object kept = after_context.attr("split")("# Instruction")[nb::int_(0)];
    if (runtime::is_text(kept)) return lines_of_text<path>(kept);
    nb::list lines = runtime::new_list();
    for (nb::handle line : kept.attr("splitlines")()) {
        if (runtime::truthy(line.attr("strip")()) &&
            !runtime::truthy(line.attr("strip")().attr("startswith")("##")))
            lines.append(line);
    }
    return runtime::new_str("\n").attr("join")(lines);
}

template <const line_scan::Path &path>
nb::object extract_requirements(const runtime::Scope &, nb::handle prompt) {
    if (runtime::is_text(prompt)) return extract_from_text<path>(prompt);
    return extract_from_object<path>(prompt);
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

template <const line_scan::Path &path>
nb::object define(runtime::Module &module) {
    return runtime::function<&extract_requirements<path>>(extract_requirements_definition,
                                                          module.globals(), nb::none());
}

// One instantiation per path of the build; the module binds the one it chose at load.
template <const line_scan::Path &...paths>
nb::object define_for(runtime::Module &module, const line_scan::Path &chosen,
                      line_scan::PathList<paths...> built) {
    using Define = nb::object (*)(runtime::Module &);
    constexpr std::array<Define, sizeof...(paths)> definitions{&define<paths>...};
    const auto at = std::find(built.all.begin(), built.all.end(), &chosen);
    return definitions[static_cast<std::size_t>(at - built.all.begin())](module);
}

// The fastest scan by default. VEMO_TEXT_SCAN names another, so that tests can run every path
// this machine has against the same cases; each load of the module reads it anew.
const line_scan::Path &chosen_path(runtime::Module &module) {
    nb::object wanted = module.get("os").attr("environ").attr("get")("VEMO_TEXT_SCAN", "");
    const nb::str text(wanted);
    const std::string_view name = text.c_str();
    if (name.empty()) return line_scan::fastest();
    const auto &built = line_scan::BuiltPaths::all;
    const auto found = std::find_if(built.begin(), built.end(), [&](const line_scan::Path *path) {
        return path->name == name;
    });
    if (found == built.end())
        runtime::raise(PyExc_ValueError, "VEMO_TEXT_SCAN: no text scan named '%s' in this build",
                       text.c_str());
    if (!line_scan::runs_here(**found))
        runtime::raise(PyExc_ValueError, "VEMO_TEXT_SCAN: this machine cannot run the %s scan",
                       text.c_str());
    return **found;
}

}  // namespace

nb::object make_extract_requirements(runtime::Module &module) {
    return define_for(module, chosen_path(module), line_scan::BuiltPaths{});
}

}  // namespace graphist
