// WebP through libwebp: the demuxer finds the metadata chunks and every frame, which the
// muxer puts back in their rectangles with their timing; a lossless source is written lossless with
// exact pixels, a lossy one lossy at quality 90.
#include "metadata/codec/formats.h"

#include <cstring>
#include <memory>
#include <new>

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "metadata/codec/bytes.h"
#include "metadata/codec/exif.h"
#include "support/fd.h"
#include "support/stop.h"

namespace korvello::metadata::codec {
namespace {

using support::Deleter;

// libwebp's quality setting, on its 0 to 100 scale, used for every lossy encode.
constexpr int LOSSY_QUALITY = 90;

// Copies out the first chunk with this four-character tag, or returns an empty vector when there
// is none; the bytes are copied before the iterator is released because they point into the
// demuxed file.
std::vector<std::uint8_t> chunk(WebPDemuxer* demux, char const* fourcc)
{
    WebPChunkIterator it;
    if (!WebPDemuxGetChunk(demux, fourcc, 1, &it)) {
        return {};
    }
    std::vector<std::uint8_t> bytes(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
    return bytes;
}

// The first frame composed on the canvas, as the animation shows it before it moves.
void decode_first_frame(WebPData const& file, Image& img)
{
    // Canvas composition needs the canvas size already in img.width and img.height, since exactly
    // width × height × 4 bytes are copied from the decoder's canvas.
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) {
        throw Unreadable("webp animation options");
    }
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    std::unique_ptr<WebPAnimDecoder, Deleter<&WebPAnimDecoderDelete>> dec{
        WebPAnimDecoderNew(&file, &options)};
    // The canvas belongs to the decoder and dies with it at return, which is why it is copied into
    // img.pixels first.
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!dec || !WebPAnimDecoderGetNext(dec.get(), &canvas, &timestamp)) {
        throw Unreadable("webp first frame");
    }
    img.mode = Mode::RGBA;
    img.pixels.assign(canvas, canvas + std::size_t{img.width} * img.height * 4);
}

// img.width and img.height must already hold the picture's size; the buffer and stride are derived
// from them, e.g. 3×2 RGB gives 18 bytes with a stride of 9.
void decode_still(ByteView data, bool alpha, Image& img)
{
    img.mode = alpha ? Mode::RGBA : Mode::RGB;
    img.pixels.resize(std::size_t{img.width} * img.height * (alpha ? 4 : 3));
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) {
        throw Unreadable("webp decoder version");
    }
    // Straight into our pixels, which libwebp neither owns nor frees.
    config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = img.pixels.data();
    config.output.u.RGBA.stride = static_cast<int>(img.width * (alpha ? 4 : 3));
    config.output.u.RGBA.size = img.pixels.size();
    auto const status = WebPDecode(data.data(), data.size(), &config);
    // Running out of memory is reported as std::bad_alloc rather than as an unreadable file.
    if (status == VP8_STATUS_OUT_OF_MEMORY) {
        throw std::bad_alloc();
    }
    if (status != VP8_STATUS_OK) {
        throw Unreadable("webp pixels");
    }
}

// Every frame in its own rectangle, as the file holds it.
Animation read_animation(WebPDemuxer* demux, std::uint32_t width, std::uint32_t height)
{
    Animation animation;
    animation.width = width;
    animation.height = height;
    // A loop count of zero is passed through unchanged, the value WebP uses for an endless loop.
    animation.loops = WebPDemuxGetI(demux, WEBP_FF_LOOP_COUNT);
    animation.background = WebPDemuxGetI(demux, WEBP_FF_BACKGROUND_COLOR);
    WebPIterator it;
    if (!WebPDemuxGetFrame(demux, 1, &it)) {
        throw Unreadable("webp without a frame");
    }
    // Releases the frame iterator on every way out, including the throws inside the loop.
    std::unique_ptr<WebPIterator, Deleter<&WebPDemuxReleaseIterator>> const owned{&it};
    // A running pixel total across all frames, so many small frames are counted together and not
    // only one by one.
    std::uint64_t total = 0;
    do {
        Frame frame;
        frame.left = static_cast<std::uint32_t>(it.x_offset);
        frame.top = static_cast<std::uint32_t>(it.y_offset);
        // WebP durations are milliseconds, so each delay is duration/1000 seconds; a negative
        // duration becomes zero.
        frame.delay_num = static_cast<std::uint32_t>(std::max(it.duration, 0));
        frame.delay_den = 1000;
        // Only background disposal is kept as such; every other method becomes Keep.
        frame.disposal = it.dispose_method == WEBP_MUX_DISPOSE_BACKGROUND ? Disposal::Background
                                                                          : Disposal::Keep;
        frame.blend = it.blend_method == WEBP_MUX_BLEND;
        frame.image.width = static_cast<std::uint32_t>(it.width);
        frame.image.height = static_cast<std::uint32_t>(it.height);
        add_pixels(total, frame.image.width, frame.image.height);
        WebPBitstreamFeatures features;
        if (WebPGetFeatures(it.fragment.bytes, it.fragment.size, &features) != VP8_STATUS_OK) {
            throw Unreadable("webp frame header");
        }
        // libwebp reports format 2 for a lossless (VP8L) bitstream, 1 for lossy; each frame keeps
        // its own kind so re-encoding can match it.
        frame.lossless = features.format == 2;
        // The frame's alpha flag picks a 3- or 4-byte layout per frame, independent of the other
        // frames.
        decode_still({it.fragment.bytes, it.fragment.size}, it.has_alpha != 0, frame.image);
        animation.frames.push_back(std::move(frame));
    } while (WebPDemuxNextFrame(&it));
    return animation;
}

// libwebp's reason for a failed import or encode as our exception.
[[noreturn]] void throw_encode_error(WebPEncodingError error)
{
    // Memory failures become std::bad_alloc, limits of the format become CannotHold, and anything
    // else a plain runtime_error.
    switch (error) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BAD_WRITE:  // WebPMemoryWrite fails only when its buffer cannot grow
        throw std::bad_alloc();
    case VP8_ENC_ERROR_BAD_DIMENSION:
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
    case VP8_ENC_ERROR_PARTITION_OVERFLOW:
    case VP8_ENC_ERROR_FILE_TOO_BIG:
        throw CannotHold("webp cannot hold this picture");
    default:
        throw std::runtime_error("webp encode");
    }
}

}  // namespace

bool is_webp(ByteView data)
{
    // A RIFF header is 12 bytes: the "RIFF" tag, a 4-byte size, then "WEBP" at offset 8.
    return data.size() >= 12 && starts_with(data, "RIFF") &&
           std::memcmp(data.data() + 8, "WEBP", 4) == 0;
}

Decoded decode_webp(ByteView data)
{
    // The demuxer and the animation decoder read straight from the caller's bytes, so data must
    // outlive both.
    WebPData const file{data.data(), data.size()};
    std::unique_ptr<WebPDemuxer, Deleter<&WebPDemuxDelete>> const demux{WebPDemux(&file)};
    if (!demux) {
        throw Unreadable("not a readable webp");
    }
    Decoded out;
    out.format = "WEBP";
    auto& img = out.image;
    img.width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
    img.height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
    // The canvas size is checked before any pixels are allocated.
    check_pixel_count(img.width, img.height);

    auto& items = out.items;
    auto exif = chunk(demux.get(), "EXIF");
    // Orientation comes from the Exif when it parses; the raw Exif is kept even when it does not.
    if (!exif.empty()) {
        if (auto const summary = read_exif(exif)) {
            out.orientation = summary->orientation;
        }
        items.exif = std::move(exif);
    }
    items.icc = chunk(demux.get(), "ICCP");
    items.xmp = chunk(demux.get(), "XMP ");
    items.frames = WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT);

    // Only the first frame's bitstream features are read here, to decide lossless and alpha for
    // the whole picture.
    WebPIterator frame;
    if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) {
        throw Unreadable("webp without a frame");
    }
    WebPBitstreamFeatures features;
    bool const known =
        WebPGetFeatures(frame.fragment.bytes, frame.fragment.size, &features) == VP8_STATUS_OK;
    bool const alpha = frame.has_alpha != 0;
    // Released before the status check so that the throw below leaves nothing held.
    WebPDemuxReleaseIterator(&frame);
    if (!known) {
        throw Unreadable("webp frame header");
    }
    out.hints.lossless = features.format == 2;

    // An animation yields both the separate frames and, in img, the first frame as composed on the
    // canvas; a still image decodes the whole file directly into the canvas size.
    if (WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG) {
        out.animation = read_animation(demux.get(), img.width, img.height);
        decode_first_frame(file, img);
    } else {
        decode_still(data, alpha, img);
    }
    return out;
}

Bytes encode_webp(Image const& image, EncodeOptions const& options)
{
    bool const alpha = image.mode == Mode::RGBA;
    if (!alpha && image.mode != Mode::RGB) {
        throw CannotHold("webp holds RGB and RGBA only");
    }
    // Checked before the int casts below so that oversized sides are refused instead of wrapping.
    if (image.width > WEBP_MAX_DIMENSION || image.height > WEBP_MAX_DIMENSION) {
        throw CannotHold("webp cannot hold this size");
    }
    WebPConfig config;
    if (!WebPConfigInit(&config)) {
        throw std::runtime_error("webp config");
    }
    if (options.hints.lossless) {
        config.lossless = 1;
        config.exact = 1;  // keep the colour under fully transparent pixels
    } else {
        config.quality = LOSSY_QUALITY;
    }
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) {
        throw std::runtime_error("webp picture");
    }
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    // The lossless encoder takes ARGB input, the lossy one YUV, so the picture's storage follows
    // config.lossless.
    picture.use_argb = config.lossless;
    // Frees whatever the import allocates inside picture on every exit path, including the throws
    // below.
    std::unique_ptr<WebPPicture, Deleter<&WebPPictureFree>> const owned{&picture};
    int const stride = static_cast<int>(image.width * (alpha ? 4 : 3));
    if (!(alpha ? WebPPictureImportRGBA(&picture, image.pixels.data(), stride)
                : WebPPictureImportRGB(&picture, image.pixels.data(), stride))) {
        throw_encode_error(picture.error_code);
    }
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    // The writer's buffer is freed on exit, so the result is copied out into Bytes before
    // returning.
    std::unique_ptr<WebPMemoryWriter, Deleter<&WebPMemoryWriterClear>> const written{&writer};
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    if (!WebPEncode(&config, &picture)) {
        throw_encode_error(picture.error_code);
    }
    return Bytes(writer.mem, writer.mem + writer.size);
}

Bytes encode_webp_animation(Animation const& animation, EncodeOptions const& options)
{
    std::unique_ptr<WebPMux, Deleter<&WebPMuxDelete>> const mux{WebPMuxNew()};
    if (!mux) {
        throw std::bad_alloc();
    }
    auto status = [](WebPMuxError error) {
        if (error == WEBP_MUX_MEMORY_ERROR) {
            throw std::bad_alloc();
        }
        if (error != WEBP_MUX_OK) {
            throw CannotHold("webp cannot hold this animation");
        }
    };
    for (auto const& frame : animation.frames) {
        support::check_stop();
        // Each frame gets a copy of the options with its own lossless flag, so a mixed animation
        // keeps lossy and lossless frames as they were.
        auto frame_options = options;
        frame_options.hints.lossless = frame.lossless;
        auto const still = encode_webp(frame.image, frame_options);
        // A zero denominator is treated as 1 to avoid dividing by zero.
        auto const den = std::max<std::uint64_t>(frame.delay_den, 1);
        WebPMuxFrameInfo info{};
        info.bitstream = WebPData{still.data(), still.size()};
        info.x_offset = static_cast<int>(frame.left);
        info.y_offset = static_cast<int>(frame.top);
        // Converts delay_num/den seconds to rounded milliseconds and caps it at the 24-bit
        // maximum, e.g. 1/30 s gives (1000 + 15) / 30 = 33.
        info.duration = static_cast<int>(std::min<std::uint64_t>(
            (std::uint64_t{frame.delay_num} * 1000 + den / 2) / den, (1 << 24) - 1));
        info.id = WEBP_CHUNK_ANMF;
        info.dispose_method = frame.disposal == Disposal::Background ? WEBP_MUX_DISPOSE_BACKGROUND
                                                                     : WEBP_MUX_DISPOSE_NONE;
        info.blend_method = frame.blend ? WEBP_MUX_BLEND : WEBP_MUX_NO_BLEND;
        // The last argument asks the mux to copy the bitstream, which is needed because still is
        // destroyed at the end of this iteration.
        status(WebPMuxPushFrame(mux.get(), &info, 1));
    }
    // Without a loop count zero is written, meaning endless; larger counts are capped at 65535,
    // the 16-bit limit.
    WebPMuxAnimParams const params{animation.background, static_cast<int>(std::min<std::uint32_t>(
                                                             animation.loops.value_or(0), 65535))};
    status(WebPMuxSetAnimationParams(mux.get(), &params));
    status(WebPMuxSetCanvasSize(mux.get(), static_cast<int>(animation.width),
                                static_cast<int>(animation.height)));
    WebPData assembled;
    WebPDataInit(&assembled);
    status(WebPMuxAssemble(mux.get(), &assembled));
    // The assembled file is owned by libwebp and cleared right after copying.
    Bytes out(assembled.bytes, assembled.bytes + assembled.size);
    WebPDataClear(&assembled);
    return out;
}

// The picture sizes the headers announce, read before any decoder runs, so that a bomb is
// named as one even when the rest of the file is missing or damaged.
namespace {

// The canvas and frame sides of every VP8X, ANMF, VP8 and VP8L chunk.
void webp_sizes(Reader const& r)
{
    // Every frame is decoded, so the announced frame sizes are summed and not only checked one at
    // a time.
    std::uint64_t total = 0;  // every frame is decoded
    // Walks the RIFF chunks after the 12-byte header, stopping as soon as fewer than 8 bytes
    // remain for a chunk header.
    for (std::uint64_t at = 12; r.has(at, 8);) {
        std::uint64_t const size = r.le(at + 4, 4);
        std::uint64_t const body = at + 8;
        if (r.is(at, "VP8X") && r.has(body, 10)) {
            // VP8X stores canvas width and height minus one in 3 bytes each, so a stored 0 means a
            // side of 1.
            check_announced_pixels(r.le(body + 4, 3) + 1, r.le(body + 7, 3) + 1);
        } else if (r.is(at, "ANMF") && r.has(body, 12)) {
            // ANMF stores the frame's width and height minus one in 3 bytes each, after 6 bytes of
            // x and y offset.
            add_pixels(total, r.le(body + 6, 3) + 1, r.le(body + 9, 3) + 1);
        } else if (r.is(at, "VP8 ") && r.has(body, 10) && (r.byte(body) & 1) == 0 &&
                   r.is(body + 3, "\x9d\x01\x2a")) {
            // Only a VP8 key frame carries a size: its first byte has bit 0 clear and the start
            // code follows at offset 3; each side is 14 bits, the top 2 bits of each 16-bit field
            // being a scale.
            check_announced_pixels(r.le(body + 6, 2) & 0x3FFF, r.le(body + 8, 2) & 0x3FFF);
        } else if (r.is(at, "VP8L") && r.has(body, 5) && r.byte(body) == 0x2F) {
            std::uint64_t const bits = r.le(body + 1, 4);
            // After the VP8L signature byte, 14 bits of width minus one and then 14 bits of height
            // minus one, e.g. a stored 0 and 0 describes a 1×1 picture.
            check_announced_pixels((bits & 0x3FFF) + 1, (bits >> 14 & 0x3FFF) + 1);
        }
        // An animation frame holds its own frame header: look inside it.
        at = r.is(at, "ANMF") ? body + 16 : body + size + (size & 1);
    }
}

// Adapts the raw bytes to a Reader for the chunk walk.
void check_webp_sizes(ByteView data) { webp_sizes(Reader{data}); }

}  // namespace

// Registers the WebP functions under the "WEBP" name, with separate entries for still and
// animation encoding.
Format const WEBP_CODEC{"WEBP",      is_webp, check_webp_sizes,     decode_webp,
                        encode_webp, nullptr, encode_webp_animation};

}  // namespace korvello::metadata::codec
