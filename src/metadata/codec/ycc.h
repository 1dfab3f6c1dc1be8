// libjpeg's colour conversion between YCbCr and RGB, for code that changes the colours of a
// JPEG's decoded planes and must land on the samples libjpeg itself would give.
#pragma once

#include <cstdint>

namespace korvello::metadata::codec::ycc {

// libjpeg's decoder adds these chroma terms to luma (jdcolor.c), in 16-bit fixed point.
constexpr int fixed(double x) { return static_cast<int>(x * 65536 + 0.5); }
inline constexpr int FIX_CR_R = fixed(1.40200), FIX_CB_B = fixed(1.77200),
                     FIX_CB_G = fixed(0.34414), FIX_CR_G = fixed(0.71414);

// The terms of one chroma sample (Cb, Cr as stored) for R, G and B, rounded as libjpeg does.
struct ChromaTerms {
    std::int32_t r, g, b;
};
constexpr ChromaTerms chroma_terms(int cb, int cr)
{
    int const u = cb - 128, v = cr - 128;
    return {(FIX_CR_R * v + 32768) >> 16, (-FIX_CB_G * u - FIX_CR_G * v + 32768) >> 16,
            (FIX_CB_B * u + 32768) >> 16};
}

// RGB to YCbCr, as libjpeg's encoder weighs it (jccolor.c); chroma centred on 0.
inline constexpr float KY[3]{0.299f, 0.587f, 0.114f};
inline constexpr float KCB[3]{-0.168736f, -0.331264f, 0.5f};
inline constexpr float KCR[3]{0.5f, -0.418688f, -0.081312f};

}  // namespace korvello::metadata::codec::ycc
