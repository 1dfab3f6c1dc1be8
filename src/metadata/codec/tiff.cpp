// TIFF through libtiff, read from and written to memory. Every page is decoded; the pixels
// keep their mode, and the writer keeps the source's compression where libtiff can write it.
// A copy is made one page at a time, each written as soon as it is decoded.
#include "metadata/codec/formats.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

#include <tiffio.h>

#include "metadata/codec/bytes.h"
#include "support/fd.h"
#include "support/stop.h"

namespace korvello::metadata::codec {
namespace {

// The file in memory as libtiff's client procedures see it. Reading maps the buffer, so
// libtiff decodes strips straight from it.
struct Stream {
    ByteView in;  // reading
    Bytes out;    // writing
    std::uint64_t pos = 0;
    bool writing = false;
    // A write failed because `out` could not grow. Every later write fails too, and the
    // writer checks it once more at the end: a failure libtiff overlooks still counts.
    bool out_of_memory = false;
    std::uint64_t size() const noexcept { return writing ? out.size() : in.size(); }
};

tmsize_t read_proc(thandle_t h, void* buf, tmsize_t n) noexcept
{
    auto& s = *static_cast<Stream*>(h);
    std::uint8_t const* base = s.writing ? s.out.data() : s.in.data();
    auto const size = s.size();
    if (n < 0 || s.pos >= size) {
        return 0;
    }
    auto const count = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), size - s.pos);
    std::memcpy(buf, base + s.pos, count);
    s.pos += count;
    return static_cast<tmsize_t>(count);
}

// libtiff takes a count short of `n` as a failed write.
tmsize_t write_proc(thandle_t h, void* buf, tmsize_t n) noexcept
{
    auto& s = *static_cast<Stream*>(h);
    if (!s.writing || n < 0 || s.out_of_memory) {
        return -1;
    }
    auto const count = static_cast<std::size_t>(n);
    if (!support::write_at(s.out, static_cast<std::size_t>(s.pos), buf, count)) {
        s.out_of_memory = true;
        return -1;
    }
    s.pos += count;
    return n;
}

toff_t seek_proc(thandle_t h, toff_t off, int whence) noexcept
{
    auto& s = *static_cast<Stream*>(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) {
        base = s.pos;
    } else if (whence == SEEK_END) {
        base = s.size();
    }
    s.pos = base + off;
    return s.pos;
}

int close_proc(thandle_t) noexcept { return 0; }
toff_t size_proc(thandle_t h) noexcept { return static_cast<Stream*>(h)->size(); }

int map_proc(thandle_t h, void** base, toff_t* size) noexcept
{
    auto& s = *static_cast<Stream*>(h);
    if (s.writing) {
        return 0;
    }
    // libtiff only reads through a mapping of a file opened for reading
    *base = const_cast<std::uint8_t*>(s.in.data());
    *size = s.in.size();
    return 1;
}

void unmap_proc(thandle_t, void*, toff_t) noexcept {}

// libtiff prints errors and warnings on stderr unless a handler claims them.
int quiet(TIFF*, void*, char const*, char const*, va_list) noexcept { return 1; }

using TiffPtr = std::unique_ptr<TIFF, support::Deleter<&TIFFClose>>;

// No single libtiff allocation needs more than the largest image we accept.
constexpr tmsize_t MAX_TIFF_ALLOC = static_cast<tmsize_t>(MAX_IMAGE_PIXELS * 8);

TiffPtr open_tiff(Stream& stream, char const* mode)
{
    std::unique_ptr<TIFFOpenOptions, support::Deleter<&TIFFOpenOptionsFree>> options{
        TIFFOpenOptionsAlloc()};
    if (!options) {
        throw std::bad_alloc();
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), quiet, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), MAX_TIFF_ALLOC);
    return TiffPtr{TIFFClientOpenExt("memory", mode, &stream, read_proc, write_proc, seek_proc,
                                     close_proc, size_proc, map_proc, unmap_proc, options.get())};
}

// Tags that describe how the pixels are stored. Every other entry of the first directory
// is information about the picture, and the clean copy does not carry it.
constexpr std::array<unsigned, 47> STRUCTURE_TAGS{
    254, 255, 256, 257, 258, 259, 262, 263, 264, 265, 266, 273, 277, 278, 279, 280,
    281, 284, 292, 293, 317, 320, 322, 323, 324, 325, 330, 332, 334, 338, 339, 340,
    341, 347, 512, 513, 514, 515, 517, 518, 519, 520, 521, 529, 530, 531, 532};

bool is_structural(unsigned tag)
{
    return std::binary_search(STRUCTURE_TAGS.begin(), STRUCTURE_TAGS.end(), tag);
}

// Counts the first directory's metadata entries straight from the file, as it holds them.
void read_first_directory(ByteView data, Items& items)
{
    auto const tiff = TiffBlock::open(data);
    auto const ifd = tiff ? tiff->directory(tiff->first_directory()) : std::nullopt;
    if (!ifd || !ifd->whole()) {
        throw Unreadable("tiff directory runs past the file");
    }
    std::size_t entries = 0;
    for (std::uint64_t i = 0; i < ifd->count; ++i) {
        auto const tag = tiff->tag(ifd->entry(i));
        if (!is_structural(tag)) {
            ++entries;
        }
        if (tag == 34853) {
            items.ifd0_has_gps = true;
        }
    }
    items.ifd0_entries = entries;
}

template <class T> T field(TIFF* tif, ttag_t tag, T fallback)
{
    T value{};
    return TIFFGetField(tif, tag, &value) == 1 ? value : fallback;
}

std::vector<std::uint8_t> blob(TIFF* tif, ttag_t tag)
{
    std::uint32_t count = 0;
    void* bytes = nullptr;
    if (TIFFGetField(tif, tag, &count, &bytes) != 1 || !bytes) {
        return {};
    }
    auto const* p = static_cast<std::uint8_t const*>(bytes);
    return {p, p + count};
}

// How the stored samples map onto one of our modes.
struct SampleLayout {
    std::uint32_t width, height;
    unsigned bps, spp, kept;  // bits per sample, samples per pixel, samples we keep
    bool separate;            // one plane per sample
    bool invert;              // PHOTOMETRIC_MINISWHITE
    bool tiled;
    std::uint32_t chunk_w, chunk_h;  // tile size, or width x rows per strip
};

unsigned sample_at(std::uint8_t const* row, std::size_t index, unsigned bps)
{
    switch (bps) {
    case 8:
        return row[index];
    case 16: {
        std::uint16_t v;
        std::memcpy(&v, row + 2 * index, 2);
        return v;
    }
    default: {  // 1, 2 or 4 bits, first sample in the high bits
        std::size_t const bit = index * bps;
        unsigned const shift = 8 - bps - bit % 8;
        return (row[bit / 8] >> shift) & ((1u << bps) - 1);
    }
    }
}

// Stores one sample in the image's own representation.
void put_sample(Image& img, SampleLayout const& l, std::size_t at, unsigned channel, unsigned v)
{
    if (l.bps == 16) {
        if (l.invert && channel == 0) {
            v = 65535 - v;
        }
        auto const s = static_cast<std::uint16_t>(v);
        std::memcpy(&img.pixels[at + 2 * channel], &s, 2);
        return;
    }
    if (img.mode == Mode::Bilevel) {
        v = v ? 255 : 0;
    } else if (l.bps < 8 && img.mode == Mode::L) {
        v = v * 255 / ((1u << l.bps) - 1);
    }
    if (l.invert && channel == 0) {
        v = 255 - v;
    }
    img.pixels[at + channel] = static_cast<std::uint8_t>(v);
}

// Decodes every strip or tile into `img`. Whole rows of 8- and 16-bit chunky strips go
// straight into the image; everything else goes through one chunk buffer.
void read_samples(TIFF* tif, SampleLayout const& l, Image& img)
{
    std::size_t const bpp = bytes_per_pixel(img.mode);
    std::size_t const out_row = std::size_t{l.width} * bpp;
    bool const direct = !l.tiled && !l.separate && (l.bps == 8 || l.bps == 16) && l.kept == l.spp &&
                        !l.invert && bpp * 8 == l.spp * l.bps;
    if (direct) {
        for (std::uint32_t y = 0; y < l.height; y += l.chunk_h) {
            support::check_stop();
            auto const rows = std::min(l.chunk_h, l.height - y);
            auto const want = static_cast<tmsize_t>(rows * out_row);
            if (TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y, 0), &img.pixels[y * out_row],
                                     want) < want) {
                throw Unreadable("tiff strip");
            }
        }
        return;
    }
    unsigned const chunk_spp = l.separate ? 1 : l.spp;
    std::size_t const chunk_row = (std::size_t{l.chunk_w} * chunk_spp * l.bps + 7) / 8;
    std::vector<std::uint8_t> chunk(chunk_row * l.chunk_h);
    unsigned const planes = l.separate ? l.kept : 1;
    for (unsigned p = 0; p < planes; ++p) {
        for (std::uint32_t y0 = 0; y0 < l.height; y0 += l.chunk_h) {
            support::check_stop();
            for (std::uint32_t x0 = 0; x0 < l.width; x0 += l.chunk_w) {
                auto const size = static_cast<tmsize_t>(chunk.size());
                auto const p16 = static_cast<std::uint16_t>(p);
                tmsize_t const got =
                    l.tiled ? TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x0, y0, 0, p16),
                                                  chunk.data(), size)
                            : TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y0, p16),
                                                   chunk.data(), size);
                auto const rows = std::min(l.chunk_h, l.height - y0);
                auto const cols = std::min(l.chunk_w, l.width - x0);
                // a final strip holds only the rows that are left
                if (got < static_cast<tmsize_t>((l.tiled ? l.chunk_h : rows) * chunk_row)) {
                    throw Unreadable("tiff chunk");
                }
                for (std::uint32_t r = 0; r < rows; ++r) {
                    auto const* row = &chunk[r * chunk_row];
                    std::size_t at = (y0 + r) * out_row + std::size_t{x0} * bpp;
                    for (std::uint32_t c = 0; c < cols; ++c, at += bpp) {
                        if (l.separate) {
                            put_sample(img, l, at, p, sample_at(row, c, l.bps));
                            continue;
                        }
                        for (unsigned s = 0; s < l.kept; ++s) {
                            put_sample(img, l, at, s, sample_at(row, c * l.spp + s, l.bps));
                        }
                    }
                }
            }
        }
    }
}

// Any other layout libtiff understands, as 8-bit RGBA in stored row order.
void read_rgba(TIFF* tif, Image& img)
{
    char message[1024];
    TIFFRGBAImage rgba;
    if (!TIFFRGBAImageOK(tif, message) || !TIFFRGBAImageBegin(&rgba, tif, 0, message)) {
        throw Unreadable("tiff layout");
    }
    rgba.req_orientation = rgba.orientation;  // the cleaner applies the orientation itself
    bool const alpha = rgba.alpha != 0;
    std::size_t const n = std::size_t{img.width} * img.height;
    img.mode = Mode::RGBA;
    img.pixels.assign(n * 4, 0);
    int const ok = TIFFRGBAImageGet(&rgba, reinterpret_cast<std::uint32_t*>(img.pixels.data()),
                                    img.width, img.height);
    TIFFRGBAImageEnd(&rgba);
    if (!ok) {
        throw Unreadable("tiff rgba");
    }
    auto* px = img.pixels.data();
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t v;
        std::memcpy(&v, px + 4 * i, 4);
        unsigned const a = TIFFGetA(v);
        unsigned r = TIFFGetR(v), g = TIFFGetG(v), b = TIFFGetB(v);
        if (alpha && a != 0 && a != 255) {  // libtiff hands out premultiplied colours
            r = std::min(255u, (r * 255 + a / 2) / a);
            g = std::min(255u, (g * 255 + a / 2) / a);
            b = std::min(255u, (b * 255 + a / 2) / a);
        }
        std::uint8_t* o = alpha ? px + 4 * i : px + 3 * i;
        o[0] = static_cast<std::uint8_t>(r);
        o[1] = static_cast<std::uint8_t>(g);
        o[2] = static_cast<std::uint8_t>(b);
        if (alpha) {
            o[3] = static_cast<std::uint8_t>(a);
        }
    }
    if (!alpha) {
        img.mode = Mode::RGB;
        img.pixels.resize(n * 3);
    }
}

// The mode our own reader gives this directory, or empty for the RGBA route.
std::optional<Mode> native_mode(TIFF* tif, unsigned photometric, unsigned bps, unsigned base,
                                bool alpha)
{
    if (field<std::uint16_t>(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) != SAMPLEFORMAT_UINT) {
        return {};
    }
    switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
        if (base != 1) {
            return {};
        }
        if (bps == 8) {
            return alpha ? Mode::LA : Mode::L;
        }
        if (bps == 16) {
            return alpha ? Mode::LA16 : Mode::I16;
        }
        if (!alpha && bps == 1) {
            return Mode::Bilevel;
        }
        return !alpha && (bps == 2 || bps == 4) ? Mode::L : std::optional<Mode>{};
    case PHOTOMETRIC_PALETTE:
        return !alpha && base == 1 && bps <= 8 ? Mode::P : std::optional<Mode>{};
    case PHOTOMETRIC_RGB:
        if (base != 3) {
            return {};
        }
        if (bps == 8) {
            return alpha ? Mode::RGBA : Mode::RGB;
        }
        return bps == 16 ? (alpha ? Mode::RGBA16 : Mode::RGB16) : std::optional<Mode>{};
    case PHOTOMETRIC_SEPARATED:
        if (base != 4 || bps != 8 ||
            field<std::uint16_t>(tif, TIFFTAG_INKSET, INKSET_CMYK) != INKSET_CMYK) {
            return {};
        }
        return alpha ? Mode::CMYKA : Mode::CMYK;
    default:
        return {};
    }
}

void read_palette(TIFF* tif, unsigned bps, Image& img)
{
    std::uint16_t* r = nullptr;
    std::uint16_t* g = nullptr;
    std::uint16_t* b = nullptr;
    if (TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) != 1) {
        throw Unreadable("tiff palette without colormap");
    }
    img.palette.resize(std::size_t{1} << bps);
    for (std::size_t i = 0; i < img.palette.size(); ++i) {
        img.palette[i] =
            Rgb{static_cast<std::uint8_t>(r[i] >> 8), static_cast<std::uint8_t>(g[i] >> 8),
                static_cast<std::uint8_t>(b[i] >> 8)};
    }
}

void decode_pixels(TIFF* tif, Decoded& out)
{
    auto& img = out.image;
    auto const bps = field<std::uint16_t>(tif, TIFFTAG_BITSPERSAMPLE, 1);
    auto const spp = field<std::uint16_t>(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    auto const compression = field<std::uint16_t>(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    auto photometric = field<std::uint16_t>(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    if (extra_count > spp) {
        throw Unreadable("tiff extra samples");
    }
    unsigned const base = spp - extra_count;
    bool const alpha = extra_count > 0 &&
                       (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA);
    if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
        // the JPEG codec converts to RGB as it decodes
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        photometric = PHOTOMETRIC_RGB;
    }
    auto const mode = native_mode(tif, photometric, bps, base, alpha);
    if (!mode) {
        read_rgba(tif, img);
        return;
    }
    img.mode = *mode;
    if (img.mode == Mode::P) {
        read_palette(tif, bps, img);
    }
    SampleLayout l{img.width,
                   img.height,
                   bps,
                   spp,
                   base + (alpha ? 1u : 0u),
                   field<std::uint16_t>(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) ==
                       PLANARCONFIG_SEPARATE,
                   photometric == PHOTOMETRIC_MINISWHITE,
                   TIFFIsTiled(tif) != 0,
                   0,
                   0};
    if (l.tiled) {
        l.chunk_w = field<std::uint32_t>(tif, TIFFTAG_TILEWIDTH, 0);
        l.chunk_h = field<std::uint32_t>(tif, TIFFTAG_TILELENGTH, 0);
    } else {
        l.chunk_w = l.width;
        l.chunk_h = std::min(field<std::uint32_t>(tif, TIFFTAG_ROWSPERSTRIP, l.height), l.height);
    }
    // A tile may reach past the image, but not so far that a small file buys a huge buffer.
    std::uint64_t const chunk_pixels = std::uint64_t{l.chunk_w} * l.chunk_h;
    if (chunk_pixels == 0 ||
        chunk_pixels > std::max<std::uint64_t>(std::uint64_t{l.width} * l.height, 1 << 20)) {
        throw Unreadable("tiff chunk size");
    }
    std::size_t const size = std::size_t{img.width} * img.height * bytes_per_pixel(img.mode);
    support::reserve_large(img.pixels, size);
    img.pixels.assign(size, 0);
    read_samples(tif, l, img);
    out.hints.tiff_predictor = field<std::uint16_t>(tif, TIFFTAG_PREDICTOR, PREDICTOR_NONE);
    if (alpha) {
        out.hints.tiff_alpha = extra[0];
    }
}

constexpr std::size_t STRIP_BYTES = 256 * 1024;
constexpr std::uint32_t JPEG_MAX_SIDE = 65500;  // libjpeg's JPEG_MAX_DIMENSION

// A failed libtiff write as our exception: our sink fails only when memory runs out.
[[noreturn]] void throw_write_error(Stream const& stream, char const* what)
{
    if (stream.out_of_memory) {
        throw std::bad_alloc();
    }
    throw std::runtime_error(what);
}

// Compressions we ask libtiff to write again, and the images each can hold.
bool writable(int compression, Image const& image)
{
    auto const& mode = image.mode;
    switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_LZMA:
    case COMPRESSION_ZSTD:
        break;
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
        if (mode != Mode::Bilevel) {
            return false;
        }
        break;
    case COMPRESSION_JPEG:
        if ((mode != Mode::L && mode != Mode::RGB) || image.width > JPEG_MAX_SIDE ||
            image.height > JPEG_MAX_SIDE) {
            return false;
        }
        break;
    default:
        return false;
    }
    return TIFFIsCODECConfigured(static_cast<std::uint16_t>(compression)) != 0;
}

struct WriteLayout {
    unsigned bps, spp, photometric;
    bool alpha;
};

WriteLayout write_layout(Mode mode)
{
    struct Entry {
        Mode mode;
        WriteLayout layout;
    };
    static constexpr Entry layouts[] = {
        {Mode::Bilevel, {1, 1, PHOTOMETRIC_MINISBLACK, false}},
        {Mode::L, {8, 1, PHOTOMETRIC_MINISBLACK, false}},
        {Mode::LA, {8, 2, PHOTOMETRIC_MINISBLACK, true}},
        {Mode::P, {8, 1, PHOTOMETRIC_PALETTE, false}},
        {Mode::RGB, {8, 3, PHOTOMETRIC_RGB, false}},
        {Mode::RGBA, {8, 4, PHOTOMETRIC_RGB, true}},
        {Mode::CMYK, {8, 4, PHOTOMETRIC_SEPARATED, false}},
        {Mode::CMYKA, {8, 5, PHOTOMETRIC_SEPARATED, true}},
        {Mode::I16, {16, 1, PHOTOMETRIC_MINISBLACK, false}},
        {Mode::LA16, {16, 2, PHOTOMETRIC_MINISBLACK, true}},
        {Mode::RGB16, {16, 3, PHOTOMETRIC_RGB, false}},
        {Mode::RGBA16, {16, 4, PHOTOMETRIC_RGB, true}},
    };
    for (auto const& e : layouts) {
        if (e.mode == mode) {
            return e.layout;
        }
    }
    throw CannotHold("tiff cannot hold this mode");
}

// Writes one directory of `t`: the pages of a file are written one after another.
void write_directory(TIFF* t, Stream const& stream, Image const& image, EncodeHints const& hints,
                     bool page)
{
    auto const wl = write_layout(image.mode);
    int compression = hints.tiff_compression;
    if (compression != COMPRESSION_NONE && !writable(compression, image)) {
        compression = COMPRESSION_NONE;
    }
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, image.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, image.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, wl.bps);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, wl.spp);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (page) {
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    }
    if (wl.alpha) {
        std::uint16_t const type = hints.tiff_alpha == EXTRASAMPLE_ASSOCALPHA
                                       ? EXTRASAMPLE_ASSOCALPHA
                                       : EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &type);
    }
    if (TIFFSetField(t, TIFFTAG_COMPRESSION, compression) != 1) {
        // this libtiff cannot write the source's compression for these pixels
        compression = COMPRESSION_NONE;
        TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    }
    if (compression == COMPRESSION_JPEG && image.mode == Mode::RGB) {
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
        TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    } else {
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, wl.photometric);
    }
    if (compression == COMPRESSION_JPEG) {
        TIFFSetField(t, TIFFTAG_JPEGQUALITY, 95);
    }
    bool const predicts = compression == COMPRESSION_LZW || compression == COMPRESSION_DEFLATE ||
                          compression == COMPRESSION_ADOBE_DEFLATE ||
                          compression == COMPRESSION_ZSTD || compression == COMPRESSION_LZMA;
    bool const predicted = predicts && wl.bps >= 8 && hints.tiff_predictor == PREDICTOR_HORIZONTAL;
    if (predicted) {
        TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    }
    if (image.mode == Mode::P) {
        if (image.palette.size() > 256 ||
            std::any_of(image.palette_alpha.begin(), image.palette_alpha.end(),
                        [](std::uint8_t a) { return a != 255; })) {
            throw CannotHold("tiff palette cannot hold transparency");
        }
        std::vector<std::uint16_t> r(256), g(256), b(256);
        for (std::size_t i = 0; i < image.palette.size(); ++i) {
            r[i] = static_cast<std::uint16_t>(image.palette[i].r * 257);
            g[i] = static_cast<std::uint16_t>(image.palette[i].g * 257);
            b[i] = static_cast<std::uint16_t>(image.palette[i].b * 257);
        }
        TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    }
    std::size_t const in_row = std::size_t{image.width} * bytes_per_pixel(image.mode);
    std::size_t const out_row = (std::size_t{image.width} * wl.spp * wl.bps + 7) / 8;
    // Strips of about 256 KiB: the codecs reset their tables for every strip, and libtiff's
    // own default of 8 KiB makes that reset the larger part of the work.
    auto const want = static_cast<std::uint32_t>(std::max<std::size_t>(1, STRIP_BYTES / out_row));
    auto const rows = std::max<std::uint32_t>(1, TIFFDefaultStripSize(t, want));
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
    // The predictor works in place on the strip it is given, and bilevel rows are packed:
    // those strips go through a copy. Otherwise libtiff only reads the pixels.
    bool const copy = image.mode == Mode::Bilevel || predicted;
    std::vector<std::uint8_t> strip(copy ? out_row * std::min(rows, image.height) : 0);
    for (std::uint32_t y = 0, s = 0; y < image.height; y += rows, ++s) {
        support::check_stop();
        auto const n = std::min(rows, image.height - y);
        auto const* src = &image.pixels[y * in_row];
        auto* data = copy ? strip.data() : const_cast<std::uint8_t*>(src);
        if (image.mode == Mode::Bilevel) {
            std::fill(strip.begin(), strip.end(), 0);
            for (std::uint32_t r = 0; r < n; ++r) {
                for (std::uint32_t x = 0; x < image.width; ++x) {
                    if (src[r * in_row + x]) {
                        strip[r * out_row + x / 8] |= static_cast<std::uint8_t>(0x80 >> x % 8);
                    }
                }
            }
        } else if (copy) {
            std::memcpy(strip.data(), src, n * in_row);
        }
        auto const bytes = static_cast<tmsize_t>(n * out_row);
        if (TIFFWriteEncodedStrip(t, s, data, bytes) != bytes) {
            throw_write_error(stream, "tiff strip write");
        }
    }
    if (TIFFWriteDirectory(t) != 1) {
        throw_write_error(stream, "tiff directory write");
    }
}

// The copy in memory, its directories written one after another.
class Writer {
  public:
    explicit Writer(std::size_t expected)
    {
        stream_.writing = true;
        support::reserve_large(stream_.out, expected);
        tif_ = open_tiff(stream_, "w");  // writes the header
        if (!tif_) {
            throw_write_error(stream_, "tiff writer");
        }
    }
    Writer(Writer const&) = delete;
    Writer& operator=(Writer const&) = delete;

    void write(Image const& image, EncodeHints const& hints, bool page)
    {
        write_directory(tif_.get(), stream_, image, hints, page);
    }

    Bytes finish()
    {
        tif_.reset();  // the stream must outlive the handle
        if (stream_.out_of_memory) {
            throw std::bad_alloc();
        }
        return std::move(stream_.out);
    }

  private:
    Stream stream_;
    TiffPtr tif_;
};

}  // namespace

bool is_tiff(ByteView data)
{
    return starts_with(data, std::string_view{"II*\0", 4}) ||
           starts_with(data, std::string_view{"MM\0*", 4}) ||
           starts_with(data, std::string_view{"II+\0", 4}) ||
           starts_with(data, std::string_view{"MM\0+", 4});
}

namespace {

// The directory libtiff stands on, as a picture of its own.
Decoded decode_directory(TIFF* tif, std::uint64_t& total)
{
    Decoded out;
    out.format = "TIFF";
    auto& img = out.image;
    img.width = field<std::uint32_t>(tif, TIFFTAG_IMAGEWIDTH, 0);
    img.height = field<std::uint32_t>(tif, TIFFTAG_IMAGELENGTH, 0);
    add_pixels(total, img.width, img.height);
    out.items.icc = blob(tif, TIFFTAG_ICCPROFILE);
    out.items.xmp = blob(tif, TIFFTAG_XMLPACKET);
    auto const orientation = field<std::uint16_t>(tif, TIFFTAG_ORIENTATION, 1);
    out.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
    out.hints.tiff_compression = field<std::uint16_t>(tif, TIFFTAG_COMPRESSION, 1);
    decode_pixels(tif, out);
    return out;
}

// Hands every page to `take` in order, each decoded as its turn comes, with whether another
// page follows; returns the number of directories left behind. A reduced-resolution
// directory is a preview of another, which may show what the page no longer does (a crop, a
// redaction): it is left behind. A page that cannot be read fails the whole file rather than
// going missing from the copy.
template <class Take> std::uint32_t each_page(ByteView data, Take&& take)
{
    Stream stream;
    stream.in = data;
    auto const tif = open_tiff(stream, "r");
    if (!tif) {
        throw Unreadable("not a readable tiff");
    }
    std::uint32_t left_behind = 0;
    // A chain that names a directory libtiff cannot read has lost a page, not ended.
    auto next_page = [&] {
        while (!TIFFLastDirectory(tif.get())) {
            support::check_stop();
            if (TIFFReadDirectory(tif.get()) != 1) {
                throw Unreadable("tiff directory");
            }
            if (!(field<std::uint32_t>(tif.get(), TIFFTAG_SUBFILETYPE, 0) &
                  FILETYPE_REDUCEDIMAGE)) {
                return true;
            }
            ++left_behind;
        }
        return false;
    };
    std::uint64_t total = 0;
    auto page = decode_directory(tif.get(), total);
    read_first_directory(data, page.items);
    // libtiff moves on to the next page before this one is taken, so that the writer knows
    // whether the file has pages.
    for (bool more = true; more;) {
        more = next_page();
        take(std::move(page), more);
        if (more) {
            page = decode_directory(tif.get(), total);
        }
    }
    return left_behind;
}

// Pages go after the first, which stands for the file.
void add_page(Decoded page, Decoded& out, bool first)
{
    if (first) {
        out = std::move(page);
    } else {
        out.pages.push_back(std::move(page));
    }
}

void count_pages(Decoded& out, std::uint32_t left_behind)
{
    out.items.thumbnails = left_behind;
    out.items.frames = static_cast<std::uint32_t>(out.pages.size() + 1);
}

}  // namespace

Decoded decode_tiff(ByteView data)
{
    Decoded out;
    bool first = true;
    auto const left_behind = each_page(data, [&](Decoded page, bool) {
        add_page(std::move(page), out, first);
        first = false;
    });
    count_pages(out, left_behind);
    return out;
}

Bytes copy_tiff_pages(ByteView data, PageStep const& step, Decoded& seen)
{
    // A copy is about as large as its source, compressed the same way.
    Writer writer(data.size() + data.size() / 16 + 65536);
    bool first = true;
    auto const left_behind = each_page(data, [&](Decoded page, bool more) {
        step(page);
        // One page alone is written as a plain picture.
        writer.write(page.image, page.hints, more || !first);
        page.image = Image{};
        add_page(std::move(page), seen, first);
        first = false;
    });
    count_pages(seen, left_behind);
    return writer.finish();
}

Bytes encode_tiff(Image const& image, EncodeOptions const& options)
{
    Writer writer(image.pixels.size() + 65536);
    writer.write(image, options.hints, false);
    return writer.finish();
}

// The picture sizes the headers announce, read before any decoder runs, so that a bomb is
// named as one even when the rest of the file is missing or damaged.
namespace {

// The sides of every directory in the chain.
void tiff_sizes(Reader const& r)
{
    auto const tiff = TiffBlock::open(r.data);
    if (!tiff) {
        return;
    }
    // Real files have a few pages; the cap bounds the walk of a looping or endless chain.
    constexpr int MAX_DIRECTORIES = 10000;
    std::uint64_t total = 0;
    std::uint64_t at = tiff->first_directory();
    for (int d = 0; d < MAX_DIRECTORIES && at != 0; ++d) {
        auto const ifd = tiff->directory(at);
        if (!ifd) {
            return;
        }
        std::uint64_t width = 0, height = 0;
        for (std::uint64_t i = 0; i < ifd->held; ++i) {
            auto const entry = ifd->entry(i);
            auto const tag = tiff->tag(entry);
            if (tag == 256) {
                width = tiff->value(entry);
            } else if (tag == 257) {
                height = tiff->value(entry);
            }
        }
        if (width != 0 && height != 0) {
            add_pixels(total, width, height);  // the pages are decoded together
        }
        at = ifd->next;
    }
}

void check_tiff_sizes(ByteView data) { tiff_sizes(Reader{data}); }

}  // namespace

Format const TIFF_CODEC{"TIFF",      is_tiff,     check_tiff_sizes,
                        decode_tiff, encode_tiff, copy_tiff_pages};

}  // namespace korvello::metadata::codec
