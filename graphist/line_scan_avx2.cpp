// The line scan with AVX2, for the x86-64 processors that have it (chosen at run time).
#include "graphist/line_scan.h"

#if defined(GRAPHIST_LINE_SCAN_X86)

#include <immintrin.h>

#include <bit>
#include <utility>

// Only the functions of this file may use AVX2: the rest of the build must run on every x86-64
// processor, so GCC and Clang get the instruction set per function here, not per file, and no
// inline function shared with other files is ever compiled for it. MSVC compiles AVX2
// intrinsics without being told.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#elif defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace graphist::line_scan {
namespace avx2_kernels {

template <typename Unit>
struct Ops;

// The bytes that are not line boundaries and those that are not white space, as lane masks, by
// table lookup on each half of the byte: eleven instructions for both answers instead of about
// twenty compares. A byte's class bits are those its low half and its high half both allow:
//   1: 0x09            white space     2: 0x0A-0x0D   boundary
//   4: 0x1C-0x1E       boundary        8: 0x1F        white space
//  16: 0x20, 0xA0      white space    32: 0x85        boundary
// (every boundary is white space too).
struct ByteClasses {
    __m256i not_boundary;
    __m256i not_white;
};

ByteClasses byte_classes(__m256i bytes) {
    const __m256i by_low = _mm256_setr_epi8(16, 0, 0, 0, 0, 32, 0, 0, 0, 1, 2, 2, 6, 6, 4, 8,  //
                                            16, 0, 0, 0, 0, 32, 0, 0, 0, 1, 2, 2, 6, 6, 4, 8);
    const __m256i by_high = _mm256_setr_epi8(3, 12, 16, 0, 0, 0, 0, 0, 32, 0, 16, 0, 0, 0, 0, 0,  //
                                             3, 12, 16, 0, 0, 0, 0, 0, 32, 0, 16, 0, 0, 0, 0, 0);
    const __m256i low_half = _mm256_set1_epi8(0x0F);
    const __m256i low = _mm256_and_si256(bytes, low_half);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), low_half);
    const __m256i found =
        _mm256_and_si256(_mm256_shuffle_epi8(by_low, low), _mm256_shuffle_epi8(by_high, high));
    const __m256i none = _mm256_setzero_si256();
    return {_mm256_cmpeq_epi8(_mm256_and_si256(found, _mm256_set1_epi8(2 | 4 | 32)), none),
            _mm256_cmpeq_epi8(found, none)};
}

template <>
struct Ops<std::uint8_t> {
    using Vec = __m256i;
    static constexpr std::size_t lanes = 32;
    static Vec load(const std::uint8_t *at) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
    }
    static Vec none() { return _mm256_setzero_si256(); }
    static Vec either(Vec a, Vec b) { return _mm256_or_si256(a, b); }
    static Vec both(Vec a, Vec b) { return _mm256_and_si256(a, b); }
    static Vec splat(std::uint32_t unit) { return _mm256_set1_epi8(static_cast<char>(unit)); }
    static Vec equal(Vec units, std::uint32_t unit) {
        return _mm256_cmpeq_epi8(units, splat(unit));
    }
    static Vec in_range(Vec units, std::uint32_t first, std::uint32_t last) {
        const Vec offset = _mm256_sub_epi8(units, splat(first));
        return _mm256_cmpeq_epi8(_mm256_min_epu8(offset, splat(last - first)), offset);
    }
    static std::uint32_t lane_bits(Vec mask) {
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(mask));
    }

    static std::pair<std::uint32_t, std::uint32_t> classes(Vec units) {
        const auto [not_boundary, not_white] = byte_classes(units);
        return {~lane_bits(not_boundary), ~lane_bits(not_white)};
    }
};

template <>
struct Ops<std::uint16_t> {
    using Vec = __m256i;
    static constexpr std::size_t lanes = 16;
    static Vec load(const std::uint16_t *at) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
    }
    static Vec none() { return _mm256_setzero_si256(); }
    static Vec either(Vec a, Vec b) { return _mm256_or_si256(a, b); }
    static Vec both(Vec a, Vec b) { return _mm256_and_si256(a, b); }
    static Vec splat(std::uint32_t unit) { return _mm256_set1_epi16(static_cast<short>(unit)); }
    static Vec equal(Vec units, std::uint32_t unit) {
        return _mm256_cmpeq_epi16(units, splat(unit));
    }
    static Vec in_range(Vec units, std::uint32_t first, std::uint32_t last) {
        const Vec offset = _mm256_sub_epi16(units, splat(first));
        return _mm256_cmpeq_epi16(_mm256_min_epu16(offset, splat(last - first)), offset);
    }
    // Packing works within each 128-bit half, so the halves' bytes are put back in lane order
    // before they are read.
    static std::uint32_t lane_bits(Vec mask) {
        const Vec bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(mask, none()), 0xD8);
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes)) & 0xFFFF;
    }

    static bool any(Vec mask) { return _mm256_testz_si256(mask, mask) == 0; }

    // Units saturated to bytes, those of `first` before those of `second`. Packing works within
    // each 128-bit half, so the halves are put back in order after it.
    static Vec narrow(Vec first, Vec second) {
        return _mm256_permute4x64_epi64(_mm256_packus_epi16(first, second), 0xD8);
    }
};

template <>
struct Ops<std::uint32_t> {
    using Vec = __m256i;
    static constexpr std::size_t lanes = 8;
    static Vec load(const std::uint32_t *at) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
    }
    static Vec none() { return _mm256_setzero_si256(); }
    static Vec either(Vec a, Vec b) { return _mm256_or_si256(a, b); }
    static Vec both(Vec a, Vec b) { return _mm256_and_si256(a, b); }
    static Vec splat(std::uint32_t unit) { return _mm256_set1_epi32(static_cast<int>(unit)); }
    static Vec equal(Vec units, std::uint32_t unit) {
        return _mm256_cmpeq_epi32(units, splat(unit));
    }
    static Vec in_range(Vec units, std::uint32_t first, std::uint32_t last) {
        const Vec offset = _mm256_sub_epi32(units, splat(first));
        return _mm256_cmpeq_epi32(_mm256_min_epu32(offset, splat(last - first)), offset);
    }
    static std::uint32_t lane_bits(Vec mask) {
        return static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(mask)));
    }
};

#include "graphist/line_scan_kernel.h"

}  // namespace avx2_kernels
}  // namespace graphist::line_scan

#if defined(__clang__)
#pragma clang attribute pop
#elif defined(__GNUC__)
#pragma GCC pop_options
#endif

namespace graphist::line_scan {

const Path avx2{"avx2", avx2_kernels::kernels<std::uint8_t>, avx2_kernels::kernels<std::uint16_t>,
                avx2_kernels::kernels<std::uint32_t>};

}  // namespace graphist::line_scan

#endif
