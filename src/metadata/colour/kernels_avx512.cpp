// The plane kernels for AVX-512 F and DQ, sixteen samples at a time. This file is compiled
// with -mavx512f -mavx512dq. The eight-segment tables fill both halves of a register, so a
// segment number picks the same coefficient whatever its fourth bit.
#include "metadata/colour/kernels.h"

#include "metadata/codec/ycc.h"

#include <immintrin.h>

// GCC 12's AVX-512 headers seed results with deliberately undefined registers, which its own
// warnings then report.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace korvello::metadata::colour {

using codec::ycc::KCB;
using codec::ycc::KCR;
using codec::ycc::KY;

namespace {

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

inline __m512i terms16(std::int32_t const* off, __m512i spread)
{
    return _mm512_permutexvar_epi32(spread, _mm512_loadu_si512(off));
}

inline __m512 linear_of16(__m512i y, __m512i off, Cubics const& curve)
{
    __m512i const code = _mm512_min_epi32(
        _mm512_max_epi32(_mm512_add_epi32(y, off), _mm512_setzero_si512()), _mm512_set1_epi32(255));
    __m512 const t = _mm512_cvtepi32_ps(_mm512_and_si512(code, _mm512_set1_epi32(31)));
    return cubic16(curve, _mm512_srli_epi32(code, 5), t);
}

inline __m512 encoded16(__m512 v, SrgbOctaves16 const& srgb)
{
    v = _mm512_min_ps(_mm512_max_ps(v, _mm512_set1_ps(0x1p-16f)), _mm512_set1_ps(0.99999994f));
    __m512i const segment = _mm512_srli_epi32(_mm512_castps_si512(v), 23);
    __m512 const t = _mm512_getmant_ps(v, _MM_MANT_NORM_1_2, _MM_MANT_SIGN_src);
    __m512 r = _mm512_fmadd_ps(_mm512_permutexvar_ps(segment, _mm512_load_ps(srgb.c[3])), t,
                               _mm512_permutexvar_ps(segment, _mm512_load_ps(srgb.c[2])));
    r = _mm512_fmadd_ps(r, t, _mm512_permutexvar_ps(segment, _mm512_load_ps(srgb.c[1])));
    return _mm512_fmadd_ps(r, t, _mm512_permutexvar_ps(segment, _mm512_load_ps(srgb.c[0])));
}

inline __m512 weigh16(float const* k, __m512 a, __m512 b, __m512 c)
{
    return _mm512_fmadd_ps(
        _mm512_set1_ps(k[2]), c,
        _mm512_fmadd_ps(_mm512_set1_ps(k[1]), b, _mm512_mul_ps(_mm512_set1_ps(k[0]), a)));
}

// K groups of sixteen samples from `i`, each step over all groups before the next: one
// group's chain of dependent steps is far longer than its work, so the processor waits on it
// unless other groups' steps are there to fill the gaps.
template <int K> inline void convert_luma_groups16(float const* m, Cubics const* curves,
                                                   SrgbOctaves16 const& srgb, LumaRow const& row,
                                                   __m512i spread, std::size_t i)
{
    auto const block = static_cast<std::size_t>(row.block);
    __m512 lr[K], lg[K], lb[K], r[K], g[K], b[K];
    for (int k = 0; k < K; ++k) {
        std::size_t const at = i + 16 * k, c = at / block;
        __m512i const y =
            _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<__m128i const*>(row.y + at)));
        lr[k] = linear_of16(y, terms16(row.off_r + c, spread), curves[0]);
        lg[k] = linear_of16(y, terms16(row.off_g + c, spread), curves[1]);
        lb[k] = linear_of16(y, terms16(row.off_b + c, spread), curves[2]);
    }
    for (int k = 0; k < K; ++k) {
        r[k] = encoded16(weigh16(m, lr[k], lg[k], lb[k]), srgb);
        g[k] = encoded16(weigh16(m + 3, lr[k], lg[k], lb[k]), srgb);
        b[k] = encoded16(weigh16(m + 6, lr[k], lg[k], lb[k]), srgb);
    }
    for (int k = 0; k < K; ++k) {
        std::size_t const at = i + 16 * k;
        __m512i const luma =
            _mm512_cvttps_epi32(_mm512_add_ps(weigh16(KY, r[k], g[k], b[k]), _mm512_set1_ps(0.5f)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row.y + at), _mm512_cvtusepi32_epi8(luma));
        __m512 cb = weigh16(KCB, r[k], g[k], b[k]), cr = weigh16(KCR, r[k], g[k], b[k]);
        if (!row.first) {
            cb = _mm512_add_ps(_mm512_loadu_ps(row.cb + at), cb);
            cr = _mm512_add_ps(_mm512_loadu_ps(row.cr + at), cr);
        }
        _mm512_storeu_ps(row.cb + at, cb);
        _mm512_storeu_ps(row.cr + at, cr);
    }
}

}  // namespace

std::size_t convert_luma_row_avx512(float const* m, Cubics const* curves, LumaRow const& row,
                                    std::size_t n)
{
    auto const& srgb = srgb_octaves16();
    auto const block = static_cast<std::size_t>(row.block);
    __m512i const spread = _mm512_srli_epi32(
        _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), block == 1   ? 0
                                                                                 : block == 2 ? 1
                                                                                              : 2);
    // A local copy: the stores through its pointers would otherwise reload them every group.
    LumaRow const local = row;
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        convert_luma_groups16<4>(m, curves, srgb, local, spread, i);
    }
    for (; i + 16 <= n; i += 16) {
        convert_luma_groups16<1>(m, curves, srgb, local, spread, i);
    }
    return i;
}

}  // namespace korvello::metadata::colour
