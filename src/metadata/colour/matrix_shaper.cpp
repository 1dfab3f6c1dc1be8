/*
 * Builds a MatrixShaper from an RGB matrix/TRC ICC profile and applies it to interleaved 8-bit
 * pixels. matrix_shaper multiplies the profile's colorant matrix by the inverse of sRGB's, scaled
 * so results index the encode table directly, and samples each tone curve at 256 points. It
 * refuses any profile LittleCMS would render another way, or whose numbers are not finite or lie
 * outside range. srgb_encode_table builds, once, the table from linear steps to 8-bit sRGB that
 * every ShaperPixel reads. convert_matrix_shaper runs a ShaperPixel over the pixels, in two halves
 * on two threads when the count is large.
 */
#include "metadata/colour/matrix_shaper.h"

#include "metadata/colour/srgb.h"
#include "metadata/colour/two_threads.h"

#include <cmath>

namespace korvello::metadata::colour {
namespace {

using Mat3 = std::array<double, 9>;

Mat3 columns(cmsCIEXYZ const* r, cmsCIEXYZ const* g, cmsCIEXYZ const* b)
{
    // The colorants become the columns of a row-major matrix, so the matrix times linear (r, g, b)
    // gives XYZ in the connection space.
    return {r->X, g->X, b->X, r->Y, g->Y, b->Y, r->Z, g->Z, b->Z};
}

std::optional<Mat3> inverse(Mat3 const& m)
{
    // Determinant by cofactor expansion along the first row; the inverse below is the adjugate
    // divided by it.
    double const det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    // A near-singular or non-finite matrix gives nothing rather than huge or NaN entries.
    if (!std::isfinite(det) || std::abs(det) < 1e-9) {
        return std::nullopt;
    }
    return Mat3{(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det,
                (m[1] * m[5] - m[2] * m[4]) / det, (m[5] * m[6] - m[3] * m[8]) / det,
                (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
                (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det,
                (m[0] * m[4] - m[1] * m[3]) / det};
}

// Linear light the matrix takes from a tone curve, white being 1.
constexpr float MAX_LINEAR = 2;

}  // namespace

std::optional<MatrixShaper> matrix_shaper(cmsHPROFILE profile)
{
    // A profile holding AToB0 or DToB0 tables is rendered by LittleCMS through those tables, so
    // only a pure matrix/TRC RGB profile passes.
    if (cmsGetColorSpace(profile) != cmsSigRgbData || !cmsIsMatrixShaper(profile) ||
        cmsIsTag(profile, cmsSigAToB0Tag) || cmsIsTag(profile, cmsSigDToB0Tag)) {
        return std::nullopt;
    }
    auto const* r = static_cast<cmsCIEXYZ const*>(cmsReadTag(profile, cmsSigRedColorantTag));
    auto const* g = static_cast<cmsCIEXYZ const*>(cmsReadTag(profile, cmsSigGreenColorantTag));
    auto const* b = static_cast<cmsCIEXYZ const*>(cmsReadTag(profile, cmsSigBlueColorantTag));
    cmsTagSignature const trc[3]{cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    auto const to_srgb =
        inverse(columns(&SRGB_COLORANTS[0], &SRGB_COLORANTS[1], &SRGB_COLORANTS[2]));
    if (!r || !g || !b || !to_srgb) {
        return std::nullopt;
    }
    MatrixShaper out;
    auto const from = columns(r, g, b);
    // out.matrix = to_srgb × from: element (row, col) sums to_srgb[row][k] · from[k][col]. Scaling
    // by ENCODE_STEPS sends white (1.0) to index 16383; if the source colorants equal sRGB's, the
    // product is the identity and each diagonal entry is 16383.
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            double v = 0;
            for (int k = 0; k < 3; ++k) {
                v += (*to_srgb)[3 * row + k] * from[3 * k + col];
            }
            out.matrix[3 * row + col] = static_cast<float>(v * ENCODE_STEPS);
        }
    }
    for (int c = 0; c < 3; ++c) {
        auto const* curve = static_cast<cmsToneCurve const*>(cmsReadTag(profile, trc[c]));
        if (!curve) {
            return std::nullopt;
        }
        // Sample i is the curve at i/255, so 0 maps to the curve at 0.0 and 255 to the curve at
        // 1.0.
        for (int i = 0; i < 256; ++i) {
            out.linear[c][i] =
                cmsEvalToneCurveFloat(curve, static_cast<cmsFloat32Number>(i / 255.0));
        }
        // Black must come out exactly zero; any other value makes the profile refused.
        if (out.linear[c][0] != 0) {
            return std::nullopt;
        }
    }
    // Catches NaN or infinite colorants carried through the multiply.
    for (auto const v : out.matrix) {
        if (!std::isfinite(v)) {
            return std::nullopt;
        }
    }
    // A curve far above white is damage, not a display's or camera's: the matrix would turn
    // it into white, or, where two such channels cancel, into no number at all. LittleCMS,
    // and its check of white, judge such a profile.
    for (auto const& table : out.linear) {
        for (auto const v : table) {
            // Written as a negated <= so that a NaN, for which every comparison is false, is
            // refused too.
            if (!(std::abs(v) <= MAX_LINEAR)) {
                return std::nullopt;
            }
        }
    }
    return out;
}

std::vector<std::uint8_t> const& srgb_encode_table()
{
    // A function-local static, so the table is built once on first use, and that first use is
    // thread-safe.
    static std::vector<std::uint8_t> const table = [] {
        // The three padding entries past ENCODE_STEPS stay 255. Entry i holds the rounded sRGB
        // encoding of i/16383: entry 0 is 0 and entry 16383 is 255.
        std::vector<std::uint8_t> t(ENCODE_STEPS + 4, 255);
        for (int i = 0; i <= ENCODE_STEPS; ++i) {
            double const v = static_cast<double>(i) / ENCODE_STEPS;
            t[static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(std::lround(srgb_encoded(v) * 255));
        }
        return t;
    }();
    return table;
}

void convert_matrix_shaper(MatrixShaper const& ms, std::uint8_t* pixels, std::size_t bpp,
                           std::size_t count)
{
    // Each half gets its own byte range starting at first * bpp, so the two threads never write
    // the same byte.
    in_two_halves(count, [&](std::size_t first, std::size_t n) {
        // A local copy: stores through the byte pointer would make the compiler reload
        // anything reached through a reference after every sample.
        ShaperPixel const shade{ms};
        auto* p = pixels + first * bpp;
        for (std::size_t i = 0; i < n; ++i, p += bpp) {
            // Only the first three bytes of each pixel are rewritten; any further bytes, alpha
            // among them, are left as they were.
            auto const out = shade(p[0], p[1], p[2]);
            p[0] = out[0];
            p[1] = out[1];
            p[2] = out[2];
        }
    });
}

}  // namespace korvello::metadata::colour
