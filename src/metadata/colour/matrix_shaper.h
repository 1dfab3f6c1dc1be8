// Matrix/TRC profiles, those of nearly every camera and phone, as a lookup per channel and a
// 3 x 3 matrix: the arithmetic of LittleCMS's rendering of them (their perceptual intent is
// relative colorimetric, and their black is zero), at a fraction of its per-pixel cost.
#pragma once

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace korvello::metadata::colour {

// Linear light in 1/16383 steps to 8-bit sRGB: within a quarter of an 8-bit step of the exact
// curve even near black, where it is steepest, and small enough to stay in the L1 cache.
inline constexpr int ENCODE_STEPS = 16383;

struct MatrixShaper {
    std::array<float, 256> linear[3];  // source samples to linear light, per channel
    // Linear source RGB to linear sRGB, row by row, in ENCODE_STEPS units.
    std::array<float, 9> matrix;
};

// Nothing when LittleCMS would not render the profile as its matrix: a perceptual table
// takes precedence, and a black above zero is moved by black-point compensation.
std::optional<MatrixShaper> matrix_shaper(cmsHPROFILE profile);

// ENCODE_STEPS + 1 entries, and three more so that a four-byte load at any entry stays inside.
std::vector<std::uint8_t> const& srgb_encode_table();

// One pixel through the matrix: 8-bit source samples to 8-bit sRGB.
struct ShaperPixel {
    float m[9];
    float const *lr, *lg, *lb;
    std::uint8_t const* encode;

    explicit ShaperPixel(MatrixShaper const& ms)
        : lr{ms.linear[0].data()}, lg{ms.linear[1].data()}, lb{ms.linear[2].data()},
          encode{srgb_encode_table().data()}
    {
        std::copy(ms.matrix.begin(), ms.matrix.end(), m);
    }
    static int index(float v)
    {
        return static_cast<int>(std::clamp(v, 0.0f, float{ENCODE_STEPS}) + 0.5f);
    }
    std::array<std::uint8_t, 3> operator()(int r8, int g8, int b8) const
    {
        float const r = lr[r8], g = lg[g8], b = lb[b8];
        return {encode[index(m[0] * r + m[1] * g + m[2] * b)],
                encode[index(m[3] * r + m[4] * g + m[5] * b)],
                encode[index(m[6] * r + m[7] * g + m[8] * b)]};
    }
};

// `count` pixels of `bpp` bytes, RGB first, converted in place; anything after RGB is kept.
void convert_matrix_shaper(MatrixShaper const& ms, std::uint8_t* pixels, std::size_t bpp,
                           std::size_t count);

}  // namespace korvello::metadata::colour
