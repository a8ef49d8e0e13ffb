// The line scan with SSE2, which every x86-64 processor has.
#include "graphist/line_scan.h"

#if defined(GRAPHIST_LINE_SCAN_X86)

#include <emmintrin.h>

#include <bit>
#include <utility>

namespace graphist::line_scan {
namespace sse2_kernels {

template <typename Unit>
struct Ops;

// SSE2 compares bytes and 16-bit lanes only as signed numbers, so unsigned ranges are tested
// through the unsigned minimum (bytes) or the saturating difference (16-bit lanes). Code points
// never reach the sign bit of a 32-bit lane, so those compare as they are.
template <>
struct Ops<std::uint8_t> {
    using Vec = __m128i;
    static constexpr std::size_t lanes = 16;
    static Vec load(const std::uint8_t *at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    }
    static Vec none() { return _mm_setzero_si128(); }
    static Vec either(Vec a, Vec b) { return _mm_or_si128(a, b); }
    static Vec both(Vec a, Vec b) { return _mm_and_si128(a, b); }
    static Vec splat(std::uint32_t unit) { return _mm_set1_epi8(static_cast<char>(unit)); }
    static Vec equal(Vec units, std::uint32_t unit) { return _mm_cmpeq_epi8(units, splat(unit)); }
    static Vec in_range(Vec units, std::uint32_t first, std::uint32_t last) {
        const Vec offset = _mm_sub_epi8(units, splat(first));
        return _mm_cmpeq_epi8(_mm_min_epu8(offset, splat(last - first)), offset);
    }
    static std::uint32_t lane_bits(Vec mask) {
        return static_cast<std::uint32_t>(_mm_movemask_epi8(mask));
    }
};

template <>
struct Ops<std::uint16_t> {
    using Vec = __m128i;
    static constexpr std::size_t lanes = 8;
    static Vec load(const std::uint16_t *at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    }
    static Vec none() { return _mm_setzero_si128(); }
    static Vec either(Vec a, Vec b) { return _mm_or_si128(a, b); }
    static Vec both(Vec a, Vec b) { return _mm_and_si128(a, b); }
    static Vec splat(std::uint32_t unit) { return _mm_set1_epi16(static_cast<short>(unit)); }
    static Vec equal(Vec units, std::uint32_t unit) { return _mm_cmpeq_epi16(units, splat(unit)); }
    static Vec in_range(Vec units, std::uint32_t first, std::uint32_t last) {
        const Vec offset = _mm_sub_epi16(units, splat(first));
        return _mm_cmpeq_epi16(_mm_subs_epu16(offset, splat(last - first)), none());
    }
    // Packing turns each all-ones or all-zeros lane into one byte of the same value.
    static std::uint32_t lane_bits(Vec mask) {
        return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(mask, none())));
    }
    static bool any(Vec mask) { return _mm_movemask_epi8(mask) != 0; }
    // Units saturated to bytes, those of `first` before those of `second`.
    static Vec narrow(Vec first, Vec second) { return _mm_packus_epi16(first, second); }
};

template <>
struct Ops<std::uint32_t> {
    using Vec = __m128i;
    static constexpr std::size_t lanes = 4;
    static Vec load(const std::uint32_t *at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    }
    static Vec none() { return _mm_setzero_si128(); }
    static Vec either(Vec a, Vec b) { return _mm_or_si128(a, b); }
    static Vec both(Vec a, Vec b) { return _mm_and_si128(a, b); }
    static Vec splat(std::uint32_t unit) { return _mm_set1_epi32(static_cast<int>(unit)); }
    static Vec equal(Vec units, std::uint32_t unit) { return _mm_cmpeq_epi32(units, splat(unit)); }
    static Vec in_range(Vec units, std::uint32_t first, std::uint32_t last) {
        return _mm_and_si128(_mm_cmpgt_epi32(units, splat(first - 1)),
                             _mm_cmplt_epi32(units, splat(last + 1)));
    }
    static std::uint32_t lane_bits(Vec mask) {
        return static_cast<std::uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(mask)));
    }
};

#include "graphist/line_scan_kernel.h"

}  // namespace sse2_kernels

const Path sse2{"sse2", sse2_kernels::kernels<std::uint8_t>, sse2_kernels::kernels<std::uint16_t>,
                sse2_kernels::kernels<std::uint32_t>};

}  // namespace graphist::line_scan

#endif
