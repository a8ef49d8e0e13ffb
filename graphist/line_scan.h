// Line scanning over a string's code units: where lines end, where their text is, and where a
// given unit is, with the widest vector instructions the build and the machine offer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#if defined(__x86_64__) || defined(_M_X64)
#define GRAPHIST_LINE_SCAN_X86 1
#elif defined(__aarch64__) || defined(_M_ARM64)
#define GRAPHIST_LINE_SCAN_NEON 1
#endif

namespace graphist::line_scan {

// Units are classified in blocks of 64, one bit per unit, bit i for the i-th unit.
constexpr std::size_t block = 64;

struct Bits {
    std::uint64_t boundary;  // the unit ends a line, as str.splitlines cuts
    std::uint64_t ink;       // the unit is not white space, as str.strip sees it
    std::uint64_t hash;      // the unit is '#', with which every marker and heading begins
};

// Code points first to last, both included.
struct Range {
    std::uint32_t first;
    std::uint32_t last;
};

// The characters str.strip removes. Every line boundary is one of them, so a boundary is never
// ink.
constexpr std::array<Range, 10> white_space = {{{0x09, 0x0D},
                                                {0x1C, 0x20},
                                                {0x85, 0x85},
                                                {0xA0, 0xA0},
                                                {0x1680, 0x1680},
                                                {0x2000, 0x200A},
                                                {0x2028, 0x2029},
                                                {0x202F, 0x202F},
                                                {0x205F, 0x205F},
                                                {0x3000, 0x3000}}};

// Where the white space above 0xFF is, in fewer ranges than the characters themselves.
constexpr std::array<Range, 3> wide_white_space = {
    {{0x1680, 0x1680}, {0x2000, 0x205F}, {0x3000, 0x3000}}};

// The boundaries of str.splitlines; "\r\n" is two of them here, with an empty line between that
// no caller keeps.
constexpr std::array<Range, 4> line_boundaries = {
    {{0x0A, 0x0D}, {0x1C, 0x1E}, {0x85, 0x85}, {0x2028, 0x2029}}};

template <std::size_t N>
constexpr bool is_in(std::uint32_t unit, const std::array<Range, N> &ranges) {
    for (const Range &range : ranges)
        if (unit >= range.first && unit <= range.last) return true;
    return false;
}

// Most characters are printable and between the two groups, so that test comes first.
constexpr bool is_white_space(std::uint32_t unit) {
    return !(unit > 0x20 && unit < 0x85) && is_in(unit, white_space);
}

constexpr bool is_line_boundary(std::uint32_t unit) {
    return !(unit > 0x1E && unit < 0x85) && is_in(unit, line_boundaries);
}

// The bits of up to one block of units, one unit at a time: the portable path, and the tail of
// every vector path.
template <typename Unit>
Bits classify_units(const Unit *units, std::size_t size) {
    Bits bits{0, 0, 0};
    for (std::size_t i = 0; i < size; ++i) {
        if (is_line_boundary(units[i])) bits.boundary |= std::uint64_t{1} << i;
        if (!is_white_space(units[i])) bits.ink |= std::uint64_t{1} << i;
        if (units[i] == '#') bits.hash |= std::uint64_t{1} << i;
    }
    return bits;
}

// The index of the first `first` that has `last` `gap` units after it, among the `size` units,
// or `size`. Searching for both ends of a marker at once skips most look-alikes.
template <typename Unit>
std::size_t find_units(const Unit *units, std::size_t size, Unit first, Unit last,
                       std::size_t gap) {
    for (std::size_t at = 0; at + gap < size; ++at)
        if (units[at] == first && units[at + gap] == last) return at;
    return size;
}

// The scans of one instruction set over one unit width.
template <typename Unit>
struct Kernels {
    // As find_units.
    std::size_t (*find)(const Unit *units, std::size_t size, Unit first, Unit last,
                        std::size_t gap);
    // Fills out[i] with the bits of units [64 i, 64 i + 64); a last, shorter block has no bits
    // past its end.
    void (*classify)(const Unit *units, std::size_t size, Bits *out);
};

// One way to scan: an instruction set's kernels for the three widths a str stores.
struct Path {
    std::string_view name;
    Kernels<std::uint8_t> ucs1;
    Kernels<std::uint16_t> ucs2;
    Kernels<std::uint32_t> ucs4;

    template <typename Unit>
    const Kernels<Unit> &kernels() const {
        if constexpr (sizeof(Unit) == 1)
            return ucs1;
        else if constexpr (sizeof(Unit) == 2)
            return ucs2;
        else
            return ucs4;
    }
};

extern const Path scalar;
#if defined(GRAPHIST_LINE_SCAN_X86)
extern const Path sse2;
extern const Path avx2;
#elif defined(GRAPHIST_LINE_SCAN_NEON)
extern const Path neon;
#endif

// The paths of this build, as a type, so that callers can make one instantiation per path.
template <const Path &...paths>
struct PathList {
    static constexpr std::array<const Path *, sizeof...(paths)> all{&paths...};
};
#if defined(GRAPHIST_LINE_SCAN_X86)
using BuiltPaths = PathList<scalar, sse2, avx2>;
#elif defined(GRAPHIST_LINE_SCAN_NEON)
using BuiltPaths = PathList<scalar, neon>;
#else
using BuiltPaths = PathList<scalar>;
#endif

// Whether this machine runs `path`.
bool runs_here(const Path &path);

// The fastest path this machine runs.
const Path &fastest();

}  // namespace graphist::line_scan
