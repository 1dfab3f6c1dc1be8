#include "metadata/colour/kernels.h"

#include "metadata/colour/srgb.h"

#include <cmath>
#include <utility>
#include <vector>

namespace korvello::metadata::colour {
namespace {

// Least squares cubic through (x, y); nothing when the system is degenerate.
std::optional<std::array<double, 4>> fit_cubic(std::vector<double> const& x,
                                               std::vector<double> const& y)
{
    double a[4][5]{};
    for (std::size_t i = 0; i < x.size(); ++i) {
        double p[4]{1, x[i], x[i] * x[i], x[i] * x[i] * x[i]};
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                a[r][c] += p[r] * p[c];
            }
            a[r][4] += p[r] * y[i];
        }
    }
    for (int col = 0; col < 4; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 4; ++r) {
            if (std::abs(a[r][col]) > std::abs(a[pivot][col])) {
                pivot = r;
            }
        }
        std::swap(a[col], a[pivot]);
        if (std::abs(a[col][col]) < 1e-12) {
            return std::nullopt;
        }
        for (int r = 0; r < 4; ++r) {
            if (r != col) {
                double const f = a[r][col] / a[col][col];
                for (int c = col; c < 5; ++c) {
                    a[r][c] -= f * a[col][c];
                }
            }
        }
    }
    return std::array<double, 4>{a[0][4] / a[0][0], a[1][4] / a[1][1], a[2][4] / a[2][2],
                                 a[3][4] / a[3][3]};
}

float eval_cubic(Cubics const& cubics, int segment, float t)
{
    auto const& c = cubics.c;
    return c[0][segment] + t * (c[1][segment] + t * (c[2][segment] + t * c[3][segment]));
}

// A source curve as cubics in t = code % 32, when they stay within this of the table at every
// code: a third of an 8-bit step where sRGB is steepest, near black, and far less elsewhere.
// Real curves stay well within it but for the darkest segment (sRGB's 6e-5, gamma 2.2's 1e-5).
constexpr double CUBIC_TOLERANCE = 1e-4;

// sRGB's encoding over the octave from 2^e to 2^(e+1), as a cubic in the mantissa.
std::array<double, 4> octave_cubic(int e)
{
    std::vector<double> x, y;
    for (int i = 0; i <= 256; ++i) {
        double const m = 1 + i / 256.0;
        x.push_back(m);
        y.push_back(255 * srgb_encoded(std::ldexp(m, e)));
    }
    return fit_cubic(x, y).value();
}

// The octave cubics from 2^-N to 1 into a table of N segments, octave 2^e at (127 + e) % N.
template <std::size_t N> void fill_octaves(float (&c)[4][N])
{
    for (int e = -static_cast<int>(N); e <= -1; ++e) {
        auto const cubic = octave_cubic(e);
        for (std::size_t k = 0; k < 4; ++k) {
            c[k][static_cast<std::size_t>(127 + e) % N] = static_cast<float>(cubic[k]);
        }
    }
}

}  // namespace

std::optional<Cubics> source_cubics(std::array<float, 256> const& linear)
{
    Cubics out;
    for (int segment = 0; segment < 8; ++segment) {
        std::vector<double> x, y;
        for (int t = 0; t < 32; ++t) {
            x.push_back(t);
            y.push_back(linear[static_cast<std::size_t>(32 * segment + t)]);
        }
        auto const c = fit_cubic(x, y);
        if (!c) {
            return std::nullopt;
        }
        for (int k = 0; k < 4; ++k) {
            out.c[k][segment] = static_cast<float>((*c)[static_cast<std::size_t>(k)]);
        }
        for (int t = 0; t < 32; ++t) {
            double const got = eval_cubic(out, segment, static_cast<float>(t));
            if (!(std::abs(got - y[static_cast<std::size_t>(t)]) <= CUBIC_TOLERANCE)) {
                return std::nullopt;
            }
        }
    }
    return out;
}

SrgbCubics const& srgb_cubics()
{
    static SrgbCubics const cubics = [] {
        SrgbCubics out{};
        fill_octaves(out.octaves.c);
        std::vector<double> x, y;
        for (int i = 0; i <= 256; ++i) {
            x.push_back(i / 256.0);
            y.push_back(255 * srgb_encoded(i / 256.0 / 256.0));
        }
        auto const c = fit_cubic(x, y).value();
        for (int k = 0; k < 4; ++k) {
            out.low[k] = static_cast<float>(c[static_cast<std::size_t>(k)]);
        }
        return out;
    }();
    return cubics;
}

SrgbOctaves16 const& srgb_octaves16()
{
    static SrgbOctaves16 const cubics = [] {
        SrgbOctaves16 out{};
        fill_octaves(out.c);
        return out;
    }();
    return cubics;
}

}  // namespace korvello::metadata::colour
