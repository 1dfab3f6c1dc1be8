/*
 * Scalar forms of the three plane kernels, each over items `first` to `n`, so a call can finish
 * where a vector kernel stopped. The luma kernel adds the chroma terms to each luma sample, runs
 * the clamped codes through the matrix shaper's `shade`, and reweighs the result into luma and
 * chroma; chroma_means later turns the chroma sums into bytes.
 */
#include "metadata/colour/kernels.h"

#include "metadata/codec/ycc.h"
#include "metadata/colour/matrix_shaper.h"

#include <algorithm>

namespace korvello::metadata::colour {

using codec::ycc::KCB;
using codec::ycc::KCR;
using codec::ycc::KY;

void convert_luma_row(ShaperPixel const& shade, LumaRow const& row, std::size_t first,
                      std::size_t n)
{
    auto const block = static_cast<std::size_t>(row.block);
    for (std::size_t i = first; i < n; ++i) {
        int const y = row.y[i];
        // Chroma index of luma sample i: with block 2, samples 6 and 7 share chroma sample 3.
        std::size_t const c = i / block;
        auto const rgb =
            shade(std::clamp(y + row.off_r[c], 0, 255), std::clamp(y + row.off_g[c], 0, 255),
                  std::clamp(y + row.off_b[c], 0, 255));
        float const r = rgb[0], g = rgb[1], b = rgb[2];
        row.y[i] = static_cast<std::uint8_t>(KY[0] * r + KY[1] * g + KY[2] * b + 0.5f);
        float const cb = KCB[0] * r + KCB[1] * g + KCB[2] * b;
        float const cr = KCR[0] * r + KCR[1] * g + KCR[2] * b;
        // The first row of a block stores and later rows add, so these end as sums over the
        // block's rows.
        row.cb[i] = row.first ? cb : row.cb[i] + cb;
        row.cr[i] = row.first ? cr : row.cr[i] + cr;
    }
}

void chroma_terms(std::uint8_t const* cb, std::uint8_t const* cr, std::int32_t* off_r,
                  std::int32_t* off_g, std::int32_t* off_b, std::size_t first, std::size_t n)
{
    for (std::size_t cx = first; cx < n; ++cx) {
        auto const terms = codec::ycc::chroma_terms(cb[cx], cr[cx]);
        off_r[cx] = terms.r;
        off_g[cx] = terms.g;
        off_b[cx] = terms.b;
    }
}

void chroma_means(float const* sums, int block, float scale, std::uint8_t* out, std::size_t first,
                  std::size_t n)
{
    auto const bw = static_cast<std::size_t>(block);
    for (std::size_t cx = first; cx < n; ++cx) {
        float sum = 0;
        for (std::size_t k = cx * bw; k < (cx + 1) * bw; ++k) {
            sum += sums[k];
        }
        // 128 recentres and 0.5 rounds, because the cast truncates: sum -40 with scale 0.25 gives
        // 118.5, stored as 118.
        float const mean = 128.0f + sum * scale + 0.5f;
        out[cx] = static_cast<std::uint8_t>(std::clamp(mean, 0.0f, 255.0f));
    }
}

}  // namespace korvello::metadata::colour
