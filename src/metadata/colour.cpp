#include "metadata/colour.h"

#include "metadata/codec/bytes.h"
#include "support/fd.h"
#include "support/stop.h"

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace korvello::metadata::colour {
namespace {

using codec::Mode;

using support::Deleter;
using ProfilePtr = std::unique_ptr<void, Deleter<cmsCloseProfile>>;
using TransformPtr = std::unique_ptr<void, Deleter<cmsDeleteTransform>>;
using CurvePtr = std::unique_ptr<cmsToneCurve, Deleter<cmsFreeToneCurve>>;

void silent(cmsContext, cmsUInt32Number, char const*) {}

// One context for the process, so that LittleCMS never prints what it finds wrong in a
// profile: a damaged profile is the file's business, not the user's terminal's.
cmsContext context()
{
    static cmsContext const ctx = [] {
        cmsContext const c = cmsCreateContext(nullptr, nullptr);
        cmsSetLogErrorHandlerTHR(c, silent);
        return c;
    }();
    return ctx;
}

ProfilePtr open_profile(ByteView icc)
{
    if (icc.size() < 4 || icc.size() > 0xFFFFFFFFu) {
        return nullptr;
    }
    // A profile longer than its bytes was cut short (a JPEG segment lost, a chunk truncated).
    // LittleCMS opens what is left, with whatever tags survived; viewers show such a file
    // as if it had no profile, and so does the copy.
    if (Reader{icc}.be(0, 4) > icc.size()) {
        return nullptr;
    }
    return ProfilePtr{
        cmsOpenProfileFromMemTHR(context(), icc.data(), static_cast<cmsUInt32Number>(icc.size()))};
}

double srgb_to_linear(double v)
{
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double srgb_encoded(double v)
{
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

// Within half a step of an 8-bit sample: a curve this close gives the same pixels.
constexpr double CURVE_TOLERANCE = 0.002;
// Rounding of the s15Fixed16 colorants of the published sRGB profiles, with margin.
constexpr double COLORANT_TOLERANCE = 0.003;

bool is_srgb_curve(void const* tag)
{
    auto const* curve = static_cast<cmsToneCurve const*>(tag);
    if (!curve) {
        return false;
    }
    for (int i = 0; i <= 64; ++i) {
        double const x = i / 64.0;
        double const y = cmsEvalToneCurveFloat(curve, static_cast<cmsFloat32Number>(x));
        if (!(std::abs(y - srgb_to_linear(x)) <= CURVE_TOLERANCE)) {
            return false;
        }
    }
    return true;
}

// sRGB's primaries adapted to the D50 connection space, as every sRGB profile stores them.
constexpr cmsCIEXYZ SRGB_COLORANTS[3]{
    {0.4360747, 0.2225045, 0.0139322},
    {0.3850649, 0.7168786, 0.0971045},
    {0.1430804, 0.0606169, 0.7141733},
};

bool is_srgb_colorant(void const* tag, cmsCIEXYZ const& want)
{
    auto const* xyz = static_cast<cmsCIEXYZ const*>(tag);
    return xyz && std::abs(xyz->X - want.X) <= COLORANT_TOLERANCE &&
           std::abs(xyz->Y - want.Y) <= COLORANT_TOLERANCE &&
           std::abs(xyz->Z - want.Z) <= COLORANT_TOLERANCE;
}

bool describes_srgb(cmsHPROFILE profile)
{
    auto const space = cmsGetColorSpace(profile);
    if (space == cmsSigGrayData) {
        return is_srgb_curve(cmsReadTag(profile, cmsSigGrayTRCTag));
    }
    if (space != cmsSigRgbData) {
        return false;
    }
    return is_srgb_colorant(cmsReadTag(profile, cmsSigRedColorantTag), SRGB_COLORANTS[0]) &&
           is_srgb_colorant(cmsReadTag(profile, cmsSigGreenColorantTag), SRGB_COLORANTS[1]) &&
           is_srgb_colorant(cmsReadTag(profile, cmsSigBlueColorantTag), SRGB_COLORANTS[2]) &&
           is_srgb_curve(cmsReadTag(profile, cmsSigRedTRCTag)) &&
           is_srgb_curve(cmsReadTag(profile, cmsSigGreenTRCTag)) &&
           is_srgb_curve(cmsReadTag(profile, cmsSigBlueTRCTag));
}

// How the pixels of one mode look to LittleCMS, and what they become.
struct Layout {
    cmsColorSpaceSignature space;  // the profile's colour space this mode can hold
    cmsUInt32Number in, out;
    codec::Mode out_mode;
    bool alpha;
};

// The modes that stay what they are, as LittleCMS pixel types: 8 or 16 bits, alpha or not.
struct SameMode {
    Mode mode;
    bool rgb, alpha;
    int bytes;

    constexpr cmsUInt32Number type() const
    {
        return COLORSPACE_SH(rgb ? PT_RGB : PT_GRAY) | CHANNELS_SH(rgb ? 3 : 1) |
               EXTRA_SH(alpha ? 1 : 0) | BYTES_SH(bytes);
    }
};
constexpr SameMode SAME_MODES[]{
    // clang-format off
    {Mode::RGB, true, false, 1},    {Mode::RGBA, true, true, 1},  {Mode::RGB16, true, false, 2},
    {Mode::RGBA16, true, true, 2},  {Mode::L, false, false, 1},   {Mode::LA, false, true, 1},
    {Mode::I16, false, false, 2},   {Mode::LA16, false, true, 2},
    // clang-format on
};

std::optional<Layout> layout_of(Mode mode)
{
    if (mode == Mode::CMYK) {
        return Layout{cmsSigCmykData, TYPE_CMYK_8, TYPE_RGB_8, Mode::RGB, false};
    }
    if (mode == Mode::CMYKA) {
        return Layout{cmsSigCmykData, TYPE_CMYKA_8, TYPE_RGBA_8, Mode::RGBA, true};
    }
    if (mode == Mode::P) {  // a palette converts as its RGB entries
        return Layout{cmsSigRgbData, TYPE_RGB_8, TYPE_RGB_8, mode, false};
    }
    for (auto const& m : SAME_MODES) {
        if (m.mode == mode) {
            auto const space = m.rgb ? cmsSigRgbData : cmsSigGrayData;
            return Layout{space, m.type(), m.type(), m.mode, m.alpha};
        }
    }
    return std::nullopt;  // "1": two levels have no colour to keep
}

ProfilePtr srgb_profile(cmsColorSpaceSignature space)
{
    if (space != cmsSigGrayData) {
        return ProfilePtr{cmsCreate_sRGBProfileTHR(context())};
    }
    cmsFloat64Number const params[5]{2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    CurvePtr const curve{cmsBuildParametricToneCurve(context(), 4, params)};
    return ProfilePtr{curve ? cmsCreateGrayProfileTHR(context(), cmsD50_xyY(), curve.get())
                            : nullptr};
}

// A transform that maps its profile's white (or blank paper) far from white is reading a
// damaged profile: such a file is better shown as it is than in invented colours.
bool keeps_white(cmsHTRANSFORM transform, Layout const& layout)
{
    std::uint8_t in[8];
    std::memset(in, layout.space == cmsSigCmykData ? 0x00 : 0xFF, sizeof in);
    std::uint8_t out[16]{};
    cmsDoTransform(transform, in, out, 1);
    bool const wide = T_BYTES(layout.out) == 2;
    double const top = wide ? 65535.0 : 255.0;
    for (std::size_t i = 0; i < T_CHANNELS(layout.out); ++i) {
        std::uint16_t v = out[i];
        if (wide) {
            std::memcpy(&v, out + 2 * i, 2);
        }
        if (v < 0.9 * top) {
            return false;
        }
    }
    return true;
}

struct Plan {
    Layout layout;
    ProfilePtr source;
    TransformPtr transform;
};

// The profile of pixels in `space` that may need converting: readable, of that space, of a
// class that describes a device, and not sRGB already.
ProfilePtr device_profile(ByteView icc, cmsColorSpaceSignature space)
{
    auto source = open_profile(icc);
    if (!source || cmsGetColorSpace(source.get()) != space) {
        return nullptr;
    }
    auto const kind = cmsGetDeviceClass(source.get());
    if (kind == cmsSigLinkClass || kind == cmsSigAbstractClass || kind == cmsSigNamedColorClass ||
        describes_srgb(source.get())) {
        return nullptr;
    }
    return source;
}

// The conversion `image` of `mode` needs, or nothing when it needs none or the profile
// cannot be trusted to give one.
std::optional<Plan> plan(ByteView icc, codec::Mode mode)
{
    auto const layout = layout_of(mode);
    if (!layout) {
        return std::nullopt;
    }
    auto source = device_profile(icc, layout->space);
    if (!source) {
        return std::nullopt;
    }
    auto const target = srgb_profile(layout->space);
    if (!target) {
        return std::nullopt;
    }
    cmsUInt32Number flags = cmsFLAGS_BLACKPOINTCOMPENSATION;
    if (layout->alpha) {
        flags |= cmsFLAGS_COPY_ALPHA;
    }
    // Perceptual: photographs keep their gradations where colours fall outside sRGB, and
    // matrix profiles, which have no perceptual table, fall back to relative colorimetric.
    TransformPtr transform{cmsCreateTransformTHR(context(), source.get(), layout->in, target.get(),
                                                 layout->out, INTENT_PERCEPTUAL, flags)};
    if (!transform || !keeps_white(transform.get(), *layout)) {
        return std::nullopt;
    }
    return Plan{*layout, std::move(source), std::move(transform)};
}

// Large images convert on two threads: LittleCMS transforms may be shared between them.
void convert(cmsHTRANSFORM transform, std::uint8_t const* in, std::size_t in_bpp, std::uint8_t* out,
             std::size_t out_bpp, std::size_t count)
{
    auto part = [&](std::size_t first, std::size_t n) {
        // A million pixels at a time, a few milliseconds, between looks at the stop request:
        // a helper thread may not throw, so each part leaves early and the caller throws.
        constexpr std::size_t STEP = std::size_t{1} << 20;
        for (std::size_t done = 0; done < n && !support::should_stop(); done += STEP) {
            auto const m = std::min(STEP, n - done);
            cmsDoTransform(transform, in + (first + done) * in_bpp, out + (first + done) * out_bpp,
                           static_cast<cmsUInt32Number>(m));
        }
    };
    if (count < (std::size_t{1} << 20) || std::thread::hardware_concurrency() < 2) {
        part(0, count);
        support::check_stop();
        return;
    }
    std::size_t const half = count / 2;
    std::thread helper{[&] { part(0, half); }};
    part(half, count - half);
    helper.join();
    support::check_stop();
}

// Matrix/TRC profiles, those of nearly every camera and phone, as a lookup per channel and a
// 3 x 3 matrix: the arithmetic of LittleCMS's rendering of them (their perceptual intent is
// relative colorimetric, and their black is zero), at a fraction of its per-pixel cost.
// Linear light in 1/16383 steps to 8-bit sRGB: within a quarter of an 8-bit step of the exact
// curve even near black, where it is steepest, and small enough to stay in the L1 cache.
constexpr int ENCODE_STEPS = 16383;

struct MatrixShaper {
    std::array<float, 256> linear[3];  // source samples to linear light, per channel
    // Linear source RGB to linear sRGB, row by row, in ENCODE_STEPS units.
    std::array<float, 9> matrix;
};

using Mat3 = std::array<double, 9>;

Mat3 columns(cmsCIEXYZ const* r, cmsCIEXYZ const* g, cmsCIEXYZ const* b)
{
    return {r->X, g->X, b->X, r->Y, g->Y, b->Y, r->Z, g->Z, b->Z};
}

std::optional<Mat3> inverse(Mat3 const& m)
{
    double const det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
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

// Nothing when LittleCMS would not render the profile as its matrix: a perceptual table
// takes precedence, and a black above zero is moved by black-point compensation.
std::optional<MatrixShaper> matrix_shaper(cmsHPROFILE profile)
{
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
        for (int i = 0; i < 256; ++i) {
            out.linear[c][i] =
                cmsEvalToneCurveFloat(curve, static_cast<cmsFloat32Number>(i / 255.0));
        }
        if (out.linear[c][0] != 0) {
            return std::nullopt;
        }
    }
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
            if (!(std::abs(v) <= MAX_LINEAR)) {
                return std::nullopt;
            }
        }
    }
    return out;
}

// ENCODE_STEPS + 1 entries, and three more so that a four-byte load at any entry stays inside.
std::vector<std::uint8_t> const& srgb_encode_table()
{
    static std::vector<std::uint8_t> const table = [] {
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

void convert_matrix_shaper(MatrixShaper const& ms, std::uint8_t* pixels, std::size_t bpp,
                           std::size_t count)
{
    auto part = [&](std::size_t first, std::size_t n) {
        // A local copy: stores through the byte pointer would make the compiler reload
        // anything reached through a reference after every sample.
        ShaperPixel const shade{ms};
        auto* p = pixels + first * bpp;
        for (std::size_t i = 0; i < n; ++i, p += bpp) {
            auto const out = shade(p[0], p[1], p[2]);
            p[0] = out[0];
            p[1] = out[1];
            p[2] = out[2];
        }
    };
    if (count < (std::size_t{1} << 20) || std::thread::hardware_concurrency() < 2) {
        part(0, count);
        support::check_stop();
        return;
    }
    std::size_t const half = count / 2;
    std::thread helper{[&] { part(0, half); }};
    part(half, count - half);
    helper.join();
    support::check_stop();
}

// ---- The same conversion on a JPEG's YCbCr planes ----
//
// Each luma sample becomes RGB with its block's chroma, exactly as libjpeg's decoder computes
// it without smoothing, goes through the matrix, and comes back as libjpeg's encoder would
// take it: luma per sample, chroma as the mean over its block. One pass over planes that
// are decoded anyway costs a small part of what decoding to RGB and encoding from it would.

// libjpeg's YCbCr to RGB chroma terms (jdcolor.c), in 16-bit fixed point.
constexpr int FIX_CR_R = 91881, FIX_CB_B = 116130, FIX_CB_G = 22554, FIX_CR_G = 46802;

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

// RGB to YCbCr, as libjpeg's encoder weighs it.
constexpr float KY[3]{0.299f, 0.587f, 0.114f};
constexpr float KCB[3]{-0.168736f, -0.331264f, 0.5f};
constexpr float KCR[3]{0.5f, -0.418688f, -0.081312f};

void convert_luma_row(ShaperPixel const& shade, LumaRow const& row, std::size_t first,
                      std::size_t n)
{
    auto const block = static_cast<std::size_t>(row.block);
    for (std::size_t i = first; i < n; ++i) {
        int const y = row.y[i];
        std::size_t const c = i / block;
        auto const rgb =
            shade(std::clamp(y + row.off_r[c], 0, 255), std::clamp(y + row.off_g[c], 0, 255),
                  std::clamp(y + row.off_b[c], 0, 255));
        float const r = rgb[0], g = rgb[1], b = rgb[2];
        row.y[i] = static_cast<std::uint8_t>(KY[0] * r + KY[1] * g + KY[2] * b + 0.5f);
        float const cb = KCB[0] * r + KCB[1] * g + KCB[2] * b;
        float const cr = KCR[0] * r + KCR[1] * g + KCR[2] * b;
        row.cb[i] = row.first ? cb : row.cb[i] + cb;
        row.cr[i] = row.first ? cr : row.cr[i] + cr;
    }
}

// The tone curves as piecewise cubics, for SIMD code without table lookups (gathers cost
// dozens of cycles on many processors): eight segments, each chosen by an in-register
// permute. Source samples run in 8 segments of 32 codes; sRGB's encoding in the octaves from
// 2^-8 to 1, plus one cubic below 2^-8.
struct Cubics {
    alignas(32) float c[4][8];  // c[k][segment]: c0 + t (c1 + t (c2 + t c3))
};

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

// sRGB's encoding to 0..255 (unrounded): octave 2^e (e = -8..-1) as a cubic in its mantissa
// 1..2, at segment (127 + e) % 8, the low bits of its float exponent; below 2^-8 a cubic in
// 256 v. Within a hundredth of an 8-bit step everywhere.
struct SrgbCubics {
    Cubics octaves;
    float low[4];
};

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

SrgbCubics const& srgb_cubics()
{
    static SrgbCubics const cubics = [] {
        SrgbCubics out{};
        for (int e = -8; e <= -1; ++e) {
            auto const c = octave_cubic(e);
            for (int k = 0; k < 4; ++k) {
                out.octaves.c[k][(127 + e) % 8] =
                    static_cast<float>(c[static_cast<std::size_t>(k)]);
            }
        }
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

// The same for sixteen-wide registers: the sixteen octaves from 2^-16 to 1, at segment
// (127 + e) % 16, leave no separate cubic for the darkest values. Those stop at 2^-16, which
// sRGB shows as 0.05 of an 8-bit step.
struct SrgbOctaves16 {
    alignas(64) float c[4][16];
};

SrgbOctaves16 const& srgb_octaves16()
{
    static SrgbOctaves16 const cubics = [] {
        SrgbOctaves16 out{};
        for (int e = -16; e <= -1; ++e) {
            auto const c = octave_cubic(e);
            for (int k = 0; k < 4; ++k) {
                out.c[k][(127 + e) % 16] = static_cast<float>(c[static_cast<std::size_t>(k)]);
            }
        }
        return out;
    }();
    return cubics;
}

thread_local Kernels widest_allowed = Kernels::Avx512;

#if defined(__x86_64__)
// Eight samples at a time; the rest goes sample by sample. Every helper carries the target
// itself: a lambda would not inherit it.
#define KORVELLO_AVX2 __attribute__((target("avx2,fma")))

KORVELLO_AVX2 inline __m256 coefficient(Cubics const& c, int k, __m256i segment)
{
    return _mm256_permutevar8x32_ps(_mm256_load_ps(c.c[k]), segment);
}

KORVELLO_AVX2 inline __m256 cubic(Cubics const& c, __m256i segment, __m256 t)
{
    __m256 v = _mm256_fmadd_ps(coefficient(c, 3, segment), t, coefficient(c, 2, segment));
    v = _mm256_fmadd_ps(v, t, coefficient(c, 1, segment));
    return _mm256_fmadd_ps(v, t, coefficient(c, 0, segment));
}

// The chroma terms of 8 luma samples from those of their chroma samples, spread by `spread`.
KORVELLO_AVX2 inline __m256i terms(std::int32_t const* off, __m256i spread)
{
    return _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(off)),
                                       spread);
}

KORVELLO_AVX2 inline __m256 linear_of(__m256i y, __m256i off, Cubics const& curve)
{
    __m256i const v = _mm256_add_epi32(y, off);
    __m256i const code =
        _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(255));
    __m256 const t = _mm256_cvtepi32_ps(_mm256_and_si256(code, _mm256_set1_epi32(31)));
    return cubic(curve, _mm256_srli_epi32(code, 5), t);
}

// Linear light (1 is white) to sRGB in 0..255.
KORVELLO_AVX2 inline __m256 encoded(__m256 v, SrgbCubics const& srgb)
{
    v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(0.99999994f));
    __m256i const bits = _mm256_castps_si256(v);
    __m256 const mantissa = _mm256_castsi256_ps(_mm256_or_si256(
        _mm256_and_si256(bits, _mm256_set1_epi32(0x007FFFFF)), _mm256_set1_epi32(0x3F800000)));
    __m256 const high = cubic(srgb.octaves, _mm256_srli_epi32(bits, 23), mantissa);
    __m256 const u = _mm256_mul_ps(v, _mm256_set1_ps(256.0f));
    __m256 low = _mm256_fmadd_ps(_mm256_set1_ps(srgb.low[3]), u, _mm256_set1_ps(srgb.low[2]));
    low = _mm256_fmadd_ps(low, u, _mm256_set1_ps(srgb.low[1]));
    low = _mm256_fmadd_ps(low, u, _mm256_set1_ps(srgb.low[0]));
    return _mm256_blendv_ps(high, low, _mm256_cmp_ps(u, _mm256_set1_ps(1.0f), _CMP_LT_OQ));
}

KORVELLO_AVX2 inline __m256 weigh(float const* k, __m256 a, __m256 b, __m256 c)
{
    return _mm256_fmadd_ps(
        _mm256_set1_ps(k[2]), c,
        _mm256_fmadd_ps(_mm256_set1_ps(k[1]), b, _mm256_mul_ps(_mm256_set1_ps(k[0]), a)));
}

// K groups of eight samples from `i`, interleaved as the AVX-512 groups below are.
template <int K>
KORVELLO_AVX2 inline void convert_luma_groups8(float const* m, std::array<Cubics, 3> const& curves,
                                               SrgbCubics const& srgb, LumaRow const& row,
                                               __m256i spread, std::size_t i)
{
    auto const block = static_cast<std::size_t>(row.block);
    __m256 lr[K], lg[K], lb[K], r[K], g[K], b[K];
    for (int k = 0; k < K; ++k) {
        std::size_t const at = i + 8 * k, c = at / block;
        __m256i const y =
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(row.y + at)));
        lr[k] = linear_of(y, terms(row.off_r + c, spread), curves[0]);
        lg[k] = linear_of(y, terms(row.off_g + c, spread), curves[1]);
        lb[k] = linear_of(y, terms(row.off_b + c, spread), curves[2]);
    }
    for (int k = 0; k < K; ++k) {
        r[k] = encoded(weigh(m, lr[k], lg[k], lb[k]), srgb);
        g[k] = encoded(weigh(m + 3, lr[k], lg[k], lb[k]), srgb);
        b[k] = encoded(weigh(m + 6, lr[k], lg[k], lb[k]), srgb);
    }
    for (int k = 0; k < K; ++k) {
        std::size_t const at = i + 8 * k;
        __m256i const luma =
            _mm256_cvttps_epi32(_mm256_add_ps(weigh(KY, r[k], g[k], b[k]), _mm256_set1_ps(0.5f)));
        __m128i const words =
            _mm_packus_epi32(_mm256_castsi256_si128(luma), _mm256_extracti128_si256(luma, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(row.y + at), _mm_packus_epi16(words, words));
        __m256 cb = weigh(KCB, r[k], g[k], b[k]), cr = weigh(KCR, r[k], g[k], b[k]);
        if (!row.first) {
            cb = _mm256_add_ps(_mm256_loadu_ps(row.cb + at), cb);
            cr = _mm256_add_ps(_mm256_loadu_ps(row.cr + at), cr);
        }
        _mm256_storeu_ps(row.cb + at, cb);
        _mm256_storeu_ps(row.cr + at, cr);
    }
}

// Samples `first` to n, eight at a time; returns where it stopped.
KORVELLO_AVX2 std::size_t convert_luma_row_avx2(float const* m, std::array<Cubics, 3> const& curves,
                                                LumaRow const& row, std::size_t first,
                                                std::size_t n)
{
    auto const& srgb = srgb_cubics();
    auto const block = static_cast<std::size_t>(row.block);
    __m256i const spread = _mm256_srli_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                             block == 1   ? 0
                                             : block == 2 ? 1
                                                          : 2);  // block is 1, 2 or 4
    LumaRow const local = row;                                   // as in the AVX-512 loop
    std::size_t i = first;
    for (; i + 8 * 4 <= n; i += 8 * 4) {
        convert_luma_groups8<4>(m, curves, srgb, local, spread, i);
    }
    for (; i + 8 <= n; i += 8) {
        convert_luma_groups8<1>(m, curves, srgb, local, spread, i);
    }
    return i;
}
// The chroma terms of a row of chroma samples, as in the scalar loop of convert_planes.
KORVELLO_AVX2 std::size_t chroma_terms_avx2(std::uint8_t const* cb, std::uint8_t const* cr,
                                            std::int32_t* off_r, std::int32_t* off_g,
                                            std::int32_t* off_b, std::size_t n)
{
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256i const u = _mm256_sub_epi32(
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(cb + i))),
            _mm256_set1_epi32(128));
        __m256i const v = _mm256_sub_epi32(
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<__m128i const*>(cr + i))),
            _mm256_set1_epi32(128));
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
KORVELLO_AVX2 std::size_t chroma_means_avx2(float const* sums, float scale, std::uint8_t* out,
                                            std::size_t n)
{
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 const pairs =
            _mm256_hadd_ps(_mm256_loadu_ps(sums + 2 * i), _mm256_loadu_ps(sums + 2 * i + 8));
        __m256 const ordered =
            _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(pairs), 0b11011000));
        __m256 mean = _mm256_fmadd_ps(ordered, _mm256_set1_ps(scale), _mm256_set1_ps(128.5f));
        mean = _mm256_min_ps(_mm256_max_ps(mean, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
        __m256i const v = _mm256_cvttps_epi32(mean);
        __m128i const words =
            _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
    }
    return i;
}
#undef KORVELLO_AVX2

// The same sixteen at a time. The eight-segment tables fill both halves of a register, so a
// segment number picks the same coefficient whatever its fourth bit.
#define KORVELLO_AVX512 __attribute__((target("avx512f,avx512dq")))
// GCC 12's AVX-512 headers seed results with deliberately undefined registers, which its own
// warnings then report.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

KORVELLO_AVX512 inline __m512 coefficient16(Cubics const& c, int k, __m512i segment)
{
    return _mm512_permutexvar_ps(segment, _mm512_broadcast_f32x8(_mm256_load_ps(c.c[k])));
}

KORVELLO_AVX512 inline __m512 cubic16(Cubics const& c, __m512i segment, __m512 t)
{
    __m512 v = _mm512_fmadd_ps(coefficient16(c, 3, segment), t, coefficient16(c, 2, segment));
    v = _mm512_fmadd_ps(v, t, coefficient16(c, 1, segment));
    return _mm512_fmadd_ps(v, t, coefficient16(c, 0, segment));
}

KORVELLO_AVX512 inline __m512i terms16(std::int32_t const* off, __m512i spread)
{
    return _mm512_permutexvar_epi32(spread, _mm512_loadu_si512(off));
}

KORVELLO_AVX512 inline __m512 linear_of16(__m512i y, __m512i off, Cubics const& curve)
{
    __m512i const code = _mm512_min_epi32(
        _mm512_max_epi32(_mm512_add_epi32(y, off), _mm512_setzero_si512()), _mm512_set1_epi32(255));
    __m512 const t = _mm512_cvtepi32_ps(_mm512_and_si512(code, _mm512_set1_epi32(31)));
    return cubic16(curve, _mm512_srli_epi32(code, 5), t);
}

KORVELLO_AVX512 inline __m512 encoded16(__m512 v, SrgbOctaves16 const& srgb)
{
    v = _mm512_min_ps(_mm512_max_ps(v, _mm512_set1_ps(0x1p-16f)), _mm512_set1_ps(0.99999994f));
    __m512i const segment = _mm512_srli_epi32(_mm512_castps_si512(v), 23);
    __m512 const t = _mm512_getmant_ps(v, _MM_MANT_NORM_1_2, _MM_MANT_SIGN_src);
    __m512 r = _mm512_fmadd_ps(_mm512_permutexvar_ps(segment, _mm512_load_ps(srgb.c[3])), t,
                               _mm512_permutexvar_ps(segment, _mm512_load_ps(srgb.c[2])));
    r = _mm512_fmadd_ps(r, t, _mm512_permutexvar_ps(segment, _mm512_load_ps(srgb.c[1])));
    return _mm512_fmadd_ps(r, t, _mm512_permutexvar_ps(segment, _mm512_load_ps(srgb.c[0])));
}

KORVELLO_AVX512 inline __m512 weigh16(float const* k, __m512 a, __m512 b, __m512 c)
{
    return _mm512_fmadd_ps(
        _mm512_set1_ps(k[2]), c,
        _mm512_fmadd_ps(_mm512_set1_ps(k[1]), b, _mm512_mul_ps(_mm512_set1_ps(k[0]), a)));
}

// K groups of sixteen samples from `i`, each step over all groups before the next: one
// group's chain of dependent steps is far longer than its work, so the processor waits on it
// unless other groups' steps are there to fill the gaps.
template <int K> KORVELLO_AVX512 inline void
convert_luma_groups16(float const* m, std::array<Cubics, 3> const& curves,
                      SrgbOctaves16 const& srgb, LumaRow const& row, __m512i spread, std::size_t i)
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

KORVELLO_AVX512 std::size_t convert_luma_row_avx512(float const* m,
                                                    std::array<Cubics, 3> const& curves,
                                                    LumaRow const& row, std::size_t n)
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
#pragma GCC diagnostic pop
#undef KORVELLO_AVX512

Kernels kernels()
{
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

void convert_planes(MatrixShaper const& ms, codec::JpegPlanes const& planes)
{
    ShaperPixel const shade{ms};
#if defined(__x86_64__)
    std::optional<std::array<Cubics, 3>> curves;
    float unit[9];  // the matrix for linear light where 1 is white
    if (kernels() >= Kernels::Avx2 &&
        (planes.block[0] == 1 || planes.block[0] == 2 || planes.block[0] == 4)) {
        auto r = source_cubics(ms.linear[0]), g = source_cubics(ms.linear[1]),
             b = source_cubics(ms.linear[2]);
        if (r && g && b) {
            curves = {*r, *g, *b};
        }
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
    float const scale = 1.0f / static_cast<float>(bw * bh);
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
        for (std::size_t cx = termed; cx < chroma_width; ++cx) {
            int const u = cb_row[cx] - 128, v = cr_row[cx] - 128;
            std::int32_t const r = (FIX_CR_R * v + 32768) >> 16;
            std::int32_t const g = (-FIX_CB_G * u - FIX_CR_G * v + 32768) >> 16;
            std::int32_t const b = (FIX_CB_B * u + 32768) >> 16;
            off_r[cx] = r;
            off_g[cx] = g;
            off_b[cx] = b;
        }
        for (int j = 0; j < bh; ++j) {
            if (cy * bh + j >= planes.height) {
                break;
            }
            row.y = planes.data[0] + static_cast<std::size_t>(cy * bh + j) * planes.strides[0];
            row.first = j == 0;
            std::size_t done = 0;
#if defined(__x86_64__)
            if (curves) {
                if (kernels() == Kernels::Avx512) {
                    done = convert_luma_row_avx512(unit, *curves, row, width);
                }
                done = convert_luma_row_avx2(unit, *curves, row, done, width);
            }
#endif
            convert_luma_row(shade, row, done, width);
        }
        std::size_t averaged = 0;
#if defined(__x86_64__)
        if (curves && bw == 2) {
            averaged = chroma_means_avx2(cb.data(), scale, cb_row, chroma_width);
            chroma_means_avx2(cr.data(), scale, cr_row, chroma_width);
        }
#endif
        for (std::size_t cx = averaged; cx < chroma_width; ++cx) {
            float u = 0, v = 0;
            for (std::size_t k = cx * bw; k < (cx + 1) * bw; ++k) {
                u += cb[k];
                v += cr[k];
            }
            auto sample = [&](float sum) {
                float const mean = 128.0f + sum * scale + 0.5f;
                return static_cast<std::uint8_t>(std::clamp(mean, 0.0f, 255.0f));
            };
            cb_row[cx] = sample(u);
            cr_row[cx] = sample(v);
        }
    }
}

// Which pixels of `image` equal `key`, a pixel of its layout.
std::vector<bool> keyed(codec::Image const& image, std::uint8_t const* key)
{
    auto const bpp = codec::bytes_per_pixel(image.mode);
    std::size_t const count = std::size_t{image.width} * image.height;
    std::vector<bool> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = std::memcmp(image.pixels.data() + i * bpp, key, bpp) == 0;
    }
    return out;
}

// L, RGB and their 16-bit modes with an alpha channel, 0 where `transparent`, in place of
// their colour key.
void with_alpha(codec::Image& image, std::vector<bool> const& transparent)
{
    auto const wide = image.mode == Mode::I16 || image.mode == Mode::RGB16;
    auto const to = image.mode == Mode::L     ? Mode::LA
                    : image.mode == Mode::I16 ? Mode::LA16
                    : image.mode == Mode::RGB ? Mode::RGBA
                                              : Mode::RGBA16;
    auto const in_bpp = codec::bytes_per_pixel(image.mode);
    auto const out_bpp = codec::bytes_per_pixel(to);
    std::vector<std::uint8_t> out;
    codec::resize_large(out, transparent.size() * out_bpp);
    for (std::size_t i = 0; i < transparent.size(); ++i) {
        std::memcpy(&out[i * out_bpp], &image.pixels[i * in_bpp], in_bpp);
        std::memset(&out[i * out_bpp + in_bpp], transparent[i] ? 0 : 0xFF, wide ? 2 : 1);
    }
    image.pixels = std::move(out);
    image.mode = to;
    image.transparent_key.reset();
}

}  // namespace

bool is_srgb(ByteView icc)
{
    auto const profile = open_profile(icc);
    return profile && describes_srgb(profile.get());
}

bool needs_conversion(ByteView icc, codec::Mode mode) { return plan(icc, mode).has_value(); }

std::optional<codec::PlaneColour> plane_conversion(ByteView icc)
{
    // A matrix profile needs no LittleCMS transform, whose set-up costs a few milliseconds a
    // photo: LittleCMS would render it by this same matrix, and the white check, which tells
    // a damaged profile, goes through the matrix too.
    if (auto const source = device_profile(icc, cmsSigRgbData)) {
        if (auto ms = matrix_shaper(source.get())) {
            auto const white = ShaperPixel{*ms}(255, 255, 255);
            if (std::any_of(white.begin(), white.end(), [](int v) { return v < 0.9 * 255; })) {
                return codec::PlaneColour{};  // shown as it is, as LittleCMS's would be
            }
            return codec::PlaneColour{[ms = *ms](codec::JpegPlanes const& planes) {
                if (!planes.grey) {
                    convert_planes(ms, planes);
                }
            }};
        }
        if (plan(icc, Mode::RGB)) {
            return std::nullopt;  // a table-based profile: LittleCMS converts the pixels
        }
        return codec::PlaneColour{};  // one LittleCMS cannot trust either
    }
    if (auto const p = plan(icc, Mode::L)) {
        std::array<std::uint8_t, 256> grey;
        for (int i = 0; i < 256; ++i) {
            grey[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
        }
        cmsDoTransform(p->transform.get(), grey.data(), grey.data(), 256);
        return codec::PlaneColour{[grey](codec::JpegPlanes const& planes) {
            if (!planes.grey) {
                return;
            }
            for (int y = 0; y < planes.height; ++y) {
                auto* row = planes.data[0] + static_cast<std::size_t>(y) * planes.strides[0];
                for (int x = 0; x < planes.width; ++x) {
                    row[x] = grey[row[x]];
                }
            }
        }};
    }
    return codec::PlaneColour{};  // sRGB already, unreadable, or not a profile of these pixels
}

bool to_srgb(codec::Image& image, ByteView icc)
{
    auto const p = plan(icc, image.mode);
    if (!p) {
        return false;
    }
    auto const transform = p->transform.get();
    if (image.mode == Mode::P) {
        std::vector<std::uint8_t> entries;
        for (auto const& c : image.palette) {
            entries.insert(entries.end(), {c.r, c.g, c.b});
        }
        convert(transform, entries.data(), 3, entries.data(), 3, image.palette.size());
        for (std::size_t i = 0; i < image.palette.size(); ++i) {
            image.palette[i] = {entries[3 * i], entries[3 * i + 1], entries[3 * i + 2]};
        }
        return true;
    }
    std::size_t const count = std::size_t{image.width} * image.height;
    auto const in_bpp = codec::bytes_per_pixel(image.mode);
    auto const out_bpp = codec::bytes_per_pixel(p->layout.out_mode);
    if (image.pixels.size() < count * in_bpp) {
        throw std::invalid_argument("image smaller than its size says");
    }
    // A colour key (L or RGB pixels, 8 or 16 bits) as a pixel of the image.
    bool const wide = T_BYTES(p->layout.in) == 2;
    std::uint8_t key_pixel[6]{};
    std::vector<bool> transparent;
    if (image.transparent_key) {
        for (std::size_t i = 0; i < 3; ++i) {
            auto const v = (*image.transparent_key)[i];
            if (wide) {
                std::memcpy(key_pixel + 2 * i, &v, 2);
            } else {
                key_pixel[i] = static_cast<std::uint8_t>(v);
            }
        }
        transparent = keyed(image, key_pixel);
    }
    std::optional<MatrixShaper> fast;
    if (image.mode == Mode::RGB || image.mode == Mode::RGBA) {
        fast = matrix_shaper(p->source.get());
    }
    if (fast) {
        convert_matrix_shaper(*fast, image.pixels.data(), in_bpp, count);
    } else if (in_bpp == out_bpp) {
        convert(transform, image.pixels.data(), in_bpp, image.pixels.data(), out_bpp, count);
    } else {
        std::vector<std::uint8_t> out;
        codec::resize_large(out, count * out_bpp);
        convert(transform, image.pixels.data(), in_bpp, out.data(), out_bpp, count);
        image.pixels = std::move(out);
        image.mode = p->layout.out_mode;
    }
    if (image.transparent_key) {
        // The key names a colour of the pixels, so it moves with them.
        if (fast) {
            convert_matrix_shaper(*fast, key_pixel, 3, 1);  // exactly as the pixels went
        } else {
            cmsDoTransform(transform, key_pixel, key_pixel, 1);
        }
        auto& key = *image.transparent_key;
        for (std::size_t i = 0; i < 3; ++i) {
            if (wide) {
                std::memcpy(&key[i], key_pixel + 2 * i, 2);
            } else {
                key[i] = key_pixel[i];
            }
        }
        // Colours that sRGB cannot tell apart may meet the key's there: such pixels would
        // vanish, so the transparent ones are told by an alpha channel instead.
        bool const keyable = image.mode == Mode::L || image.mode == Mode::I16 ||
                             image.mode == Mode::RGB || image.mode == Mode::RGB16;
        if (keyable && keyed(image, key_pixel) != transparent) {
            with_alpha(image, transparent);
        }
    }
    return true;
}

KernelLimit::KernelLimit(Kernels widest) noexcept { widest_allowed = widest; }
KernelLimit::~KernelLimit() { widest_allowed = Kernels::Avx512; }

}  // namespace korvello::metadata::colour
