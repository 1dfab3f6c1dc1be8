#include "metadata/colour.h"

#include "metadata/codec/bytes.h"
#include "metadata/colour/matrix_shaper.h"
#include "metadata/colour/planes.h"
#include "metadata/colour/srgb.h"
#include "metadata/colour/two_threads.h"
#include "support/fd.h"

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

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
struct PixelTypes {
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

std::optional<PixelTypes> pixel_types(Mode mode)
{
    if (mode == Mode::CMYK) {
        return PixelTypes{cmsSigCmykData, TYPE_CMYK_8, TYPE_RGB_8, Mode::RGB, false};
    }
    if (mode == Mode::CMYKA) {
        return PixelTypes{cmsSigCmykData, TYPE_CMYKA_8, TYPE_RGBA_8, Mode::RGBA, true};
    }
    if (mode == Mode::P) {  // a palette converts as its RGB entries
        return PixelTypes{cmsSigRgbData, TYPE_RGB_8, TYPE_RGB_8, mode, false};
    }
    for (auto const& m : SAME_MODES) {
        if (m.mode == mode) {
            auto const space = m.rgb ? cmsSigRgbData : cmsSigGrayData;
            return PixelTypes{space, m.type(), m.type(), m.mode, m.alpha};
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
bool keeps_white(cmsHTRANSFORM transform, PixelTypes const& types)
{
    std::uint8_t in[8];
    std::memset(in, types.space == cmsSigCmykData ? 0x00 : 0xFF, sizeof in);
    std::uint8_t out[16]{};
    cmsDoTransform(transform, in, out, 1);
    bool const wide = T_BYTES(types.out) == 2;
    double const top = wide ? 65535.0 : 255.0;
    for (std::size_t i = 0; i < T_CHANNELS(types.out); ++i) {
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
    PixelTypes types;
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
    auto const types = pixel_types(mode);
    if (!types) {
        return std::nullopt;
    }
    auto source = device_profile(icc, types->space);
    if (!source) {
        return std::nullopt;
    }
    auto const target = srgb_profile(types->space);
    if (!target) {
        return std::nullopt;
    }
    cmsUInt32Number flags = cmsFLAGS_BLACKPOINTCOMPENSATION;
    if (types->alpha) {
        flags |= cmsFLAGS_COPY_ALPHA;
    }
    // Perceptual: photographs keep their gradations where colours fall outside sRGB, and
    // matrix profiles, which have no perceptual table, fall back to relative colorimetric.
    TransformPtr transform{cmsCreateTransformTHR(context(), source.get(), types->in, target.get(),
                                                 types->out, INTENT_PERCEPTUAL, flags)};
    if (!transform || !keeps_white(transform.get(), *types)) {
        return std::nullopt;
    }
    return Plan{*types, std::move(source), std::move(transform)};
}

// LittleCMS transforms may be shared between threads.
void convert(cmsHTRANSFORM transform, std::uint8_t const* in, std::size_t in_bpp, std::uint8_t* out,
             std::size_t out_bpp, std::size_t count)
{
    in_two_halves(count, [&](std::size_t first, std::size_t n) {
        // cmsDoTransform counts pixels in 32 bits
        constexpr std::size_t STEP = std::size_t{1} << 30;
        for (std::size_t done = 0; done < n; done += STEP) {
            auto const m = std::min(STEP, n - done);
            cmsDoTransform(transform, in + (first + done) * in_bpp, out + (first + done) * out_bpp,
                           static_cast<cmsUInt32Number>(m));
        }
    });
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
    auto const out_bpp = codec::bytes_per_pixel(p->types.out_mode);
    if (image.pixels.size() < count * in_bpp) {
        throw std::invalid_argument("image smaller than its size says");
    }
    // A colour key (L or RGB pixels, 8 or 16 bits) as a pixel of the image.
    bool const wide = T_BYTES(p->types.in) == 2;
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
        image.mode = p->types.out_mode;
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

}  // namespace korvello::metadata::colour
