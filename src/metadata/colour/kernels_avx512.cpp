// The plane kernels for AVX-512 F and DQ, sixteen samples at a time. This file is compiled
// with -mavx512f -mavx512dq. The eight-segment tables fill both halves of a register, so a
// segment number picks the same coefficient whatever its fourth bit.
#include "metadata/colour/kernels.h"

#include "metadata/colour/luma_groups.h"

#include <immintrin.h>

// GCC 12's AVX-512 headers seed results with deliberately undefined registers, which its own
// warnings then report.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace korvello::metadata::colour {
namespace {

// The aligned 256-bit load relies on the alignas(32) of Cubics.
inline __m512 coefficient16(Cubics const& c, int k, __m512i segment)
{
    return _mm512_permutexvar_ps(segment, _mm512_broadcast_f32x8(_mm256_load_ps(c.c[k])));
}

inline __m512 cubic16(Cubics const& c, __m512i segment, __m512 t)
{
    __m512 v = _mm512_fmadd_ps(coefficient16(c, 3, segment), t, coefficient16(c, 2, segment));
    v = _mm512_fmadd_ps(v, t, coefficient16(c, 1, segment));
    return _mm512_fmadd_ps(v, t, coefficient16(c, 0, segment));
}

// Sixteen samples a register.
struct Avx512 {
    using Float = __m512;
    using Int = __m512i;
    using Srgb = SrgbOctaves16;
    // Sixteen samples per register, so a four-group step covers 64 luma samples.
    static constexpr std::size_t WIDTH = 16;

    static SrgbOctaves16 const& srgb() { return srgb_octaves16(); }
    static __m512i spread(int shift)
    {
        return _mm512_srli_epi32(
            _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), shift);
    }
    // Reads sixteen bytes, unaligned, and zero-extends them to 32-bit lanes.
    static __m512i load_luma(std::uint8_t const* p)
    {
        return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p)));
    }
    // Always loads sixteen terms from `off`, so sixteen entries must be readable from there.
    static __m512i terms(std::int32_t const* off, __m512i spread)
    {
        return _mm512_permutexvar_epi32(spread, _mm512_loadu_si512(off));
    }
    static __m512 linear_of(__m512i y, __m512i off, Cubics const& curve)
    {
        __m512i const code =
            _mm512_min_epi32(_mm512_max_epi32(_mm512_add_epi32(y, off), _mm512_setzero_si512()),
                             _mm512_set1_epi32(255));
        __m512 const t = _mm512_cvtepi32_ps(_mm512_and_si512(code, _mm512_set1_epi32(31)));
        return cubic16(curve, _mm512_srli_epi32(code, 5), t);
    }
    static __m512 encoded(__m512 v, SrgbOctaves16 const& srgb)
    {
        // No separate low cubic: values under 2^-16, zero included, encode as 2^-16 does. Its
        // exponent 111 gives 111 % 16 = 15, octave 2^-16's slot, and the upper clamp keeps 1.0
        // (127 % 16 = 15 too) out of that slot.
        v = _mm512_min_ps(_mm512_max_ps(v, _mm512_set1_ps(0x1p-16f)), _mm512_set1_ps(0.99999994f));
        // The permutes below read only the low four bits of this exponent, which index the sixteen
        // octave slots.
        __m512i const segment = _mm512_srli_epi32(_mm512_castps_si512(v), 23);
        // The mantissa in [1, 2), the variable each octave cubic was fitted in.
        __m512 const t = _mm512_getmant_ps(v, _MM_MANT_NORM_1_2, _MM_MANT_SIGN_src);
        // Full sixteen-wide aligned loads, relying on the alignas(64) of SrgbOctaves16.
        __m512 r = _mm512_fmadd_ps(_mm512_permutexvar_ps(segment, _mm512_load_ps(srgb.c[3])), t,
                                   _mm512_permutexvar_ps(segment, _mm512_load_ps(srgb.c[2])));
        r = _mm512_fmadd_ps(r, t, _mm512_permutexvar_ps(segment, _mm512_load_ps(srgb.c[1])));
        return _mm512_fmadd_ps(r, t, _mm512_permutexvar_ps(segment, _mm512_load_ps(srgb.c[0])));
    }
    static __m512 weigh(float const* k, __m512 a, __m512 b, __m512 c)
    {
        return _mm512_fmadd_ps(
            _mm512_set1_ps(k[2]), c,
            _mm512_fmadd_ps(_mm512_set1_ps(k[1]), b, _mm512_mul_ps(_mm512_set1_ps(k[0]), a)));
    }
    // The 0.5 rounds before truncation; one instruction narrows to bytes with unsigned saturation
    // and sixteen bytes are stored.
    static void store_luma(std::uint8_t* p, __m512 luma)
    {
        __m512i const v = _mm512_cvttps_epi32(_mm512_add_ps(luma, _mm512_set1_ps(0.5f)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm512_cvtusepi32_epi8(v));
    }
    static __m512 load(float const* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, __m512 v) { _mm512_storeu_ps(p, v); }
    static __m512 add(__m512 a, __m512 b) { return _mm512_add_ps(a, b); }
};

}  // namespace

std::size_t convert_luma_row_avx512(float const* m, Cubics const* curves, LumaRow const& row,
                                    std::size_t first, std::size_t n)
{
    return convert_luma_row_with<Avx512>(m, curves, row, first, n);
}

}  // namespace korvello::metadata::colour
