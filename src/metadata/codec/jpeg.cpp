// JPEG through libjpeg-turbo: header and marker segments first, pixels only once the size
// is known to be safe. A copy whose colours stay as they are goes through TurboJPEG's planes.
#include "metadata/codec/formats.h"

#include "metadata/codec/bytes.h"
#include "metadata/codec/exif.h"
#include "metadata/codec/guard.h"
#include "support/fd.h"

#include <cstdio>  // jpeglib.h needs FILE

#include <jerror.h>
#include <jpeglib.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

namespace korvello::metadata::codec {
namespace {

constexpr std::string_view EXIF_ID{"Exif\0\0", 6};
constexpr std::string_view XMP_ID{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view XMP_EXTENSION_ID{"http://ns.adobe.com/xmp/extension/\0", 35};
constexpr std::string_view ICC_ID{"ICC_PROFILE\0", 12};
constexpr std::string_view MPF_ID{"MPF\0", 4};
constexpr std::string_view PHOTOSHOP_ID{"Photoshop 3.0\0", 14};
// Real progressive files have a dozen scans; thousands make a tiny file decode for minutes.
constexpr int MAX_SCANS = 500;

// libjpeg's error manager, extended with where to jump and what the warnings said.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    bool hit_end = false;       // the input ended before an end-of-image marker
    bool missing_data = false;  // the entropy decoder ran out of coded data
};

ErrorManager& manager(j_common_ptr cinfo) noexcept
{
    return *reinterpret_cast<ErrorManager*>(cinfo->err);
}

[[noreturn]] void on_error(j_common_ptr cinfo) noexcept { std::longjmp(manager(cinfo).jump, 1); }

// Warnings are kept quiet; the two that mean "the file was cut short" are remembered.
void on_message(j_common_ptr cinfo, int level) noexcept
{
    if (level == -1 && cinfo->err->msg_code == JWRN_JPEG_EOF) {
        manager(cinfo).hit_end = true;
    } else if (level == -1 && cinfo->err->msg_code == JWRN_HIT_MARKER) {
        manager(cinfo).missing_data = true;
    }
}

void silent(j_common_ptr) noexcept {}

void limit_scans(j_common_ptr cinfo) noexcept
{
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > MAX_SCANS) {
        ERREXIT(cinfo, JERR_NOT_COMPILED);  // any error will do: the sentence is ours
    }
}

jpeg_error_mgr* install(ErrorManager& err)
{
    jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error;
    err.pub.emit_message = on_message;
    err.pub.output_message = silent;
    return &err.pub;
}

// Owns a decompressor; the input must outlive it.
struct Decompressor {
    ErrorManager err;
    jpeg_progress_mgr progress{};
    jpeg_decompress_struct cinfo{};  // zeroed, so destroying it is safe even if creation failed

    Decompressor()
    {
        cinfo.err = install(err);
        progress.progress_monitor = limit_scans;
    }
    ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
    Decompressor(Decompressor const&) = delete;
    Decompressor& operator=(Decompressor const&) = delete;
};

struct Compressor {
    ErrorManager err;
    jpeg_compress_struct cinfo{};

    Compressor() { cinfo.err = install(err); }
    ~Compressor() { jpeg_destroy_compress(&cinfo); }
    Compressor(Compressor const&) = delete;
    Compressor& operator=(Compressor const&) = delete;
};

ByteView payload(jpeg_saved_marker_ptr marker) { return {marker->data, marker->data_length}; }

// The image count of an MPF segment's index directory (tag 0xB001), 1 when unreadable.
std::uint32_t mpf_image_count(ByteView mpf)
{
    auto const tiff = TiffBlock::open(mpf);
    if (!tiff || tiff->big()) {
        return 1;
    }
    auto const ifd = tiff->directory(tiff->first_directory());
    for (std::uint64_t i = 0; ifd && i < ifd->held; ++i) {
        auto const entry = ifd->entry(i);
        if (tiff->tag(entry) == 0xB001 && tiff->type(entry) == 4) {  // NumberOfImages, LONG
            return std::max<std::uint32_t>(static_cast<std::uint32_t>(tiff->value(entry)), 1);
        }
    }
    return 1;
}

// True when a Photoshop segment's resource blocks include IPTC data (resource 0x0404):
// each block is "8BIM", its id, a padded Pascal name, then its padded data and length.
bool holds_iptc(ByteView resources)
{
    Reader const r{resources};
    for (std::uint64_t at = 0; r.has(at, 4 + 2 + 2 + 4) && r.is(at, "8BIM");) {
        std::uint64_t const id = r.be(at + 4, 2);
        at += 6 + ((std::uint64_t{r.byte(at + 6)} + 2) & ~std::uint64_t{1});
        if (!r.has(at, 4)) {
            break;
        }
        std::uint64_t const size = r.be(at, 4);
        at += 4;
        if (id == 0x0404 && size > 0) {
            return true;
        }
        if (!r.has(at, size)) {
            break;
        }
        at += size + (size & 1);
    }
    return false;
}

// The metadata items of the saved marker segments, and whether MPF announces more images.
void read_markers(jpeg_decompress_struct const& cinfo, Decoded& out)
{
    auto& items = out.items;
    std::map<int, ByteView> icc_chunks;  // by sequence number: they may come in any order
    int icc_count = -1;                  // the segment count each of them names
    bool seen_mpf = false;
    for (auto* m = cinfo.marker_list; m != nullptr; m = m->next) {
        auto const data = payload(m);
        if (m->marker == JPEG_COM) {
            items.has_comment = true;
        } else if (m->marker == JPEG_APP0 + 1) {
            if (!items.exif && starts_with(data, EXIF_ID)) {
                auto const block = data.subspan(EXIF_ID.size());
                items.exif.emplace(block.begin(), block.end());
            } else if (starts_with(data, XMP_ID) || starts_with(data, XMP_EXTENSION_ID)) {
                auto const size =
                    starts_with(data, XMP_ID) ? XMP_ID.size() : XMP_EXTENSION_ID.size();
                items.xmp.insert(items.xmp.end(), data.begin() + static_cast<long>(size),
                                 data.end());
            }
        } else if (m->marker == JPEG_APP0 + 13) {
            items.has_iptc = items.has_iptc || (starts_with(data, PHOTOSHOP_ID) &&
                                                holds_iptc(data.subspan(PHOTOSHOP_ID.size())));
        } else if (m->marker == JPEG_APP0 + 2) {
            if (starts_with(data, ICC_ID) && data.size() > ICC_ID.size() + 2) {
                int const sequence = data[ICC_ID.size()], count = data[ICC_ID.size() + 1];
                // Numbered 1 to count, each once, as libjpeg's reader of them insists.
                if ((icc_count >= 0 && count != icc_count) || sequence < 1 || sequence > count ||
                    !icc_chunks.emplace(sequence, data.subspan(ICC_ID.size() + 2)).second) {
                    items.icc_unusable = true;
                }
                icc_count = count;
            } else if (!seen_mpf && starts_with(data, MPF_ID)) {
                seen_mpf = true;
                items.frames = mpf_image_count(data.subspan(MPF_ID.size()));
            }
        }
    }
    for (auto const& [sequence, chunk] : icc_chunks) {
        items.icc.insert(items.icc.end(), chunk.begin(), chunk.end());
    }
    if (!icc_chunks.empty() && icc_chunks.size() != static_cast<std::size_t>(icc_count)) {
        items.icc_unusable = true;
    }
    if (items.frames > 1) {
        out.format = "MPO";
    }
    if (items.exif) {
        if (auto const exif = read_exif(*items.exif)) {
            out.orientation = exif->orientation;
        }
    }
}

// Luma's sampling factors over chroma's (horizontal, vertical) for the copy: the source's,
// as it is shown upright, since a quarter turn swaps them. The planar writers name only a
// few; any other, and a grey source, give 2 x 2, which is 4:2:0. CMYK and YCCK inks sampled
// alike keep their full colour resolution, 1 x 1.
std::array<int, 2> upright_sampling(jpeg_decompress_struct const& cinfo, int orientation)
{
    constexpr std::array<std::array<int, 2>, 5> NAMED{{{1, 1}, {2, 1}, {2, 2}, {1, 2}, {4, 1}}};
    auto const* c = cinfo.comp_info;
    std::array<int, 2> luma{2, 2};
    if (cinfo.num_components == 3 && c[1].h_samp_factor == c[2].h_samp_factor &&
        c[1].v_samp_factor == c[2].v_samp_factor && c[0].h_samp_factor % c[1].h_samp_factor == 0 &&
        c[0].v_samp_factor % c[1].v_samp_factor == 0) {
        luma = {c[0].h_samp_factor / c[1].h_samp_factor, c[0].v_samp_factor / c[1].v_samp_factor};
    }
    if (cinfo.num_components == 4 && std::all_of(c + 1, c + 4, [&](jpeg_component_info const& k) {
            return k.h_samp_factor == c[0].h_samp_factor && k.v_samp_factor == c[0].v_samp_factor;
        })) {
        luma = {1, 1};
    }
    if (orientation >= 5) {
        std::swap(luma[0], luma[1]);
    }
    return std::find(NAMED.begin(), NAMED.end(), luma) != NAMED.end() ? luma
                                                                      : std::array<int, 2>{2, 2};
}

// The mode a decoded JPEG takes, and the colour space libjpeg writes it in.
struct DecodedSpace {
    Mode mode;
    J_COLOR_SPACE space;
};

DecodedSpace decoded_space(jpeg_decompress_struct const& cinfo)
{
    switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
        return {Mode::L, JCS_GRAYSCALE};
    case JCS_CMYK:
    case JCS_YCCK:  // libjpeg turns YCCK into CMYK
        return {Mode::CMYK, JCS_CMYK};
    default:
        return {Mode::RGB, JCS_RGB};
    }
}

// Growing in-memory destination. libjpeg's own leaks its buffer when compression fails; this
// one grows a vector and turns a failed allocation into libjpeg's out-of-memory error.
struct Destination {
    jpeg_destination_mgr pub;
    Bytes* out;
};

void start_destination(j_compress_ptr cinfo) noexcept
{
    auto& dest = *reinterpret_cast<Destination*>(cinfo->dest);
    dest.pub.next_output_byte = dest.out->data();
    dest.pub.free_in_buffer = dest.out->size();
}

boolean grow_destination(j_compress_ptr cinfo) noexcept
{
    auto& dest = *reinterpret_cast<Destination*>(cinfo->dest);
    auto const used = dest.out->size();
    if (!support::write_at(*dest.out, used, nullptr, std::max<std::size_t>(used / 2, 1 << 20))) {
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    }
    dest.pub.next_output_byte = dest.out->data() + used;
    dest.pub.free_in_buffer = dest.out->size() - used;
    return TRUE;
}

void finish_destination(j_compress_ptr cinfo) noexcept
{
    auto& dest = *reinterpret_cast<Destination*>(cinfo->dest);
    dest.out->resize(dest.out->size() - dest.pub.free_in_buffer);
}

// TurboJPEG keeps libjpeg's longjmp inside itself and reports failure by its return value.
using TjHandle = std::unique_ptr<void, support::Deleter<&tjDestroy>>;
using TjBuffer = std::unique_ptr<unsigned char, support::Deleter<&tjFree>>;

TjHandle tj_handle(tjhandle handle)
{
    if (handle == nullptr) {
        throw std::bad_alloc();  // creating a handle fails only for want of memory
    }
    return TjHandle{handle};
}

// A JPEG that TurboJPEG wrote into a buffer of its own.
struct TjJpeg {
    TjBuffer data;
    unsigned long size = 0;

    ByteView view() const { return {data.get(), size}; }
};

// `jpeg` turned upright for EXIF orientation 2..8 by moving its DCT blocks, with no pixel
// decoded. Empty when the move cannot be exact: an edge of partial MCUs would have to move
// inside the picture, shifting or dropping pixels, so the perfect option refuses it (and
// trimming, which drops them, is never asked for). Damage and warnings give empty too.
// A 4000 x 3000 photo in 4:2:0 turned a quarter is such a case (3000 is no multiple of 16):
// its decoded planes are turned instead.
std::optional<TjJpeg> turn_upright(ByteView jpeg, int orientation)
{
    // clang-format off
    constexpr std::array<int, 9> OPERATIONS{TJXOP_NONE,      TJXOP_NONE,  TJXOP_HFLIP,
                                            TJXOP_ROT180,    TJXOP_VFLIP, TJXOP_TRANSPOSE,
                                            TJXOP_ROT90,     TJXOP_TRANSVERSE, TJXOP_ROT270};
    // clang-format on
    auto const transformer = tj_handle(tjInitTransform());
    tjtransform transform{};
    transform.op = OPERATIONS.at(static_cast<std::size_t>(orientation));
    transform.options = TJXOPT_PERFECT | TJXOPT_COPYNONE;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    int const status = tjTransform(transformer.get(), jpeg.data(), jpeg.size(), 1, &out, &size,
                                   &transform, TJFLAG_LIMITSCANS);
    TjJpeg turned{TjBuffer{out}, size};  // allocated even when the call failed
    if (status != 0) {
        return std::nullopt;
    }
    return turned;
}

// The planes a decode fills and the encoder reads: Y, Cb, Cr in TurboJPEG's geometry for
// `sampling`, each row `strides[i]` samples long.
struct Planes {
    std::array<Bytes, 3> data;
    std::array<int, 3> strides{};
    std::array<int, 3> rows{};

    Planes(int width, int height, int sampling)
    {
        for (int i = 0; i < 3; ++i) {
            strides[i] = tjPlaneWidth(i, width, sampling);
            rows[i] = tjPlaneHeight(i, height, sampling);
            resize_large(data[i],
                         static_cast<std::size_t>(strides[i]) * static_cast<std::size_t>(rows[i]));
        }
    }
    std::array<unsigned char*, 3> pointers()
    {
        return {data[0].data(), data[1].data(), data[2].data()};
    }
    // Turns every plane for EXIF `orientation`, as the pixels would be turned.
    void turn(int orientation)
    {
        for (std::size_t i = 0; i < 3; ++i) {
            Image plane;
            plane.mode = Mode::L;
            plane.width = static_cast<std::uint32_t>(strides[i]);
            plane.height = static_cast<std::uint32_t>(rows[i]);
            plane.pixels = std::move(data[i]);
            plane = apply_orientation(std::move(plane), orientation);
            strides[i] = static_cast<int>(plane.width);
            rows[i] = static_cast<int>(plane.height);
            data[i] = std::move(plane.pixels);
        }
    }
};

// Whether decoded planes of `sampling` turn for `orientation` as exactly as the pixels: each
// chroma sample must cover whole luma samples, so neither side may end in a part of one,
// and a quarter turn of 4:1:1 has no planes to write.
bool turns_exactly(int width, int height, int sampling, int orientation)
{
    return width % (tjMCUWidth[sampling] / 8) == 0 && height % (tjMCUHeight[sampling] / 8) == 0 &&
           (orientation < 5 || sampling != TJSAMP_411);
}

// A grey picture as 4:2:0 colour: its luma plane padded to whole chroma samples by
// repeating the last column and row, chroma neutral.
void grey_as_colour(Planes& planes, int width, int height)
{
    auto const stride = static_cast<std::size_t>(planes.strides[0]);
    auto const w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    auto* y = planes.data[0].data();
    if (w < stride) {
        for (std::size_t row = 0; row < h; ++row) {
            y[row * stride + w] = y[row * stride + w - 1];
        }
    }
    if (height < planes.rows[0]) {
        std::memcpy(y + h * stride, y + (h - 1) * stride, stride);
    }
    std::fill(planes.data[1].begin(), planes.data[1].end(), 128);
    std::fill(planes.data[2].begin(), planes.data[2].end(), 128);
}

}  // namespace

bool is_jpeg(ByteView data) { return starts_with(data, "\xFF\xD8\xFF"); }

namespace {

// Reads the header and the saved marker segments into `out`; the pixel count is checked
// before anything else is decoded.
void read_header(Decompressor& d, ByteView data, Decoded& out)
{
    auto& cinfo = d.cinfo;
    bool const read = guarded(d.err.jump, [&] {
        jpeg_create_decompress(&cinfo);
        cinfo.progress = &d.progress;
        jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
        jpeg_save_markers(&cinfo, JPEG_COM, 1);  // only its presence matters
        jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
        jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
        jpeg_save_markers(&cinfo, JPEG_APP0 + 13, 0xFFFF);
        jpeg_read_header(&cinfo, TRUE);
    });
    if (!read || d.err.hit_end) {
        throw Unreadable("unreadable jpeg header");
    }
    check_pixel_count(cinfo.image_width, cinfo.image_height);
    out.format = "JPEG";
    read_markers(cinfo, out);
    out.hints.jpeg_sampling = upright_sampling(cinfo, out.orientation);
}

}  // namespace

Decoded read_jpeg_header(ByteView data)
{
    Decompressor d;
    Decoded out;
    read_header(d, data, out);
    return out;
}

Decoded decode_jpeg(ByteView data)
{
    Decompressor d;
    auto& cinfo = d.cinfo;
    Decoded out;
    read_header(d, data, out);

    auto const target = decoded_space(cinfo);
    cinfo.out_color_space = target.space;
    auto& image = out.image;
    image.mode = target.mode;
    image.width = cinfo.image_width;
    image.height = cinfo.image_height;
    std::size_t const stride = std::size_t{image.width} * bytes_per_pixel(image.mode);
    resize_large(image.pixels, stride * image.height);

    bool const decoded = guarded(d.err.jump, [&] {
        jpeg_start_decompress(&cinfo);
        if (static_cast<std::size_t>(cinfo.output_components) * cinfo.output_width != stride) {
            ERREXIT(&cinfo, JERR_BAD_LENGTH);
        }
        JSAMPROW rows[16];
        while (cinfo.output_scanline < cinfo.output_height) {
            auto const first = cinfo.output_scanline;
            auto const count = std::min<JDIMENSION>(16, cinfo.output_height - first);
            for (JDIMENSION i = 0; i < count; ++i) {
                rows[i] = image.pixels.data() + stride * (first + i);
            }
            jpeg_read_scanlines(&cinfo, rows, count);
        }
    });
    // Only a file cut short inside its coded data is refused: many files lack just the
    // end marker, and camera files often carry stray bytes the decoder steps over.
    if (!decoded || (d.err.hit_end && d.err.missing_data)) {
        throw Unreadable("unreadable jpeg data");
    }
    if (image.mode == Mode::CMYK && cinfo.saw_Adobe_marker) {
        // Adobe's writers store CMYK inverted (0 is full ink); our CMYK is 0 for no ink.
        for (auto& v : image.pixels) {
            v = static_cast<std::uint8_t>(255 - v);
        }
    }
    return out;
}

Bytes encode_jpeg(Image const& image, EncodeOptions const& options)
{
    J_COLOR_SPACE space;
    if (image.mode == Mode::RGB) {
        space = JCS_RGB;
    } else if (image.mode == Mode::L) {
        space = JCS_GRAYSCALE;
    } else if (image.mode == Mode::CMYK) {
        space = JCS_CMYK;  // written with an Adobe marker, so inverted as readers expect
    } else {
        throw CannotHold("JPEG cannot hold this mode");
    }
    if (image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION) {
        throw CannotHold("JPEG cannot hold this size");
    }
    int const components = static_cast<int>(bytes_per_pixel(image.mode));
    std::size_t const stride = std::size_t{image.width} * static_cast<std::size_t>(components);
    if (image.width == 0 || image.height == 0 || image.pixels.size() != stride * image.height) {
        throw std::invalid_argument("pixel buffer does not match the image size");
    }
    std::vector<std::uint8_t> inverted(space == JCS_CMYK ? stride : 0);

    // Capacity no write reaches is never touched, so it costs address space, not memory;
    // reserving it up front spares the copies of a growing buffer.
    Bytes out;
    out.reserve(stride * image.height / 2 + (1 << 20));
    out.resize(1 << 16);
    Compressor c;
    auto& cinfo = c.cinfo;
    Destination dest{{}, &out};
    dest.pub.init_destination = start_destination;
    dest.pub.empty_output_buffer = grow_destination;
    dest.pub.term_destination = finish_destination;
    bool const written = guarded(c.err.jump, [&] {
        jpeg_create_compress(&cinfo);
        cinfo.dest = &dest.pub;
        cinfo.image_width = image.width;
        cinfo.image_height = image.height;
        cinfo.input_components = components;
        cinfo.in_color_space = space;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, options.jpeg_quality, TRUE);
        if (space == JCS_RGB) {  // stored as YCbCr, chroma sampled as the source's was
            cinfo.comp_info[0].h_samp_factor = options.hints.jpeg_sampling[0];
            cinfo.comp_info[0].v_samp_factor = options.hints.jpeg_sampling[1];
        }
        jpeg_start_compress(&cinfo, TRUE);
        while (cinfo.next_scanline < cinfo.image_height) {
            auto* row = const_cast<JSAMPLE*>(image.pixels.data() + stride * cinfo.next_scanline);
            if (space == JCS_CMYK) {
                for (std::size_t i = 0; i < stride; ++i) {
                    inverted[i] = static_cast<std::uint8_t>(255 - row[i]);
                }
                row = inverted.data();
            }
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_compress(&cinfo);
    });
    if (!written) {
        if (c.err.pub.msg_code == JERR_OUT_OF_MEMORY) {
            throw std::bad_alloc();
        }
        throw std::runtime_error("JPEG encoding failed");
    }
    return out;
}

std::optional<Bytes> copy_jpeg_planes(ByteView data, int orientation, int quality,
                                      PlaneColour const& colour)
{
    bool const turn = orientation >= 2 && orientation <= 8;
    std::optional<TjJpeg> turned;
    if (turn) {
        turned = turn_upright(data, orientation);
        if (turned) {
            data = turned->view();
        }
    }
    auto const decoder = tj_handle(tjInitDecompress());
    int width = 0, height = 0, sampling = 0, space = 0;
    if (tjDecompressHeader3(decoder.get(), data.data(), data.size(), &width, &height, &sampling,
                            &space) != 0) {
        return std::nullopt;
    }
    bool const grey = space == TJCS_GRAY;
    if (!grey && (space != TJCS_YCbCr || sampling < 0)) {
        return std::nullopt;  // CMYK, YCCK and RGB need converting; odd samplings have no planes
    }
    int written = grey ? TJSAMP_420 : sampling;
    bool const turn_planes = turn && !turned;
    if (turn_planes && !turns_exactly(width, height, written, orientation)) {
        return std::nullopt;
    }
    Planes planes{width, height, written};
    // A warning means damage: the pixel route decides whether the file is still readable.
    if (tjDecompressToYUVPlanes(decoder.get(), data.data(), data.size(), planes.pointers().data(),
                                width, planes.strides.data(), height, TJFLAG_LIMITSCANS) != 0) {
        return std::nullopt;
    }
    turned.reset();
    if (colour) {
        auto const p = planes.pointers();
        colour(JpegPlanes{{p[0], grey ? nullptr : p[1], grey ? nullptr : p[2]},
                          planes.strides,
                          planes.strides[0],
                          planes.rows[0],
                          {tjMCUWidth[written] / 8, tjMCUHeight[written] / 8},
                          grey});
    }
    if (grey) {
        grey_as_colour(planes, width, height);
    }
    if (turn_planes) {
        planes.turn(orientation);
        if (orientation >= 5) {
            std::swap(width, height);
            if (written == TJSAMP_422 || written == TJSAMP_440) {
                written = written == TJSAMP_422 ? TJSAMP_440 : TJSAMP_422;
            }
        }
    }

    auto const encoder = tj_handle(tjInitCompress());
    auto const pointers = planes.pointers();
    std::array<unsigned char const*, 3> sources{pointers[0], pointers[1], pointers[2]};
    unsigned char* out = nullptr;
    unsigned long size = 0;
    int const status =
        tjCompressFromYUVPlanes(encoder.get(), sources.data(), width, planes.strides.data(), height,
                                written, &out, &size, quality, TJFLAG_ACCURATEDCT);
    TjBuffer const owned{out};
    if (status != 0) {
        return std::nullopt;
    }
    Bytes copy;
    resize_large(copy, size);
    std::memcpy(copy.data(), out, size);
    return copy;
}

}  // namespace korvello::metadata::codec
