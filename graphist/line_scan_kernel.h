// The vector line scan, written once over an instruction set's operations.
//
// Each instruction set's file includes this inside its own namespace, after it has included the
// standard headers used here (<bit>, <cstddef>, <cstdint>, <limits>, <utility>,
// "graphist/line_scan.h") and defined `Ops<Unit>` for the three widths: `Vec`, `lanes`, `load`,
// `none`, `either`, `equal`, `both`, `in_range` and `lane_bits` (one bit per lane, lane 0 lowest),
// and optionally `classes`, and for 16-bit units `narrow` and `any` (see classify_narrowed). Being
// included inside a namespace is what lets a file compile it for an instruction set the rest of the
// build does not assume, so it has no include guard and includes nothing itself.

// The lanes of `units` that fall in one of `ranges`. Ranges past the widest unit are left out
// at compile time, once the loop over the constant table is unrolled.
// Ranges that end before `from` are left out too.
template <typename Unit, std::size_t N>
typename Ops<Unit>::Vec matches(typename Ops<Unit>::Vec units, const std::array<Range, N> &ranges,
                                std::uint32_t from = 0) {
    typename Ops<Unit>::Vec hits = Ops<Unit>::none();
    for (const Range &range : ranges) {
        if (range.first > std::numeric_limits<Unit>::max() || range.last < from) continue;
        hits = Ops<Unit>::either(hits, range.first == range.last
                                           ? Ops<Unit>::equal(units, range.first)
                                           : Ops<Unit>::in_range(units, range.first, range.last));
    }
    return hits;
}

// Which lanes end a line and which are white space: by the tables of ranges, unless the
// instruction set has a quicker way for this width (`Ops<Unit>::classes`).
template <typename Unit>
std::pair<std::uint32_t, std::uint32_t> lane_classes(typename Ops<Unit>::Vec units) {
    if constexpr (requires { Ops<Unit>::classes(units); })
        return Ops<Unit>::classes(units);
    else
        return {Ops<Unit>::lane_bits(matches<Unit>(units, line_boundaries)),
                Ops<Unit>::lane_bits(matches<Unit>(units, white_space))};
}

template <typename Unit>
Bits classify_vectors(const Unit *units) {
    std::uint64_t boundary = 0;
    std::uint64_t white = 0;
    std::uint64_t hash = 0;
    for (std::size_t at = 0; at < block; at += Ops<Unit>::lanes) {
        const typename Ops<Unit>::Vec vector = Ops<Unit>::load(units + at);
        const auto [boundary_lanes, white_lanes] = lane_classes<Unit>(vector);
        boundary |= std::uint64_t{boundary_lanes} << at;
        white |= std::uint64_t{white_lanes} << at;
        hash |= std::uint64_t{Ops<Unit>::lane_bits(Ops<Unit>::equal(vector, '#'))} << at;
    }
    return {boundary, ~white, hash};
}

// The lanes of two vectors of 16-bit units that fall in one of the `ranges` above 0xFF.
template <typename Unit, std::size_t N>
std::uint64_t wide_lane_bits(typename Ops<Unit>::Vec first, typename Ops<Unit>::Vec second,
                             const std::array<Range, N> &ranges) {
    constexpr std::uint32_t past_bytes = 0x100;
    return std::uint64_t{Ops<Unit>::lane_bits(matches<Unit>(first, ranges, past_bytes))} |
           std::uint64_t{Ops<Unit>::lane_bits(matches<Unit>(second, ranges, past_bytes))}
               << Ops<Unit>::lanes;
}

// 16-bit units two vectors at a time, as one vector of bytes (`narrow`): saturated to a byte,
// every unit above 0xFF becomes 0x00 or 0xFF, neither of which is white space or '#', so one pass
// of the byte classes answers for twice the units, for all of them but the few white-space
// characters above 0xFF. Only when one of the two vectors has a unit where those are
// (`wide_white_space`) are both compared with them.
template <typename Unit>
Bits classify_narrowed(const Unit *units) {
    using Wide = Ops<Unit>;
    using Narrow = Ops<std::uint8_t>;
    std::uint64_t boundary = 0;
    std::uint64_t white = 0;
    std::uint64_t hash = 0;
    for (std::size_t at = 0; at < block; at += 2 * Wide::lanes) {
        const typename Wide::Vec first = Wide::load(units + at);
        const typename Wide::Vec second = Wide::load(units + at + Wide::lanes);
        const typename Narrow::Vec bytes = Wide::narrow(first, second);
        const auto [boundary_lanes, white_lanes] = lane_classes<std::uint8_t>(bytes);
        boundary |= std::uint64_t{boundary_lanes} << at;
        white |= std::uint64_t{white_lanes} << at;
        hash |= std::uint64_t{Narrow::lane_bits(Narrow::equal(bytes, '#'))} << at;
        if (Wide::any(Wide::either(matches<Unit>(first, wide_white_space),
                                   matches<Unit>(second, wide_white_space)))) {
            boundary |= wide_lane_bits<Unit>(first, second, line_boundaries) << at;
            white |= wide_lane_bits<Unit>(first, second, white_space) << at;
        }
    }
    return {boundary, ~white, hash};
}

template <typename Unit>
Bits classify_block(const Unit *units) {
    if constexpr (requires(typename Ops<Unit>::Vec vector) { Ops<Unit>::narrow(vector, vector); })
        return classify_narrowed(units);
    else
        return classify_vectors(units);
}

template <typename Unit>
void classify(const Unit *units, std::size_t size, Bits *out) {
    const std::size_t whole = size / block;
    for (std::size_t i = 0; i < whole; ++i) out[i] = classify_block(units + i * block);
    if (size % block != 0) out[whole] = classify_units(units + whole * block, size % block);
}

// The lanes at `from` that hold `first` and have `last` `gap` units further on. (A function, not
// a lambda: the target region of an instruction set is certain to reach functions only.)
template <typename Unit>
typename Ops<Unit>::Vec pairs(const Unit *from, Unit first, Unit last, std::size_t gap) {
    return Ops<Unit>::both(Ops<Unit>::equal(Ops<Unit>::load(from), first),
                           Ops<Unit>::equal(Ops<Unit>::load(from + gap), last));
}

// Looks at a block of vectors at a time, and at lanes only in the block that has a match.
template <typename Unit>
std::size_t find(const Unit *units, std::size_t size, Unit first, Unit last, std::size_t gap) {
    std::size_t at = 0;
    for (; at + block + gap <= size; at += block) {
        typename Ops<Unit>::Vec hits = Ops<Unit>::none();
        for (std::size_t lane = 0; lane < block; lane += Ops<Unit>::lanes)
            hits = Ops<Unit>::either(hits, pairs(units + at + lane, first, last, gap));
        if (Ops<Unit>::lane_bits(hits) != 0) break;
    }
    for (; at + Ops<Unit>::lanes + gap <= size; at += Ops<Unit>::lanes) {
        const std::uint32_t bits = Ops<Unit>::lane_bits(pairs(units + at, first, last, gap));
        if (bits != 0) return at + static_cast<std::size_t>(std::countr_zero(bits));
    }
    return at + find_units(units + at, size - at, first, last, gap);
}

template <typename Unit>
constexpr Kernels<Unit> kernels{&find<Unit>, &classify<Unit>};
