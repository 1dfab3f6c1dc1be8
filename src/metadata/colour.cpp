#include "metadata/colour.h"

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

namespace korvello::metadata::colour {
namespace {

using codec::Mode;

template <auto Free> struct Deleter {
    template <class T> void operator()(T* p) const noexcept { Free(p); }
};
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
    if (icc.empty() || icc.size() > 0xFFFFFFFFu) {
        return nullptr;
    }
    return ProfilePtr{cmsOpenProfileFromMemTHR(context(), icc.data(),
                                               static_cast<cmsUInt32Number>(icc.size()))};
}

double srgb_to_linear(double v)
{
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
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

std::optional<Layout> layout_of(codec::Mode mode)
{
    if (mode == Mode::RGB || mode == Mode::P) {  // a palette converts as its RGB entries
        return Layout{cmsSigRgbData, TYPE_RGB_8, TYPE_RGB_8, mode, false};
    }
    if (mode == Mode::RGBA) {
        return Layout{cmsSigRgbData, TYPE_RGBA_8, TYPE_RGBA_8, mode, true};
    }
    if (mode == Mode::RGB16) {
        return Layout{cmsSigRgbData, TYPE_RGB_16, TYPE_RGB_16, mode, false};
    }
    if (mode == Mode::RGBA16) {
        return Layout{cmsSigRgbData, TYPE_RGBA_16, TYPE_RGBA_16, mode, true};
    }
    if (mode == Mode::L) {
        return Layout{cmsSigGrayData, TYPE_GRAY_8, TYPE_GRAY_8, mode, false};
    }
    if (mode == Mode::LA) {
        return Layout{cmsSigGrayData, TYPE_GRAYA_8, TYPE_GRAYA_8, mode, true};
    }
    if (mode == Mode::I16) {
        return Layout{cmsSigGrayData, TYPE_GRAY_16, TYPE_GRAY_16, mode, false};
    }
    if (mode == Mode::LA16) {
        return Layout{cmsSigGrayData, TYPE_GRAYA_16, TYPE_GRAYA_16, mode, true};
    }
    if (mode == Mode::CMYK) {
        return Layout{cmsSigCmykData, TYPE_CMYK_8, TYPE_RGB_8, Mode::RGB, false};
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

// The conversion `image` of `mode` needs, or nothing when it needs none or the profile
// cannot be trusted to give one.
std::optional<Plan> plan(ByteView icc, codec::Mode mode)
{
    auto const layout = layout_of(mode);
    if (!layout) {
        return std::nullopt;
    }
    auto source = open_profile(icc);
    if (!source || cmsGetColorSpace(source.get()) != layout->space) {
        return std::nullopt;
    }
    auto const kind = cmsGetDeviceClass(source.get());
    if (kind == cmsSigLinkClass || kind == cmsSigAbstractClass || kind == cmsSigNamedColorClass) {
        return std::nullopt;
    }
    if (describes_srgb(source.get())) {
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
    TransformPtr transform{cmsCreateTransformTHR(context(), source.get(), layout->in,
                                                 target.get(), layout->out, INTENT_PERCEPTUAL,
                                                 flags)};
    if (!transform || !keeps_white(transform.get(), *layout)) {
        return std::nullopt;
    }
    return Plan{*layout, std::move(source), std::move(transform)};
}

// Large images convert on two threads: LittleCMS transforms may be shared between them.
void convert(cmsHTRANSFORM transform, std::uint8_t const* in, std::size_t in_bpp,
             std::uint8_t* out, std::size_t out_bpp, std::size_t count)
{
    auto part = [&](std::size_t first, std::size_t n) {
        // cmsDoTransform counts pixels in 32 bits
        constexpr std::size_t STEP = std::size_t{1} << 30;
        for (std::size_t done = 0; done < n; done += STEP) {
            auto const m = std::min(STEP, n - done);
            cmsDoTransform(transform, in + (first + done) * in_bpp, out + (first + done) * out_bpp,
                           static_cast<cmsUInt32Number>(m));
        }
    };
    if (count < (std::size_t{1} << 20) || std::thread::hardware_concurrency() < 2) {
        part(0, count);
        return;
    }
    std::size_t const half = count / 2;
    std::thread helper{[&] { part(0, half); }};
    part(half, count - half);
    helper.join();
}

// Matrix/TRC profiles, those of nearly every camera and phone, as a lookup per channel and a
// 3 x 3 matrix: the arithmetic of LittleCMS's rendering of them (their perceptual intent is
// relative colorimetric, and their black is zero), at a fraction of its per-pixel cost.
struct MatrixShaper {
    std::array<float, 256> linear[3];  // source samples to linear light, per channel
    std::array<float, 9> matrix;       // linear source RGB to linear sRGB, row by row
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

std::optional<MatrixShaper> matrix_shaper(cmsHPROFILE profile)
{
    if (cmsGetColorSpace(profile) != cmsSigRgbData || !cmsIsMatrixShaper(profile)) {
        return std::nullopt;
    }
    auto const* r = static_cast<cmsCIEXYZ const*>(cmsReadTag(profile, cmsSigRedColorantTag));
    auto const* g = static_cast<cmsCIEXYZ const*>(cmsReadTag(profile, cmsSigGreenColorantTag));
    auto const* b = static_cast<cmsCIEXYZ const*>(cmsReadTag(profile, cmsSigBlueColorantTag));
    cmsTagSignature const trc[3]{cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    auto const to_srgb = inverse(columns(&SRGB_COLORANTS[0], &SRGB_COLORANTS[1],
                                         &SRGB_COLORANTS[2]));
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
            out.matrix[3 * row + col] = static_cast<float>(v);
        }
    }
    for (int c = 0; c < 3; ++c) {
        auto const* curve = static_cast<cmsToneCurve const*>(cmsReadTag(profile, trc[c]));
        if (!curve) {
            return std::nullopt;
        }
        for (int i = 0; i < 256; ++i) {
            out.linear[c][i] = cmsEvalToneCurveFloat(curve, static_cast<cmsFloat32Number>(i / 255.0));
        }
    }
    for (auto const v : out.matrix) {
        if (!std::isfinite(v)) {
            return std::nullopt;
        }
    }
    for (auto const& table : out.linear) {
        for (auto const v : table) {
            if (!std::isfinite(v)) {
                return std::nullopt;
            }
        }
    }
    return out;
}

// Linear light in 1/16383 steps to 8-bit sRGB: within a quarter of an 8-bit step of the exact
// curve even near black, where it is steepest, and small enough to stay in the L1 cache.
constexpr int ENCODE_STEPS = 16383;

std::vector<std::uint8_t> const& srgb_encode_table()
{
    static std::vector<std::uint8_t> const table = [] {
        std::vector<std::uint8_t> t(ENCODE_STEPS + 1);
        for (int i = 0; i <= ENCODE_STEPS; ++i) {
            double const v = static_cast<double>(i) / ENCODE_STEPS;
            double const e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
            t[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(std::lround(e * 255));
        }
        return t;
    }();
    return table;
}

void convert_matrix_shaper(MatrixShaper const& ms, std::uint8_t* pixels, std::size_t bpp,
                           std::size_t count)
{
    auto const* encode = srgb_encode_table().data();
    auto part = [&](std::size_t first, std::size_t n) {
        // Locals, not members: stores through the byte pointer would make the compiler
        // reload anything reached through a reference after every sample.
        auto const [m0, m1, m2, m3, m4, m5, m6, m7, m8] = ms.matrix;
        float const* const lr = ms.linear[0].data();
        float const* const lg = ms.linear[1].data();
        float const* const lb = ms.linear[2].data();
        auto index = [](float v) {
            return static_cast<int>(std::clamp(v, 0.0f, 1.0f) * ENCODE_STEPS + 0.5f);
        };
        auto* p = pixels + first * bpp;
        for (std::size_t i = 0; i < n; ++i, p += bpp) {
            float const r = lr[p[0]];
            float const g = lg[p[1]];
            float const b = lb[p[2]];
            int const x = index(m0 * r + m1 * g + m2 * b);
            int const y = index(m3 * r + m4 * g + m5 * b);
            int const z = index(m6 * r + m7 * g + m8 * b);
            p[0] = encode[x];
            p[1] = encode[y];
            p[2] = encode[z];
        }
    };
    if (count < (std::size_t{1} << 20) || std::thread::hardware_concurrency() < 2) {
        part(0, count);
        return;
    }
    std::size_t const half = count / 2;
    std::thread helper{[&] { part(0, half); }};
    part(half, count - half);
    helper.join();
}

}  // namespace

bool is_srgb(ByteView icc)
{
    auto const profile = open_profile(icc);
    return profile && describes_srgb(profile.get());
}

bool needs_conversion(ByteView icc, codec::Mode mode) { return plan(icc, mode).has_value(); }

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
        auto& key = *image.transparent_key;
        bool const wide = T_BYTES(p->layout.in) == 2;
        std::uint8_t sample[6]{};
        for (std::size_t i = 0; i < 3; ++i) {
            if (wide) {
                std::memcpy(sample + 2 * i, &key[i], 2);
            } else {
                sample[i] = static_cast<std::uint8_t>(key[i]);
            }
        }
        if (fast) {
            convert_matrix_shaper(*fast, sample, 3, 1);  // exactly as the pixels went
        } else {
            cmsDoTransform(transform, sample, sample, 1);
        }
        for (std::size_t i = 0; i < 3; ++i) {
            if (wide) {
                std::memcpy(&key[i], sample + 2 * i, 2);
            } else {
                key[i] = sample[i];
            }
        }
    }
    return true;
}

}  // namespace korvello::metadata::colour
