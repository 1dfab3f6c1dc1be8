// JPEG XL through libjxl: the first frame decoded upright, its Exif and XMP boxes read for the
// report; the copy is a bare codestream (no boxes at all), lossless when the source kept its
// own colour profile (libjxl's lossless mode requires it), lossy at distance 1 otherwise.
#include "metadata/codec/formats.h"

#include "support/fd.h"

#include <jxl/decode.h>
#include <jxl/encode.h>

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

namespace korvello::metadata::codec {
namespace {

using support::Deleter;
using DecoderPtr = std::unique_ptr<JxlDecoder, Deleter<&JxlDecoderDestroy>>;
using EncoderPtr = std::unique_ptr<JxlEncoder, Deleter<&JxlEncoderDestroy>>;

// A visually lossless re-encode of a lossy source (libjxl's own default).
constexpr float LOSSY_DISTANCE = 1.0F;
// Lossless at libjxl's default effort takes seconds a megapixel; effort 3 keeps it near the
// other writers' speed at a few percent more size.
constexpr int LOSSLESS_EFFORT = 3;
// Exif and XMP boxes are read for the report only; a larger one is counted unread.
constexpr std::size_t MAX_BOX = std::size_t{16} << 20;

DecoderPtr decoder_for(ByteView data, int events)
{
    DecoderPtr dec{JxlDecoderCreate(nullptr)};
    if (!dec) {
        throw std::bad_alloc();
    }
    if (JxlDecoderSubscribeEvents(dec.get(), events) != JXL_DEC_SUCCESS ||
        JxlDecoderSetInput(dec.get(), data.data(), data.size()) != JXL_DEC_SUCCESS) {
        throw Unreadable("jxl decoder setup");
    }
    JxlDecoderCloseInput(dec.get());
    return dec;
}

Mode mode_for(JxlBasicInfo const& info)
{
    bool const wide = info.bits_per_sample > 8;
    bool const alpha = info.alpha_bits > 0;
    if (info.num_color_channels == 1) {
        return alpha ? (wide ? Mode::LA16 : Mode::LA) : (wide ? Mode::I16 : Mode::L);
    }
    return alpha ? (wide ? Mode::RGBA16 : Mode::RGBA) : (wide ? Mode::RGB16 : Mode::RGB);
}

std::uint32_t channels(Mode mode)
{
    switch (mode) {
    case Mode::L:
    case Mode::I16:
        return 1;
    case Mode::LA:
    case Mode::LA16:
        return 2;
    case Mode::RGB:
    case Mode::RGB16:
        return 3;
    case Mode::RGBA:
    case Mode::RGBA16:
        return 4;
    default:
        return 0;
    }
}

bool is_wide(Mode mode)
{
    return mode == Mode::I16 || mode == Mode::LA16 || mode == Mode::RGB16 || mode == Mode::RGBA16;
}

bool is_srgb(JxlColorEncoding const& c)
{
    return c.color_space != JXL_COLOR_SPACE_XYB && c.color_space != JXL_COLOR_SPACE_UNKNOWN &&
           c.white_point == JXL_WHITE_POINT_D65 &&
           c.transfer_function == JXL_TRANSFER_FUNCTION_SRGB &&
           (c.color_space == JXL_COLOR_SPACE_GRAY || c.primaries == JXL_PRIMARIES_SRGB);
}

// The colour of the decoded pixels: sRGB where libjxl may choose it (an XYB source),
// otherwise the source's own, handed on as a profile for the cleaner to convert from.
void read_colour(JxlDecoder* dec, JxlBasicInfo const& info, Items& items)
{
    if (!info.uses_original_profile) {
        JxlColorEncoding srgb;
        JxlColorEncodingSetToSRGB(&srgb, info.num_color_channels == 1);
        JxlDecoderSetPreferredColorProfile(dec, &srgb);
    }
    JxlColorEncoding encoded;
    if (JxlDecoderGetColorAsEncodedProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &encoded) ==
            JXL_DEC_SUCCESS &&
        is_srgb(encoded)) {
        return;
    }
    std::size_t size = 0;
    if (JxlDecoderGetICCProfileSize(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) !=
            JXL_DEC_SUCCESS ||
        size == 0) {
        return;
    }
    items.icc.resize(size);
    if (JxlDecoderGetColorAsICCProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                       items.icc.data(), size) != JXL_DEC_SUCCESS) {
        items.icc.clear();
    }
}

// A box's content, up to MAX_BOX bytes, into `into`; the decoder's next event.
JxlDecoderStatus read_box(JxlDecoder* dec, std::vector<std::uint8_t>& into)
{
    std::size_t used = 0;
    into.resize(4096);
    for (;;) {
        JxlDecoderSetBoxBuffer(dec, into.data() + used, into.size() - used);
        auto const status = JxlDecoderProcessInput(dec);
        used = into.size() - JxlDecoderReleaseBoxBuffer(dec);
        if (status != JXL_DEC_BOX_NEED_MORE_OUTPUT || into.size() >= MAX_BOX) {
            into.resize(used);  // what was read stands for the box; the rest is skipped
            return status == JXL_DEC_BOX_NEED_MORE_OUTPUT ? JxlDecoderProcessInput(dec) : status;
        }
        into.resize(into.size() * 2);
    }
}

// The Exif and XMP boxes (brob-compressed ones too), wherever the container puts them; a
// bare codestream has none. Damage ends the reading: the pixels' decoder judges it.
void read_boxes(ByteView data, Items& items)
{
    auto const dec = decoder_for(data, JXL_DEC_BOX);
    JxlDecoderSetDecompressBoxes(dec.get(), JXL_TRUE);
    std::vector<std::uint8_t> exif;
    auto status = JxlDecoderProcessInput(dec.get());
    while (status == JXL_DEC_BOX) {
        JxlBoxType type;
        if (JxlDecoderGetBoxType(dec.get(), type, JXL_TRUE) != JXL_DEC_SUCCESS) {
            break;
        }
        bool const is_exif = std::memcmp(type, "Exif", 4) == 0;
        status = is_exif || std::memcmp(type, "xml ", 4) == 0
                     ? read_box(dec.get(), is_exif ? exif : items.xmp)
                     : JxlDecoderProcessInput(dec.get());
    }
    // An Exif box starts with the offset of the TIFF header within the rest.
    if (exif.size() > 4) {
        std::uint32_t const skip = std::uint32_t{exif[0]} << 24 | std::uint32_t{exif[1]} << 16 |
                                   std::uint32_t{exif[2]} << 8 | exif[3];
        if (skip < exif.size() - 4) {
            items.exif.emplace(exif.begin() + 4 + skip, exif.end());
        }
    }
}

}  // namespace

bool is_jxl(ByteView data)
{
    auto const sig = JxlSignatureCheck(data.data(), data.size());
    return sig == JXL_SIG_CODESTREAM || sig == JXL_SIG_CONTAINER;
}

Decoded decode_jxl(ByteView data)
{
    Decoded out;
    out.format = "JXL";
    read_boxes(data, out.items);
    auto const dec =
        decoder_for(data, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE);
    auto& img = out.image;
    JxlBasicInfo info{};
    for (;;) {
        switch (JxlDecoderProcessInput(dec.get())) {
        case JXL_DEC_BASIC_INFO:
            if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS) {
                throw Unreadable("jxl basic info");
            }
            check_pixel_count(info.xsize, info.ysize);
            img.width = info.xsize;
            img.height = info.ysize;
            img.mode = mode_for(info);
            out.hints.lossless = info.uses_original_profile != 0;
            out.items.frames = info.have_animation ? 2 : 1;  // more than one; not counted
            break;
        case JXL_DEC_COLOR_ENCODING:
            read_colour(dec.get(), info, out.items);
            break;
        case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
            JxlPixelFormat const format{channels(img.mode),
                                        is_wide(img.mode) ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8,
                                        JXL_NATIVE_ENDIAN, 0};
            std::size_t size = 0;
            if (JxlDecoderImageOutBufferSize(dec.get(), &format, &size) != JXL_DEC_SUCCESS ||
                size != std::size_t{img.width} * img.height * bytes_per_pixel(img.mode)) {
                throw Unreadable("jxl pixel buffer");
            }
            resize_large(img.pixels, size);
            if (JxlDecoderSetImageOutBuffer(dec.get(), &format, img.pixels.data(), size) !=
                JXL_DEC_SUCCESS) {
                throw Unreadable("jxl pixel buffer");
            }
            break;
        }
        case JXL_DEC_FULL_IMAGE:
            if (img.pixels.empty()) {
                throw Unreadable("jxl without pixels");
            }
            return out;  // the first frame is all the copy keeps
        case JXL_DEC_SUCCESS:
        case JXL_DEC_NEED_MORE_INPUT:
            throw Unreadable("jxl cut short");
        default:
            throw Unreadable("not a readable jxl");
        }
    }
}

Bytes encode_jxl(Image const& image, EncodeOptions const& options)
{
    auto const count = channels(image.mode);
    if (count == 0) {
        throw CannotHold("jxl writer takes grey and RGB pixels only");
    }
    bool const wide = is_wide(image.mode);
    bool const alpha = count == 2 || count == 4;
    bool const lossless = options.hints.lossless;
    EncoderPtr const enc{JxlEncoderCreate(nullptr)};
    if (!enc) {
        throw std::bad_alloc();
    }
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = image.width;
    info.ysize = image.height;
    info.bits_per_sample = wide ? 16 : 8;
    info.num_color_channels = alpha ? count - 1 : count;
    info.alpha_bits = alpha ? info.bits_per_sample : 0;
    info.num_extra_channels = alpha ? 1 : 0;
    info.uses_original_profile = lossless ? JXL_TRUE : JXL_FALSE;
    JxlColorEncoding srgb;
    JxlColorEncodingSetToSRGB(&srgb, info.num_color_channels == 1);
    if (JxlEncoderSetBasicInfo(enc.get(), &info) != JXL_ENC_SUCCESS ||
        JxlEncoderSetColorEncoding(enc.get(), &srgb) != JXL_ENC_SUCCESS) {
        throw CannotHold("jxl cannot hold this picture");
    }
    auto* settings = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
    if (!settings) {
        throw std::bad_alloc();
    }
    if (lossless) {
        JxlEncoderSetFrameLossless(settings, JXL_TRUE);
        JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, LOSSLESS_EFFORT);
    } else {
        JxlEncoderSetFrameDistance(settings, LOSSY_DISTANCE);
    }
    JxlPixelFormat const format{count, wide ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN,
                                0};
    if (JxlEncoderAddImageFrame(settings, &format, image.pixels.data(), image.pixels.size()) !=
        JXL_ENC_SUCCESS) {
        throw CannotHold("jxl cannot hold this picture");
    }
    JxlEncoderCloseInput(enc.get());
    Bytes out(64 * 1024);
    std::size_t used = 0;
    for (;;) {
        auto* next = out.data() + used;
        std::size_t avail = out.size() - used;
        auto const status = JxlEncoderProcessOutput(enc.get(), &next, &avail);
        used = static_cast<std::size_t>(next - out.data());
        if (status == JXL_ENC_SUCCESS) {
            out.resize(used);
            return out;
        }
        if (status != JXL_ENC_NEED_MORE_OUTPUT) {
            if (JxlEncoderGetError(enc.get()) == JXL_ENC_ERR_OOM) {
                throw std::bad_alloc();
            }
            throw std::runtime_error("jxl encode");
        }
        out.resize(out.size() * 2);
    }
}

namespace {

// The picture's sides from the codestream header, through libjxl, before any pixel.
void check_jxl_sizes(ByteView data)
{
    auto const dec = decoder_for(data, JXL_DEC_BASIC_INFO);
    if (JxlDecoderProcessInput(dec.get()) != JXL_DEC_BASIC_INFO) {
        return;  // no header to judge: the decoder refuses the file in its own words
    }
    JxlBasicInfo info{};
    if (JxlDecoderGetBasicInfo(dec.get(), &info) == JXL_DEC_SUCCESS) {
        check_announced_pixels(info.xsize, info.ysize);
    }
}

}  // namespace

Format const JXL_CODEC{"JXL", is_jxl, check_jxl_sizes, decode_jxl, encode_jxl};

}  // namespace korvello::metadata::codec
