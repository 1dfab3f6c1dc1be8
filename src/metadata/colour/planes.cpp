/*
 * Converts a JPEG's decoded YCbCr planes in place through a MatrixShaper, one row of chroma blocks
 * at a time. For each block row it first turns every chroma sample into per-channel RGB terms. It
 * then converts each luma row to RGB, through the matrix and back, gathering new chroma into the
 * cb and cr buffers. Last, it writes each block's mean into the chroma planes. AVX-512 and AVX2
 * kernels take a prefix of each row when the CPU and block width allow, and the portable functions
 * finish from the count they return.
 */
#include "metadata/colour/planes.h"

#include "metadata/colour.h"
#include "metadata/colour/kernels.h"

#include <algorithm>
#include <vector>

namespace korvello::metadata::colour {
namespace {

// Per-thread cap on the kernels chosen; KernelLimit sets it, and its destructor sets it back to
// Avx512, which allows every kernel.
thread_local Kernels widest_allowed = Kernels::Avx512;

#if defined(__x86_64__)
Kernels kernels()
{
    // CPU detection runs once per process. The cap is applied on each call through std::min, which
    // relies on the enum's order, Portable below Avx2 below Avx512.
    static Kernels const machine = [] {
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) {
            return Kernels::Avx512;
        }
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
            return Kernels::Avx2;
        }
        return Kernels::Portable;
    }();
    return std::min(machine, widest_allowed);
}
#endif

}  // namespace

void convert_planes(MatrixShaper const& ms, codec::JpegPlanes const& planes)
{
    ShaperPixel const shade{ms};
#if defined(__x86_64__)
    std::optional<std::array<Cubics, 3>> curves;
    float unit[9];  // the matrix for linear light where 1 is white
    // Vector paths need a horizontal block width of 1, 2 or 4. curves stays empty unless all three
    // tone tables yield cubics, and then every step below uses the portable code.
    if (kernels() >= Kernels::Avx2 &&
        (planes.block[0] == 1 || planes.block[0] == 2 || planes.block[0] == 4)) {
        auto r = source_cubics(ms.linear[0]), g = source_cubics(ms.linear[1]),
             b = source_cubics(ms.linear[2]);
        if (r && g && b) {
            curves = {*r, *g, *b};
        }
        // The vector kernels take linear light with white at 1, so the ENCODE_STEPS scale is
        // divided back out: a diagonal entry of 16383 becomes 1.
        for (int i = 0; i < 9; ++i) {
            unit[i] = ms.matrix[static_cast<std::size_t>(i)] / ENCODE_STEPS;
        }
    }
#endif
    auto const [bw, bh] = planes.block;
    auto const width = static_cast<std::size_t>(planes.width);
    auto const chroma_width = width / static_cast<std::size_t>(bw);
    // Sixteen spare terms: the vector loops load as many from wherever their samples start.
    std::vector<std::int32_t> off_r(chroma_width + 16), off_g(chroma_width + 16),
        off_b(chroma_width + 16);
    std::vector<float> cb(width), cr(width);
    LumaRow row{nullptr, off_r.data(), off_g.data(), off_b.data(), cb.data(), cr.data(), bw, true};
    // Turns a block's chroma sum into its mean: for 2 × 2 blocks, a factor of 0.25.
    float const scale = 1.0f / static_cast<float>(bw * bh);
    // cy counts chroma rows; the loop runs while the block row's first luma row lies inside the
    // image, so a partial last block row is still converted.
    for (int cy = 0; cy * bh < planes.height; ++cy) {
        auto* const cb_row = planes.data[1] + static_cast<std::size_t>(cy) * planes.strides[1];
        auto* const cr_row = planes.data[2] + static_cast<std::size_t>(cy) * planes.strides[2];
        std::size_t termed = 0;
#if defined(__x86_64__)
        if (curves) {
            termed = chroma_terms_avx2(cb_row, cr_row, off_r.data(), off_g.data(), off_b.data(),
                                       chroma_width);
        }
#endif
        // termed is how many chroma samples the AVX2 pass already handled; the portable pass
        // continues from there to chroma_width.
        chroma_terms(cb_row, cr_row, off_r.data(), off_g.data(), off_b.data(), termed,
                     chroma_width);
        for (int j = 0; j < bh; ++j) {
            // The bottom block row can hold fewer than bh luma rows.
            if (cy * bh + j >= planes.height) {
                break;
            }
            row.y = planes.data[0] + static_cast<std::size_t>(cy * bh + j) * planes.strides[0];
            // True only for the first luma row of each block row.
            row.first = j == 0;
            std::size_t done = 0;
#if defined(__x86_64__)
            if (curves) {
                if (kernels() == Kernels::Avx512) {
                    done = convert_luma_row_avx512(unit, curves->data(), row, 0, width);
                }
                // AVX-512 reports how far it got, AVX2 resumes there, and convert_luma_row
                // finishes whatever tail remains.
                done = convert_luma_row_avx2(unit, curves->data(), row, done, width);
            }
#endif
            convert_luma_row(shade, row, done, width);
        }
        std::size_t averaged = 0;
        std::size_t averaged_cr = 0;
#if defined(__x86_64__)
        // The vectorised means exist only for blocks two samples wide.
        if (curves && bw == 2) {
            averaged = chroma_means_avx2(cb.data(), scale, cb_row, chroma_width);
            averaged_cr = chroma_means_avx2(cr.data(), scale, cr_row, chroma_width);
        }
#endif
        chroma_means(cb.data(), bw, scale, cb_row, averaged, chroma_width);
        chroma_means(cr.data(), bw, scale, cr_row, averaged_cr, chroma_width);
    }
}

KernelLimit::KernelLimit(Kernels widest) noexcept { widest_allowed = widest; }
KernelLimit::~KernelLimit() { widest_allowed = Kernels::Avx512; }

}  // namespace korvello::metadata::colour
