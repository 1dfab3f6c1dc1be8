// JPEG through libjpeg-turbo: header and marker segments first, pixels only once the size
// is known to be safe.
#include "metadata/image_codec.h"

#include "metadata/codec_guard.h"
#include "metadata/exif.h"
#include "metadata/families.h"

#include <cstdio>  // jpeglib.h needs FILE

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <map>

namespace korvello::metadata::codec {
namespace {

constexpr std::string_view EXIF_ID{"Exif\0\0", 6};
constexpr std::string_view XMP_ID{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view XMP_EXTENSION_ID{"http://ns.adobe.com/xmp/extension/\0", 35};
constexpr std::string_view ICC_ID{"ICC_PROFILE\0", 12};
constexpr std::string_view MPF_ID{"MPF\0", 4};
// Real progressive files have a dozen scans; thousands make a tiny file decode for minutes.
constexpr int MAX_SCANS = 500;

// libjpeg's error manager, extended with where to jump and what the warnings said.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    bool hit_end = false;       // the input ended before an end-of-image marker
    bool missing_data = false;  // the entropy decoder ran out of coded data
};

ErrorManager& manager(j_common_ptr cinfo) noexcept { return *reinterpret_cast<ErrorManager*>(cinfo->err); }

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
    if (mpf.size() < 8) {
        return 1;
    }
    bool const little = starts_with(mpf, "II");
    if (!little && !starts_with(mpf, "MM")) {
        return 1;
    }
    auto u16 = [&](std::size_t at) -> std::uint32_t {
        return little ? mpf[at] | mpf[at + 1] << 8 : mpf[at] << 8 | mpf[at + 1];
    };
    auto u32 = [&](std::size_t at) {
        return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
    };
    std::size_t const ifd = u32(4);
    if (u16(2) != 42 || ifd > mpf.size() - 2) {
        return 1;
    }
    std::size_t const count = u16(ifd);
    for (std::size_t i = 0; i < count && ifd + 2 + 12 * (i + 1) <= mpf.size(); ++i) {
        std::size_t const entry = ifd + 2 + 12 * i;
        if (u16(entry) == 0xB001 && u16(entry + 2) == 4) {  // NumberOfImages, LONG
            return std::max<std::uint32_t>(u32(entry + 8), 1);
        }
    }
    return 1;
}

// The metadata items of the saved marker segments, and whether MPF announces more images.
void read_markers(jpeg_decompress_struct const& cinfo, Decoded& out)
{
    auto& items = out.items;
    std::map<int, ByteView> icc_chunks;  // by sequence number: they may come in any order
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
        } else if (m->marker == JPEG_APP0 + 2) {
            if (starts_with(data, ICC_ID) && data.size() > ICC_ID.size() + 2) {
                icc_chunks.emplace(data[ICC_ID.size()], data.subspan(ICC_ID.size() + 2));
            } else if (!seen_mpf && starts_with(data, MPF_ID)) {
                seen_mpf = true;
                items.frames = mpf_image_count(data.subspan(MPF_ID.size()));
            }
        }
    }
    for (auto const& [sequence, chunk] : icc_chunks) {
        items.icc.insert(items.icc.end(), chunk.begin(), chunk.end());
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

// The mode a decoded JPEG takes, and the colour space libjpeg writes it in.
struct Layout {
    char const* mode;
    J_COLOR_SPACE space;
};

Layout layout_of(jpeg_decompress_struct const& cinfo)
{
    switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE: return {"L", JCS_GRAYSCALE};
    case JCS_CMYK:
    case JCS_YCCK:  // libjpeg turns YCCK into CMYK
        return {"CMYK", JCS_CMYK};
    default: return {"RGB", JCS_RGB};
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

}  // namespace

bool is_jpeg(ByteView data) { return starts_with(data, "\xFF\xD8\xFF"); }

Decoded decode_jpeg(ByteView data)
{
    Decompressor d;
    auto& cinfo = d.cinfo;
    bool const read = guarded(d.err.jump, [&] {
        jpeg_create_decompress(&cinfo);
        cinfo.progress = &d.progress;
        jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
        jpeg_save_markers(&cinfo, JPEG_COM, 1);  // only its presence matters
        jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
        jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
        jpeg_read_header(&cinfo, TRUE);
    });
    if (!read || d.err.hit_end) {
        throw Unreadable("unreadable jpeg header");
    }
    check_pixel_count(cinfo.image_width, cinfo.image_height);

    Decoded out;
    out.format = "JPEG";
    read_markers(cinfo, out);

    auto const layout = layout_of(cinfo);
    cinfo.out_color_space = layout.space;
    auto& image = out.image;
    image.mode = layout.mode;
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
    if (image.mode == "CMYK" && cinfo.saw_Adobe_marker) {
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
    if (image.mode == "RGB") {
        space = JCS_RGB;
    } else if (image.mode == "L") {
        space = JCS_GRAYSCALE;
    } else if (image.mode == "CMYK") {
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

}  // namespace korvello::metadata::codec
