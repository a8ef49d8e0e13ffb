// The portable line scan, and the choice of the scan that this machine runs fastest.
#include "graphist/line_scan.h"

#include <algorithm>

#if defined(GRAPHIST_LINE_SCAN_X86) && defined(_MSC_VER) && !defined(__clang__)
#include <immintrin.h>
#include <intrin.h>
#endif

namespace graphist::line_scan {
namespace {

template <typename Unit>
void classify_blocks(const Unit *units, std::size_t size, Bits *out) {
    for (std::size_t at = 0; at < size; at += block)
        *out++ = classify_units(units + at, std::min(block, size - at));
}

template <typename Unit>
constexpr Kernels<Unit> portable{&find_units<Unit>, &classify_blocks<Unit>};

#if defined(GRAPHIST_LINE_SCAN_X86)
// AVX2 needs the processor's feature bit and an operating system that saves the wide registers.
bool has_avx2() {
#if defined(_MSC_VER) && !defined(__clang__)
    int registers[4];
    __cpuid(registers, 0);
    if (registers[0] < 7) return false;
    __cpuid(registers, 1);
    const bool os_saves_avx = (registers[2] & (1 << 27)) != 0 && (registers[2] & (1 << 28)) != 0 &&
                              (_xgetbv(0) & 0x6) == 0x6;
    __cpuidex(registers, 7, 0);
    return os_saves_avx && (registers[1] & (1 << 5)) != 0;
#else
    return __builtin_cpu_supports("avx2") != 0;
#endif
}
#endif

}  // namespace

const Path scalar{"scalar", portable<std::uint8_t>, portable<std::uint16_t>,
                  portable<std::uint32_t>};

// Only x86-64 has a path that some of its processors lack.
bool runs_here([[maybe_unused]] const Path &path) {
#if defined(GRAPHIST_LINE_SCAN_X86)
    // SSE2 is part of x86-64 itself.
    if (&path == &avx2) return has_avx2();
#endif
    return true;
}

const Path &fastest() {
#if defined(GRAPHIST_LINE_SCAN_X86)
    return has_avx2() ? avx2 : sse2;
#elif defined(GRAPHIST_LINE_SCAN_NEON)
    return neon;
#else
    return scalar;
#endif
}

}  // namespace graphist::line_scan
