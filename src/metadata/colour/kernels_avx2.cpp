// The plane kernels for AVX2 and FMA. This file is compiled with -mavx2 -mfma.
#include "metadata/colour/kernels.h"

#include "metadata/codec/ycc.h"
#include "metadata/colour/luma_groups.h"

#include <immintrin.h>

namespace korvello::metadata::colour {

using codec::ycc::FIX_CB_B;
using codec::ycc::FIX_CB_G;
using codec::ycc::FIX_CR_G;
using codec::ycc::FIX_CR_R;

namespace {

// Loads one coefficient's eight values and lets each lane pick its own by `segment`; the permute
// reads only the low three bits of each index, which is what makes raw exponents usable as segment
// numbers in `encoded`.
inline __m256 coefficient(Cubics const& c, int k, __m256i segment)
{
    return _mm256_permutevar8x32_ps(_mm256_load_ps(c.c[k]), segment);
}

// Horner's form in three fused steps, c3 first, the same order as eval_cubic in cubics.cpp, so
// vector and scalar evaluation round alike.
inline __m256 cubic(Cubics const& c, __m256i segment, __m256 t)
{
    __m256 v = _mm256_fmadd_ps(coefficient(c, 3, segment), t, coefficient(c, 2, segment));
    v = _mm256_fmadd_ps(v, t, coefficient(c, 1, segment));
    return _mm256_fmadd_ps(v, t, coefficient(c, 0, segment));
}

// Eight samples a register.
struct Avx2 {
    using Float = __m256;
    using Int = __m256i;
    using Srgb = SrgbCubics;
    // Samples per register; convert_luma_row_with steps by this, or by four times this.
    static constexpr std::size_t WIDTH = 8;

    static SrgbCubics const& srgb() { return srgb_cubics(); }
    // Lane indices shifted by log2 of the block: shift 1 gives 0,0,1,1,2,2,3,3, so each luma lane
    // picks the terms of its own chroma sample.
    static __m256i spread(int shift)
    {
        return _mm256_srli_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), shift);
    }
    // Reads exactly eight bytes and zero-extends each to a 32-bit lane.
    static __m256i load_luma(std::uint8_t const* p)
    {
        return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(p)));
    }
    // The chroma terms of 8 luma samples from those of their chroma samples, spread by `spread`.
    static __m256i terms(std::int32_t const* off, __m256i spread)
    {
        return _mm256_permutevar8x32_epi32(
            _mm256_loadu_si256(reinterpret_cast<__m256i const*>(off)), spread);
    }
    // Clamps luma plus term to a code 0..255, then splits it as the source cubics were fitted:
    // code 200 is segment 6, t = 8.
    static __m256 linear_of(__m256i y, __m256i off, Cubics const& curve)
    {
        __m256i const v = _mm256_add_epi32(y, off);
        __m256i const code =
            _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(255));
        __m256 const t = _mm256_cvtepi32_ps(_mm256_and_si256(code, _mm256_set1_epi32(31)));
        return cubic(curve, _mm256_srli_epi32(code, 5), t);
    }
    // Linear light (1 is white) to sRGB in 0..255.
    static __m256 encoded(__m256 v, SrgbCubics const& srgb)
    {
        // The upper clamp keeps the exponent at most 126: 1.0 has exponent 127, and 127 % 8 = 7 is
        // the slot of octave 2^-8, so it would read the wrong cubic.
        v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(0.99999994f));
        __m256i const bits = _mm256_castps_si256(v);
        // The exponent field is replaced by 127's, leaving the mantissa as a float in [1, 2).
        __m256 const mantissa = _mm256_castsi256_ps(_mm256_or_si256(
            _mm256_and_si256(bits, _mm256_set1_epi32(0x007FFFFF)), _mm256_set1_epi32(0x3F800000)));
        // With the sign cleared by the clamp, the shift leaves the biased exponent; 0.3 (exponent
        // 125) gives segment 5, octave 2^-2, as fill_octaves placed it.
        __m256 const high = cubic(srgb.octaves, _mm256_srli_epi32(bits, 23), mantissa);
        // The low cubic was fitted in 256 v, and u < 1 marks exactly the values below 2^-8 where
        // the octaves stop.
        __m256 const u = _mm256_mul_ps(v, _mm256_set1_ps(256.0f));
        __m256 low = _mm256_fmadd_ps(_mm256_set1_ps(srgb.low[3]), u, _mm256_set1_ps(srgb.low[2]));
        low = _mm256_fmadd_ps(low, u, _mm256_set1_ps(srgb.low[1]));
        low = _mm256_fmadd_ps(low, u, _mm256_set1_ps(srgb.low[0]));
        // Zero and other values below 2^-8 take the low cubic; their octave lookup above runs but
        // is discarded here.
        return _mm256_blendv_ps(high, low, _mm256_cmp_ps(u, _mm256_set1_ps(1.0f), _CMP_LT_OQ));
    }
    // One row of a 3x3 matrix: k[0] a + k[1] b + k[2] c; the callers pass m, m + 3 and m + 6 for
    // the three rows.
    static __m256 weigh(float const* k, __m256 a, __m256 b, __m256 c)
    {
        return _mm256_fmadd_ps(
            _mm256_set1_ps(k[2]), c,
            _mm256_fmadd_ps(_mm256_set1_ps(k[1]), b, _mm256_mul_ps(_mm256_set1_ps(k[0]), a)));
    }
    // Adding 0.5 before truncating rounds nonnegative values to nearest; the two unsigned packs
    // saturate to 0..255 before the eight bytes are stored.
    static void store_luma(std::uint8_t* p, __m256 luma)
    {
        __m256i const v = _mm256_cvttps_epi32(_mm256_add_ps(luma, _mm256_set1_ps(0.5f)));
        __m128i const words =
            _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(words, words));
    }
    static __m256 load(float const* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, __m256 v) { _mm256_storeu_ps(p, v); }
    static __m256 add(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
};

}  // namespace

std::size_t convert_luma_row_avx2(float const* m, Cubics const* curves, LumaRow const& row,
                                  std::size_t first, std::size_t n)
{
    return convert_luma_row_with<Avx2>(m, curves, row, first, n);
}

// The chroma terms of a row of chroma samples, as chroma_terms computes them.
std::size_t chroma_terms_avx2(std::uint8_t const* cb, std::uint8_t const* cr, std::int32_t* off_r,
                              std::int32_t* off_g, std::int32_t* off_b, std::size_t n)
{
    // Stops at the last whole group of eight and returns that count, leaving the remaining samples
    // to the caller.
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Chroma centred on zero, -128..127, in 32-bit lanes so the fixed-point products cannot
        // overflow.
        __m256i const u = _mm256_sub_epi32(
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(cb + i))),
            _mm256_set1_epi32(128));
        __m256i const v = _mm256_sub_epi32(
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(cr + i))),
            _mm256_set1_epi32(128));
        // Half of 2^16: added before the arithmetic shift by 16, it rounds each fixed-point
        // product to the nearest integer; green subtracts both products from it in one step.
        __m256i const half = _mm256_set1_epi32(32768);
        __m256i const r = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_mullo_epi32(v, _mm256_set1_epi32(FIX_CR_R)), half), 16);
        __m256i const gu = _mm256_mullo_epi32(u, _mm256_set1_epi32(FIX_CB_G));
        __m256i const gv = _mm256_mullo_epi32(v, _mm256_set1_epi32(FIX_CR_G));
        __m256i const g = _mm256_srai_epi32(_mm256_sub_epi32(half, _mm256_add_epi32(gu, gv)), 16);
        __m256i const b = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_mullo_epi32(u, _mm256_set1_epi32(FIX_CB_B)), half), 16);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(off_r + i), r);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(off_g + i), g);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(off_b + i), b);
    }
    return i;
}

// Chroma samples of blocks two luma samples wide, from the sums of their luma samples.
std::size_t chroma_means_avx2(float const* sums, float scale, std::uint8_t* out, std::size_t n)
{
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Reads sixteen sums, two per chroma sample; the horizontal add works per 128-bit half,
        // giving the pair sums in order 0,1,4,5,2,3,6,7.
        __m256 const pairs =
            _mm256_hadd_ps(_mm256_loadu_ps(sums + 2 * i), _mm256_loadu_ps(sums + 2 * i + 8));
        // Swaps the middle two 64-bit chunks, restoring pair sums 0..7 in order.
        __m256 const ordered =
            _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(pairs), 0b11011000));
        // 128.5 recentres the chroma and adds the 0.5 that makes the later truncation round, as
        // chroma_means does; clamping first keeps the conversion within a byte.
        __m256 mean = _mm256_fmadd_ps(ordered, _mm256_set1_ps(scale), _mm256_set1_ps(128.5f));
        mean = _mm256_min_ps(_mm256_max_ps(mean, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
        __m256i const v = _mm256_cvttps_epi32(mean);
        __m128i const words =
            _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
    }
    return i;
}

}  // namespace korvello::metadata::colour
