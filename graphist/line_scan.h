// Line scanning over a string's code units, the same code for each of the three widths a str
// stores: which units end lines and which are white space, and which units of a text pass a
// test, found with loops the compiler turns into vector code for the instruction set the build
// targets.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace graphist::line_scan {

// Whether `unit` is one of `first` to `last`, both included, in one comparison: below `first`
// the difference wraps round to a large number. Written with a minimum, which vector
// instruction sets have for unsigned numbers where they lack an unsigned comparison.
template <std::uint32_t first, std::uint32_t last, typename Unit>
constexpr bool in_range(Unit unit) {
    static_assert(first <= last && last <= std::uint32_t{std::numeric_limits<Unit>::max()});
    const auto offset = static_cast<Unit>(unit - static_cast<Unit>(first));
    return std::min(offset, static_cast<Unit>(last - first)) == offset;
}

// The boundaries of str.splitlines. "\r\n" is two of them here, with an empty line between that
// no caller keeps.
template <typename Unit>
constexpr bool is_line_boundary(Unit unit) {
    if (in_range<0x0A, 0x0D>(unit) || in_range<0x1C, 0x1E>(unit) || unit == 0x85) return true;
    if constexpr (sizeof(Unit) == 1)
        return false;
    else
        return in_range<0x2028, 0x2029>(unit);
}

// 1 if `holds`, else 0, as a unit. Tests that a vectorised loop joins are joined as such numbers
// with `|` and `&`, not as conditions with `||` and `&&`: the compiler keeps them as comparisons,
// which it vectorises, where a chain of conditions becomes branches or a bit table.
template <typename Unit>
constexpr Unit one_if(bool holds) {
    return static_cast<Unit>(holds);
}

// 1 for every line boundary and every '#', with which each marker begins: the units where a
// reader of lines may have to stop. Taken one bit apart, 0x1C to 0x1E are 0x0C to 0x0E, which
// saves a comparison at the price of three control characters that also give 1 (0x0E, 0x1A and
// 0x1B) and that the reader passes over.
template <typename Unit>
constexpr Unit may_stop(Unit unit) {
    constexpr auto all_but_bit_4 = static_cast<Unit>(std::numeric_limits<Unit>::max() ^ 0x10);
    const auto folded = static_cast<Unit>(unit & all_but_bit_4);
    const auto stop = static_cast<Unit>(one_if<Unit>(in_range<0x0A, 0x0E>(folded)) |
                                        one_if<Unit>(unit == 0x85) | one_if<Unit>(unit == '#'));
    if constexpr (sizeof(Unit) == 1)
        return stop;
    else
        return static_cast<Unit>(stop | one_if<Unit>(static_cast<Unit>(unit | 1) == 0x2029));
}

// The characters str.strip removes, every line boundary among them. Most characters are
// printable and between the two groups, so that test comes first, and the blank next.
template <typename Unit>
constexpr bool is_white_space(Unit unit) {
    if (unit > 0x20 && unit < 0x85) return false;
    if (in_range<0x1C, 0x20>(unit) || in_range<0x09, 0x0D>(unit) || unit == 0x85 || unit == 0xA0)
        return true;
    if constexpr (sizeof(Unit) == 1)
        return false;
    else
        return unit == 0x1680 || in_range<0x2000, 0x200A>(unit) || in_range<0x2028, 0x2029>(unit) ||
               unit == 0x202F || unit == 0x205F || unit == 0x3000;
}

// Eight flags of one byte each, 0 or 1, as a word whose set bits, lowest first, are the flags in
// order.
inline std::uint64_t eight_flags(const std::uint8_t *flags) {
    std::uint64_t word = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&word, flags, sizeof word);
    } else {
        for (std::size_t i = 0; i < 8; ++i) word |= std::uint64_t{flags[i]} << (8 * i);
    }
    return word;
}

// Calls `found(i)` for each i among [0, size), in order, for which `test(units + i)` is 1, until
// `found` returns false. The units are tested a stretch at a time in a loop without branches,
// which the compiler vectorises, into one byte per unit; the flags are then read while they are
// still in the first-level cache, 64 at a time where none is set (most of a long line), else
// eight at a time.
template <typename Unit, typename Test, typename Found>
void for_each(const Unit *units, std::size_t size, Test test, Found found) {
    constexpr std::size_t stretch = 1024;
    constexpr std::size_t group = 64;
    std::array<std::uint8_t, stretch> flags;
    for (std::size_t at = 0; at < size; at += stretch) {
        const std::size_t length = std::min(stretch, size - at);
        for (std::size_t i = 0; i < length; ++i)
            flags[i] = static_cast<std::uint8_t>(test(units + at + i));
        std::fill(flags.begin() + static_cast<std::ptrdiff_t>(length),
                  flags.begin() + static_cast<std::ptrdiff_t>((length + group - 1) / group * group),
                  std::uint8_t{0});
        for (std::size_t first = 0; first < length; first += group) {
            std::uint64_t any = 0;
            for (std::size_t eight = first; eight < first + group; eight += 8)
                any |= eight_flags(flags.data() + eight);
            if (any == 0) continue;
            for (std::size_t eight = first; eight < first + group; eight += 8) {
                for (std::uint64_t word = eight_flags(flags.data() + eight); word != 0;
                     word &= word - 1) {
                    const auto offset = static_cast<std::size_t>(std::countr_zero(word)) / 8;
                    if (!found(at + eight + offset)) return;
                }
            }
        }
    }
}

}  // namespace graphist::line_scan
