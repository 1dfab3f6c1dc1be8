// The plane kernels: a JPEG's decoded YCbCr planes through a matrix-shaper conversion, one
// luma row at a time, with the chroma terms before and the chroma means after. Each
// instruction set has a file of its own, compiled for it; planes.cpp chooses among them.
//
// The vector files are built with their instruction sets enabled for the whole file, so they
// use nothing inline that other files compile as well (no standard templates, no shared
// inline helpers): the linker keeps one copy of such code, and it could pick theirs for a
// machine without those instructions. The templates of luma_groups.h are safe there: each
// is instantiated on a type of its file's anonymous namespace, so no other file shares it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace korvello::metadata::colour {

struct ShaperPixel;

// One luma row: `y` replaced by the converted luma, the converted chroma of each sample added
// to `cb`/`cr` (centred on 0), or stored there by the first row of a block. `off_*` hold each
// chroma sample's terms for R, G and B; luma sample i has chroma sample i / `block`.
struct LumaRow {
    std::uint8_t* y;
    std::int32_t const *off_r, *off_g, *off_b;
    float *cb, *cr;
    int block;
    bool first;
};

// The tone curves as piecewise cubics, for SIMD code without table lookups (gathers cost
// dozens of cycles on many processors): eight segments, each chosen by an in-register
// permute. Source samples run in 8 segments of 32 codes; sRGB's encoding in the octaves from
// 2^-8 to 1, plus one cubic below 2^-8.
struct Cubics {
    alignas(32) float c[4][8];  // c[k][segment]: c0 + t (c1 + t (c2 + t c3))
};

// sRGB's encoding to 0..255 (unrounded): octave 2^e (e = -8..-1) as a cubic in its mantissa
// 1..2, at segment (127 + e) % 8, the low bits of its float exponent; below 2^-8 a cubic in
// 256 v. Within a hundredth of an 8-bit step everywhere.
struct SrgbCubics {
    Cubics octaves;
    float low[4];
};

// The same for sixteen-wide registers: the sixteen octaves from 2^-16 to 1, at segment
// (127 + e) % 16, leave no separate cubic for the darkest values. Those stop at 2^-16, which
// sRGB shows as 0.05 of an 8-bit step.
struct SrgbOctaves16 {
    alignas(64) float c[4][16];
};

// The cubics (cubics.cpp). A source curve's, when they stay close to its table at every code.
std::optional<Cubics> source_cubics(std::array<float, 256> const& linear);
SrgbCubics const& srgb_cubics();
SrgbOctaves16 const& srgb_octaves16();

// Portable kernels (kernels_portable.cpp), exact to the matrix shaper's tables: items
// `first` to `n`.
void convert_luma_row(ShaperPixel const& shade, LumaRow const& row, std::size_t first,
                      std::size_t n);
// The chroma terms of a row of chroma samples.
void chroma_terms(std::uint8_t const* cb, std::uint8_t const* cr, std::int32_t* off_r,
                  std::int32_t* off_g, std::int32_t* off_b, std::size_t first, std::size_t n);
// Chroma samples of blocks `block` luma samples wide, from the sums of their luma samples.
void chroma_means(float const* sums, int block, float scale, std::uint8_t* out, std::size_t first,
                  std::size_t n);

// AVX2 and FMA (kernels_avx2.cpp), eight samples at a time; each returns where it stopped.
// `m` is the matrix for linear light where 1 is white, `curves` the three source cubics.
std::size_t convert_luma_row_avx2(float const* m, Cubics const* curves, LumaRow const& row,
                                  std::size_t first, std::size_t n);
std::size_t chroma_terms_avx2(std::uint8_t const* cb, std::uint8_t const* cr, std::int32_t* off_r,
                              std::int32_t* off_g, std::int32_t* off_b, std::size_t n);
// Blocks two luma samples wide only.
std::size_t chroma_means_avx2(float const* sums, float scale, std::uint8_t* out, std::size_t n);

// AVX-512 F and DQ (kernels_avx512.cpp), sixteen samples at a time.
std::size_t convert_luma_row_avx512(float const* m, Cubics const* curves, LumaRow const& row,
                                    std::size_t first, std::size_t n);

}  // namespace korvello::metadata::colour
