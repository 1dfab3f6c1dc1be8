// The luma row loop of the vector kernels, written once for every register width. `V` is a
// width's operations, a struct in the anonymous namespace of that width's file, so each
// instantiation is compiled for its own instruction set and stays inside its file.
#pragma once

#include "metadata/codec/ycc.h"
#include "metadata/colour/kernels.h"

#include <cstddef>

namespace korvello::metadata::colour {

// K groups of V::WIDTH samples from `i`, each step over all groups before the next: one
// group's chain of dependent steps is far longer than its work, so the processor waits on it
// unless other groups' steps are there to fill the gaps.
template <class V, int K>
inline void convert_luma_groups(float const* m, Cubics const* curves, typename V::Srgb const& srgb,
                                LumaRow const& row, typename V::Int spread, std::size_t i)
{
    using codec::ycc::KCB;
    using codec::ycc::KCR;
    using codec::ycc::KY;
    auto const block = static_cast<std::size_t>(row.block);
    typename V::Float lr[K], lg[K], lb[K], r[K], g[K], b[K];
    for (int k = 0; k < K; ++k) {
        std::size_t const at = i + V::WIDTH * k, c = at / block;
        auto const y = V::load_luma(row.y + at);
        lr[k] = V::linear_of(y, V::terms(row.off_r + c, spread), curves[0]);
        lg[k] = V::linear_of(y, V::terms(row.off_g + c, spread), curves[1]);
        lb[k] = V::linear_of(y, V::terms(row.off_b + c, spread), curves[2]);
    }
    for (int k = 0; k < K; ++k) {
        r[k] = V::encoded(V::weigh(m, lr[k], lg[k], lb[k]), srgb);
        g[k] = V::encoded(V::weigh(m + 3, lr[k], lg[k], lb[k]), srgb);
        b[k] = V::encoded(V::weigh(m + 6, lr[k], lg[k], lb[k]), srgb);
    }
    for (int k = 0; k < K; ++k) {
        std::size_t const at = i + V::WIDTH * k;
        V::store_luma(row.y + at, V::weigh(KY, r[k], g[k], b[k]));
        auto cb = V::weigh(KCB, r[k], g[k], b[k]), cr = V::weigh(KCR, r[k], g[k], b[k]);
        if (!row.first) {
            cb = V::add(V::load(row.cb + at), cb);
            cr = V::add(V::load(row.cr + at), cr);
        }
        V::store(row.cb + at, cb);
        V::store(row.cr + at, cr);
    }
}

// Samples `first` to `n`, V::WIDTH at a time; returns where it stopped.
template <class V> std::size_t convert_luma_row_with(float const* m, Cubics const* curves,
                                                     LumaRow const& row, std::size_t first,
                                                     std::size_t n)
{
    auto const& srgb = V::srgb();
    auto const block = static_cast<std::size_t>(row.block);
    auto const spread = V::spread(block == 1 ? 0 : block == 2 ? 1 : 2);  // block is 1, 2 or 4
    // A local copy: the stores through its pointers would otherwise reload them every group.
    LumaRow const local = row;
    std::size_t i = first;
    for (; i + 4 * V::WIDTH <= n; i += 4 * V::WIDTH) {
        convert_luma_groups<V, 4>(m, curves, srgb, local, spread, i);
    }
    for (; i + V::WIDTH <= n; i += V::WIDTH) {
        convert_luma_groups<V, 1>(m, curves, srgb, local, spread, i);
    }
    return i;
}

}  // namespace korvello::metadata::colour
