// The line scan with NEON, which every arm64 processor has.
#include "graphist/line_scan.h"

#if defined(GRAPHIST_LINE_SCAN_NEON)

#include <arm_neon.h>

#include <bit>
#include <utility>

namespace graphist::line_scan {
namespace neon_kernels {

// The operations that line_scan_kernel.h is written over, one specialisation for each unit width;
// all three work on 128-bit vectors, so a block is read a few lanes at a time.
template <typename Unit>
struct Ops;

// NEON has no instruction that gathers one bit per lane, so each lane keeps its own bit of a
// weight and a horizontal add sums them into the mask.
template <>
struct Ops<std::uint8_t> {
    using Vec = uint8x16_t;
    static constexpr std::size_t lanes = 16;
    static Vec load(const std::uint8_t *at) { return vld1q_u8(at); }
    static Vec none() { return vdupq_n_u8(0); }
    static Vec either(Vec a, Vec b) { return vorrq_u8(a, b); }
    static Vec both(Vec a, Vec b) { return vandq_u8(a, b); }
    static Vec splat(std::uint32_t unit) { return vdupq_n_u8(static_cast<std::uint8_t>(unit)); }
    static Vec equal(Vec units, std::uint32_t unit) { return vceqq_u8(units, splat(unit)); }
    static Vec in_range(Vec units, std::uint32_t first, std::uint32_t last) {
        // NEON compares unsigned lanes directly, so the wrapped difference is tested with an
        // unsigned less-or-equal rather than through a minimum: for 0x0A to 0x0D, unit 0x09 gives
        // 0xFF, which is above 3, so it is not in range.
        return vcleq_u8(vsubq_u8(units, splat(first)), splat(last - first));
    }
    // Each mask lane is 0x00 or 0xFF, so the AND leaves each set lane its own weight, and each
    // half of eight lanes sums to at most 255 without overflow: lanes 0 and 9 set give 1 from the
    // low half and 2 from the high, so 0x201.
    static std::uint32_t lane_bits(Vec mask) {
        static constexpr std::uint8_t weights[16] = {1, 2, 4, 8, 16, 32, 64, 128,
                                                     1, 2, 4, 8, 16, 32, 64, 128};
        const uint8x16_t weighted = vandq_u8(mask, vld1q_u8(weights));
        return std::uint32_t{vaddv_u8(vget_low_u8(weighted))} |
               std::uint32_t{vaddv_u8(vget_high_u8(weighted))} << 8;
    }
};

// Has no narrow or any, so the kernel classifies 16-bit units one vector at a time with
// classify_vectors, and by the range tables since no width here has classes.
template <>
struct Ops<std::uint16_t> {
    using Vec = uint16x8_t;
    static constexpr std::size_t lanes = 8;
    static Vec load(const std::uint16_t *at) { return vld1q_u16(at); }
    static Vec none() { return vdupq_n_u16(0); }
    static Vec either(Vec a, Vec b) { return vorrq_u16(a, b); }
    static Vec both(Vec a, Vec b) { return vandq_u16(a, b); }
    static Vec splat(std::uint32_t unit) { return vdupq_n_u16(static_cast<std::uint16_t>(unit)); }
    static Vec equal(Vec units, std::uint32_t unit) { return vceqq_u16(units, splat(unit)); }
    static Vec in_range(Vec units, std::uint32_t first, std::uint32_t last) {
        return vcleq_u16(vsubq_u16(units, splat(first)), splat(last - first));
    }
    static std::uint32_t lane_bits(Vec mask) {
        static constexpr std::uint8_t weights[8] = {1, 2, 4, 8, 16, 32, 64, 128};
        // Narrowing turns each 0xFFFF lane into a 0xFF byte, so the eight weighted bytes sum to
        // the 8-bit mask.
        return vaddv_u8(vand_u8(vmovn_u16(mask), vld1_u8(weights)));
    }
};

template <>
struct Ops<std::uint32_t> {
    using Vec = uint32x4_t;
    static constexpr std::size_t lanes = 4;
    static Vec load(const std::uint32_t *at) { return vld1q_u32(at); }
    static Vec none() { return vdupq_n_u32(0); }
    static Vec either(Vec a, Vec b) { return vorrq_u32(a, b); }
    static Vec both(Vec a, Vec b) { return vandq_u32(a, b); }
    static Vec splat(std::uint32_t unit) { return vdupq_n_u32(unit); }
    static Vec equal(Vec units, std::uint32_t unit) { return vceqq_u32(units, splat(unit)); }
    static Vec in_range(Vec units, std::uint32_t first, std::uint32_t last) {
        return vcleq_u32(vsubq_u32(units, splat(first)), splat(last - first));
    }
    static std::uint32_t lane_bits(Vec mask) {
        static constexpr std::uint16_t weights[4] = {1, 2, 4, 8};
        // Narrowing keeps each lane's low 16 bits, 0xFFFF or 0; the four weights then sum to at
        // most 15.
        return vaddv_u16(vand_u16(vmovn_u32(mask), vld1_u16(weights)));
    }
};

#include "graphist/line_scan_kernel.h"

}  // namespace neon_kernels

// The path fastest() returns in a NEON build; runs_here accepts it without a check.
const Path neon{"neon", neon_kernels::kernels<std::uint8_t>, neon_kernels::kernels<std::uint16_t>,
                neon_kernels::kernels<std::uint32_t>};

}  // namespace graphist::line_scan

#endif
