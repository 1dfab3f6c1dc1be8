// Hostile inputs that announce or inflate to far more than they hold. Each runs in a child
// process so that its peak memory can be measured on its own and a crash fails only its case.
#include "metadata/metadata.h"

#include "fixtures/archives.h"
#include "fixtures/drawings.h"
#include "fixtures/formats.h"
#include "fixtures/heif.h"
#include "fixtures/image_formats.h"
#include "fixtures/images.h"
#include "fixtures/office.h"
#include "fixtures/opendocument.h"
#include "fixtures/pdfs.h"
#include "fixtures/strip.h"
#include "metadata/members.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>

namespace korvello::metadata {
namespace {
using fixtures::strip_metadata;

using codec::Mode;
using Build = std::function<Bytes()>;

// Copies the characters of `s` as bytes; the view's length counts, so NULs inside a view given an
// explicit size are kept.
void append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
// Writes the low `n` bytes of `v`, least significant first: v = 0x1234 with n = 2 gives 34 12, and
// n = 3 serves WebP's 24-bit fields.
void append_le(Bytes& b, std::uint32_t v, int n)
{
    for (int i = 0; i < n; ++i) {
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}
// The big-endian counterpart: v = 0x1234 with n = 2 gives 12 34, the order of PNG, JPEG and ISO
// box fields.
void append_be(Bytes& b, std::uint32_t v, int n)
{
    for (int i = n - 1; i >= 0; --i) {
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

// Returns a zlib stream, header and checksum included, of `total` zero bytes while holding only 1
// MiB of input, feeding the same zero buffer again and again; callers needing raw deflate cut its
// 2-byte header and 4-byte trailer.
Bytes deflate_zeros(std::size_t total)
{
    z_stream z{};
    deflateInit(&z, 9);
    std::vector<std::uint8_t> zeros(1 << 20);
    Bytes out;
    std::vector<std::uint8_t> buf(1 << 16);
    for (std::size_t done = 0; done < total;) {
        auto const n = std::min(zeros.size(), total - done);
        done += n;
        z.next_in = zeros.data();
        z.avail_in = static_cast<uInt>(n);
        // Only the call carrying the last slice finishes the stream; earlier ones let deflate keep
        // its state across slices.
        int const flush = done == total ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            deflate(&z, flush);
            out.insert(out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

// A PNG chunk: the body's length as 4 big-endian bytes, the type, the body, then a CRC-32 computed
// over type and body together, never over the length.
void png_chunk(Bytes& b, std::string_view type, Bytes const& body)
{
    append_be(b, static_cast<std::uint32_t>(body.size()), 4);
    Bytes typed(type.begin(), type.end());
    typed.insert(typed.end(), body.begin(), body.end());
    b.insert(b.end(), typed.begin(), typed.end());
    append_be(
        b, static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))), 4);
}

// Whatever `width` and `height` say, the file holds one row of a 1 x 1 picture, so a large header
// announces pixels the file never carries; `extra` chunks go between IHDR and IDAT.
Bytes png(std::uint32_t width, std::uint32_t height,
          std::vector<std::pair<std::string, Bytes>> extra = {})
{
    Bytes b;
    append(b, std::string_view{"\x89PNG\r\n\x1a\n", 8});
    Bytes ihdr;
    append_be(ihdr, width, 4);
    append_be(ihdr, height, 4);
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});  // 8-bit grey
    png_chunk(b, "IHDR", ihdr);
    for (auto const& [type, body] : extra) {
        png_chunk(b, type, body);
    }
    Bytes const row{0, 0};  // filter byte and one grey pixel, for a 1x1 image
    // compressBound sizes the buffer for the worst case, and compress shrinks `len` to what it
    // actually wrote.
    uLongf len = compressBound(row.size());
    Bytes idat(len);
    compress(idat.data(), &len, row.data(), row.size());
    idat.resize(len);
    png_chunk(b, "IDAT", idat);
    png_chunk(b, "IEND", {});
    return b;
}

// Three zTXt chunks share one body whose text inflates to 1 GiB (1 << 30 bytes) each, 3 GiB in
// all, from a file of a few megabytes.
Bytes png_text_bomb()
{
    Bytes body;
    append(body, std::string_view{"Comment\0\0", 9});  // keyword, NUL, compression method 0
    auto const z = deflate_zeros(std::size_t{1} << 30);
    body.insert(body.end(), z.begin(), z.end());
    return png(1, 1, {{"zTXt", body}, {"zTXt", body}, {"zTXt", body}});
}

// A minimal baseline JPEG: its frame header stores the height before the width, and its scan
// carries 64 zero bytes of entropy data before the end marker.
Bytes jpeg(std::uint16_t width, std::uint16_t height)
{
    Bytes b{0xFF, 0xD8};
    b.insert(b.end(), {0xFF, 0xDB, 0x00, 0x43, 0x00});  // one quantisation table of ones
    b.insert(b.end(), 64, 1);
    b.insert(b.end(), {0xFF, 0xC0, 0x00, 0x0B, 0x08});  // baseline, 8 bits, one component
    append_be(b, height, 2);
    append_be(b, width, 2);
    b.insert(b.end(), {0x01, 0x01, 0x11, 0x00});
    b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
    b.insert(b.end(), 64, 0);
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

// `file` with `extra` just after its first two bytes (a JPEG's start-of-image marker).
Bytes after_start(Bytes file, Bytes const& extra)
{
    file.insert(file.begin() + 2, extra.begin(), extra.end());
    return file;
}

// The screen and the single frame get separate sizes, so a frame can be made far larger than its
// screen.
Bytes gif(std::uint16_t screen_w, std::uint16_t screen_h, std::uint16_t frame_w,
          std::uint16_t frame_h)
{
    Bytes b;
    append(b, "GIF89a");
    append_le(b, screen_w, 2);
    append_le(b, screen_h, 2);
    b.insert(b.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255});  // 2-colour global table
    // 0x2C opens the image descriptor, whose left and top, two 16-bit fields, are written as one
    // 4-byte zero; 0x3B ends the file.
    b.push_back(0x2C);
    append_le(b, 0, 4);
    append_le(b, frame_w, 2);
    append_le(b, frame_h, 2);
    b.insert(b.end(), {0x00, 0x02, 0x02, 0x4C, 0x01, 0x00});  // a tiny LZW stream
    b.push_back(0x3B);
    return b;
}

// A GIF screen of `frames` frames that each fill it: decoded together, they are the bomb.
Bytes gif_frames(std::uint16_t width, std::uint16_t height, int frames)
{
    Bytes b;
    append(b, "GIF89a");
    append_le(b, width, 2);
    append_le(b, height, 2);
    b.insert(b.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255});  // 2-colour global table
    // Every frame repeats the same 15-byte descriptor and LZW data, so 200,000 frames of 1 x 1
    // take about 3 MB.
    for (int f = 0; f < frames; ++f) {
        b.push_back(0x2C);
        append_le(b, 0, 4);
        append_le(b, width, 2);
        append_le(b, height, 2);
        b.insert(b.end(), {0x00, 0x02, 0x02, 0x4C, 0x01, 0x00});  // a tiny LZW stream
    }
    b.push_back(0x3B);
    return b;
}

Bytes bmp(std::int32_t width, std::int32_t height)
{
    // Only the 14-byte file header and the 40-byte info header, 54 bytes, are written; the
    // file-size field claims 58 and no pixel byte follows.
    Bytes b;
    append(b, "BM");
    append_le(b, 54 + 4, 4);
    append_le(b, 0, 4);
    append_le(b, 54, 4);
    append_le(b, 40, 4);
    // A negative height keeps its two's-complement bits through the cast, which BMP reads as a
    // top-down image: -100000 still means 100,000 rows.
    append_le(b, static_cast<std::uint32_t>(width), 4);
    append_le(b, static_cast<std::uint32_t>(height), 4);
    append_le(b, 1, 2);
    append_le(b, 24, 2);
    append_le(b, 0, 4);
    append_le(b, 0, 4);
    append_le(b, 2835, 4);
    append_le(b, 2835, 4);
    append_le(b, 0, 4);
    append_le(b, 0, 4);
    append_le(b, 0, 4);
    return b;
}

// A little-endian TIFF: `count` chained directories, the first of `width` x `height`.
// `count` directories, the first `width` x `height` and the others 1 x 1 unless `every`.
Bytes tiff(std::uint32_t width, std::uint32_t height, int count, bool every = false)
{
    // Each directory is 102 bytes followed by its one pixel byte, and points to the byte after
    // that: the first sits at 8, its pixel at 110 and the next directory at 111, while the last
    // points to 0.
    Bytes b;
    append(b, "II");
    append_le(b, 42, 2);
    append_le(b, 8, 4);
    // The entry count, eight 12-byte entries and the next-directory offset: 2 + 96 + 4 = 102.
    std::size_t const ifd_size = 2 + 8 * 12 + 4;
    for (int d = 0; d < count; ++d) {
        std::size_t const start = b.size();
        std::size_t const pixel = start + ifd_size;  // one byte of pixel data after each
        std::uint32_t const w = d == 0 || every ? width : 1;
        std::uint32_t const h = d == 0 || every ? height : 1;
        append_le(b, 8, 2);
        // Each entry has a count of one with its value in the 4-byte field, since every value
        // written here fits there.
        auto entry = [&](unsigned tag, unsigned type, std::uint32_t value) {
            append_le(b, tag, 2);
            append_le(b, type, 2);
            append_le(b, 1, 4);
            append_le(b, value, 4);
        };
        entry(256, 4, w);                                  // ImageWidth
        entry(257, 4, h);                                  // ImageLength
        entry(258, 3, 8);                                  // BitsPerSample
        entry(259, 3, 1);                                  // Compression: none
        entry(262, 3, 1);                                  // Photometric: black is zero
        entry(273, 4, static_cast<std::uint32_t>(pixel));  // StripOffsets
        entry(278, 4, h);                                  // RowsPerStrip
        entry(279, 4, 1);                                  // StripByteCounts
        append_le(b, d + 1 < count ? static_cast<std::uint32_t>(pixel + 1) : 0, 4);
        b.push_back(0x80);
    }
    return b;
}

Bytes webp_vp8x(std::uint32_t width, std::uint32_t height)
{
    // The VP8X body is 10 bytes: 4 of flags, then width - 1 and height - 1 in 24 bits each; the
    // RIFF size, 4 + 18 = 22, covers "WEBP" and the chunk, and no image chunk follows.
    Bytes chunk;
    append(chunk, "VP8X");
    append_le(chunk, 10, 4);
    append_le(chunk, 0, 4);
    append_le(chunk, width - 1, 3);
    append_le(chunk, height - 1, 3);
    Bytes b;
    append(b, "RIFF");
    append_le(b, static_cast<std::uint32_t>(4 + chunk.size()), 4);
    append(b, "WEBP");
    b.insert(b.end(), chunk.begin(), chunk.end());
    return b;
}

// A lossless WebP whose only chunk is a VP8L header announcing `width` x `height`.
Bytes webp_vp8l(std::uint32_t width, std::uint32_t height)
{
    // The RIFF size 18 counts "WEBP", the 8-byte chunk header and the 6-byte body: the signature
    // byte, 4 bytes of sides and one zero.
    Bytes b;
    append(b, "RIFF");
    append_le(b, 4 + 8 + 6, 4);
    append(b, "WEBPVP8L");
    append_le(b, 6, 4);
    b.push_back(0x2F);
    // Width - 1 fills the low 14 bits and height - 1 the next 14; for 16384 each is 16383, all
    // fourteen bits set.
    append_le(b, (width - 1) | (height - 1) << 14, 4);
    b.push_back(0);
    return b;
}

// `file` cut just after the first `marker` and `keep` bytes more.
Bytes cut_after(Bytes file, std::string_view marker, std::size_t keep)
{
    // File bytes are compared with the marker's chars as unsigned values, so markers such as
    // "\xFF\xC0" match. A PNG cut after "IHDR" with 17 more bytes keeps its 13-byte body and
    // 4-byte CRC; with 8 the file ends just after width and height.
    auto const at =
        std::search(file.begin(), file.end(), marker.begin(), marker.end(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    file.resize(static_cast<std::size_t>(at - file.begin()) + marker.size() + keep);
    return file;
}

// A grid AVIF of two 64-pixel tiles whose grid payload declares a 12000 x 11000 canvas,
// while every ispe box tells the truth; with `cut`, the file ends right after that payload.
Bytes avif_grid_canvas(bool cut)
{
    auto file = fixtures::make_avif_grid(2, 1, 64);
    // version 0, 16-bit sides, one row, two columns, 128 x 64
    Bytes const grid{0, 0, 0, 1, 0, 128, 0, 64};
    // The grid payload of the two-tile fixture is found by its exact bytes; a fixture laid out
    // otherwise makes this throw rather than quietly build a harmless file.
    auto const at = std::search(file.begin(), file.end(), grid.begin(), grid.end());
    if (at == file.end()) {
        throw std::runtime_error("no grid payload");
    }
    // The same 8 bytes are overwritten in place, so no box size changes and only the canvas sides
    // differ from 128 x 64.
    Bytes const canvas{0, 0, 0, 1, 12000 >> 8, 12000 & 0xFF, 11000 >> 8, 11000 & 0xFF};
    std::copy(canvas.begin(), canvas.end(), at);
    if (cut) {
        // Cutting drops every byte after the payload, coded tile data included.
        file.erase(at + static_cast<long>(grid.size()), file.end());
    }
    return file;
}

// An AV1 sequence header OBU (a reduced still-picture one) announcing `width` x `height`.
Bytes av1_sequence_header(std::uint32_t width, std::uint32_t height)
{
    // Bits are collected most significant first and packed the same way; the 61 bits make an
    // 8-byte payload whose last three bits are zero.
    std::vector<bool> bits;
    auto put = [&](std::uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            bits.push_back((v >> i & 1) != 0);
        }
    };
    put(0, 3);   // profile
    put(3, 2);   // still picture, reduced header
    put(31, 5);  // level
    put(15, 4);  // 16 bits for each side
    put(15, 4);
    put(width - 1, 16);
    put(height - 1, 16);
    put(0, 10);  // no tools, and 4:2:0 8-bit colour
    put(1, 1);   // trailing bit
    Bytes payload((bits.size() + 7) / 8);
    for (std::size_t i = 0; i < bits.size(); ++i) {
        payload[i / 8] |= static_cast<std::uint8_t>(bits[i] << (7 - i % 8));
    }
    Bytes obu{0x0A, static_cast<std::uint8_t>(payload.size())};  // type 1, with its size
    obu.insert(obu.end(), payload.begin(), payload.end());
    return obu;
}

// An HEVC sequence parameter set NAL unit announcing `width` x `height`, with emulation
// prevention bytes where its zeros need them.
Bytes hevc_sps(std::uint32_t width, std::uint32_t height)
{
    // `put` writes `n` bits most significant first; with n above 64 the high positions come out as
    // zeros, which lets put(0, 96) write 96 zero bits.
    std::vector<bool> bits;
    auto put = [&](std::uint64_t v, int n) {  // bits beyond the 64th are zeros
        for (int i = n - 1; i >= 0; --i) {
            bits.push_back(i < 64 && (v >> i & 1) != 0);
        }
    };
    // Unsigned Exp-Golomb: n zeros, then v + 1 in n + 1 bits, where n is floor(log2(v + 1)); v = 0
    // gives "1", v = 1 gives "010" and v = 3 gives "00100".
    auto golomb = [&](std::uint32_t v) {
        int n = 0;
        while ((std::uint64_t{v} + 1) >> (n + 1)) {
            ++n;
        }
        put(0, n);
        put(std::uint64_t{v} + 1, n + 1);
    };
    put(0, 4);  // video parameter set 0
    put(0, 3);  // one sub-layer
    put(1, 1);
    put(0, 96);  // profile, tier and level: zeros, to need emulation prevention
    golomb(0);   // parameter set 0
    golomb(1);   // 4:2:0
    golomb(width);
    golomb(height);
    put(1, 1);
    Bytes rbsp((bits.size() + 7) / 8);
    for (std::size_t i = 0; i < bits.size(); ++i) {
        rbsp[i / 8] |= static_cast<std::uint8_t>(bits[i] << (7 - i % 8));
    }
    Bytes nal{0x42, 0x01};  // type 33
    // After two zero bytes, a byte of 3 or less gets a 3 inserted before it and the zero count
    // restarts, so 00 00 01 becomes 00 00 03 01.
    int zeros = 0;
    for (auto const byte : rbsp) {
        if (zeros == 2 && byte <= 3) {
            nal.push_back(3);
            zeros = 0;
        }
        nal.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return nal;
}

enum class Codec { Av1, Hevc };

// A still AVIF or HEIC of nothing but headers: ispe says 64 x 64, the decoder configuration
// property holds a sequence header for `config_side` pixels square, the coded data one for
// `coded_side`.
Bytes still_headers(Codec codec, std::uint32_t config_side, std::uint32_t coded_side)
{
    // The file has one picture of type av01 or hvc1, with an ispe and a decoder configuration
    // property, and its coded data in mdat; the two sides given let the configuration and the
    // coded data each disagree with ispe's 64 x 64.
    bool const av1 = codec == Codec::Av1;
    auto box = [](std::string_view type, Bytes const& body) {
        Bytes b;
        append_be(b, static_cast<std::uint32_t>(8 + body.size()), 4);
        append(b, type);
        b.insert(b.end(), body.begin(), body.end());
        return b;
    };
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes b;
        for (auto const& p : parts) {
            b.insert(b.end(), p.begin(), p.end());
        }
        return b;
    };
    // The ftyp body: the major brand, a zero minor version, then the compatible brands.
    Bytes ftyp;
    append(ftyp, av1 ? "avif" : "heic");
    append_be(ftyp, 0, 4);
    append(ftyp, av1 ? "avifmif1miaf" : "heicmif1");
    Bytes hdlr(8, 0);
    std::memcpy(hdlr.data() + 4, "pict", 4);
    hdlr.insert(hdlr.end(), 13, 0);
    Bytes const pitm{0, 0, 0, 0, 0, 1};
    Bytes ispe(4, 0);
    append_be(ispe, 64, 4);
    append_be(ispe, 64, 4);
    Bytes config;
    Bytes coded;
    if (av1) {
        config = join({{0x81, 0x1F, 0x0C, 0x00}, av1_sequence_header(config_side, config_side)});
        coded = av1_sequence_header(coded_side, coded_side);
    } else {
        auto const sps = hevc_sps(config_side, config_side);
        // The hvcC record: 22 fixed bytes, zero except the version and the length size, then one
        // array holding the single parameter set behind its 2-byte length.
        config = Bytes(22, 0);
        config[0] = 1;
        config[21] = 3;  // four-byte NAL unit lengths
        config.insert(config.end(), {1, 0x80 | 33, 0, 1});
        append_be(config, static_cast<std::uint32_t>(sps.size()), 2);
        config.insert(config.end(), sps.begin(), sps.end());
        auto const unit = hevc_sps(coded_side, coded_side);
        // The coded data uses the 4-byte length prefix that config[21] announces.
        append_be(coded, static_cast<std::uint32_t>(unit.size()), 4);
        coded.insert(coded.end(), unit.begin(), unit.end());
    }
    Bytes const ipma{0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 2, 0x81, 0x82};
    Bytes iinf{0, 0, 0, 0, 0, 1};
    Bytes type;
    append(type, av1 ? "av01" : "hvc1");
    auto const infe = box("infe", join({{2, 0, 0, 0, 0, 1, 0, 0}, type, {0}}));
    iinf.insert(iinf.end(), infe.begin(), infe.end());
    auto const properties = join({box("ispe", ispe), box(av1 ? "av1C" : "hvcC", config)});
    auto const iprp = box("iprp", join({box("ipco", properties), box("ipma", ipma)}));
    // iloc holds the offset of the coded data, which ends the file; since every field has a fixed
    // width, a first build with offset 0 already has the final size, and size - coded.size() is
    // where mdat's body begins.
    auto build = [&](std::uint32_t data_at) {
        Bytes iloc{0, 0, 0, 0, 0x44, 0x00, 0, 1, 0, 1, 0, 0, 0, 1};
        append_be(iloc, data_at, 4);
        append_be(iloc, static_cast<std::uint32_t>(coded.size()), 4);
        auto const meta = box("meta", join({{0, 0, 0, 0},
                                            box("hdlr", hdlr),
                                            box("pitm", pitm),
                                            box("iloc", iloc),
                                            box("iinf", iinf),
                                            iprp}));
        return join({box("ftyp", ftyp), meta, box("mdat", coded)});
    };
    auto const size = build(0).size();
    return build(static_cast<std::uint32_t>(size - coded.size()));
}

// A PDF of the given objects and a trailer naming `root`; it carries no cross-reference table and
// no startxref.
Bytes pdf(std::string const& objects, std::string const& root)
{
    std::string text = "%PDF-1.7\n" + objects + "trailer\n<< /Root " + root + " >>\n%%EOF\n";
    return {text.begin(), text.end()};
}

Bytes pdf_loop()
{
    // Pages node 2 names itself both as its only kid and as its parent, and objects 3 and 4 refer
    // to each other, so a walk that follows references without remembering visited objects would
    // not end.
    return pdf("1 0 obj << /Type /Catalog /Pages 2 0 R /Next 3 0 R >> endobj\n"
               "2 0 obj << /Type /Pages /Kids [2 0 R] /Count 1 /Parent 2 0 R >> endobj\n"
               "3 0 obj << /A 4 0 R >> endobj\n4 0 obj << /A 3 0 R >> endobj\n",
               "1 0 R");
}

Bytes pdf_deep(int depth)
{
    // depth = 3 gives "[[[]]]": arrays nested inside each other under the catalog's /Deep key.
    auto const nested = std::string(depth, '[') + std::string(depth, ']');
    return pdf("1 0 obj << /Type /Catalog /Pages 2 0 R /Deep " + nested +
                   " >> endobj\n"
                   "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n",
               "1 0 R");
}

// Raw deflate of `data`, ended by a full flush: byte-aligned and needing nothing before it,
// so such pieces can follow each other in one stream.
Bytes deflate_piece(ByteView data)
{
    // windowBits -15 makes raw deflate with no header or checksum; the full flush ends the piece
    // on a byte boundary and resets the dictionary, so a decoder can read piece after piece. The
    // buffer, deflateBound plus 64, lets one call take all of the input.
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&z, data.size()) + 64);
    z.next_in = const_cast<std::uint8_t*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FULL_FLUSH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// A zlib stream of `count` copies of `unit`, written as one deflated piece repeated, so that
// gigabytes are made without compressing them.
Bytes zlib_of_copies(ByteView unit, std::uint64_t count)
{
    // With a 1 MiB unit of zeros and 65,536 copies the stream inflates to 64 GiB, while only one
    // piece is ever compressed and the rest are copied.
    auto const piece = deflate_piece(unit);
    Bytes out{0x78, 0xDA};
    for (std::uint64_t i = 0; i < count; ++i) {
        out.insert(out.end(), piece.begin(), piece.end());
    }
    out.insert(out.end(), {0x03, 0x00});  // an empty final block
    // The whole stream's Adler-32 comes from the unit's: starting at 1, the value for no data,
    // each adler32_combine appends one more copy, `count` times.
    auto const one = adler32(1, unit.data(), static_cast<uInt>(unit.size()));
    uLong sum = 1;
    for (std::uint64_t i = 0; i < count; ++i) {
        sum = adler32_combine(sum, one, static_cast<z_off_t>(unit.size()));
    }
    // zlib stores its checksum big-endian after the last block.
    append_be(out, static_cast<std::uint32_t>(sum), 4);
    return out;
}

Bytes zlib(ByteView data)
{
    uLongf len = compressBound(data.size());
    Bytes out(len);
    compress2(out.data(), &len, data.data(), data.size(), 9);
    out.resize(len);
    return out;
}

// One page whose content is zeros deflated `times` times over: 64 GiB once all are undone.
// With `attached`, the stream is an attachment called photo.jpg instead.
Bytes pdf_filter_bomb(int times, bool attached = false)
{
    // Layers follow the filters: the content starts as two zlib layers around the 64 GiB stream,
    // and each filter past the second adds one more, so times = 3 gives three /FlateDecode entries
    // and three layers.
    Bytes zeros(1 << 20, 0);
    auto content = zlib(zlib_of_copies(zeros, 65536));
    std::string filters;
    for (int i = 0; i < times; ++i) {
        filters += "/FlateDecode ";
        if (i >= 2) {
            content = zlib(content);
        }
    }
    // With `attached`, page 3 gets no /Contents; file spec 5 instead names stream 4 photo.jpg
    // through the catalog's embedded-file names.
    std::string const names =
        attached ? "/Names << /EmbeddedFiles << /Names [(photo.jpg) 5 0 R] >> >>" : "";
    std::string text = "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R " + names +
                       " >> endobj\n2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                       "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " +
                       (attached ? " >> endobj\n5 0 obj << /Type /Filespec /F (photo.jpg) "
                                   "/EF << /F 4 0 R >> >> endobj\n"
                                 : "/Contents 4 0 R >> endobj\n") +
                       "4 0 obj << /Length " + std::to_string(content.size()) + " /Filter [" +
                       filters + "] >>\nstream\n";
    Bytes b(text.begin(), text.end());
    b.insert(b.end(), content.begin(), content.end());
    append(b, "\nendstream\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n");
    return b;
}

// A PDF attached to a PDF attached to ... six deep.
Bytes pdf_nested_attachments()
{
    // The innermost document and six wrappings: the outermost carries attachments six levels deep.
    auto file = fixtures::make_deep_pdf({.marker = "m"});
    for (int i = 0; i < 6; ++i) {
        file = fixtures::make_deep_pdf({.marker = "m", .attachments = {{"inner.pdf", file}}});
    }
    return file;
}

// `length` objects each naming the next under `key`, from the catalog on.
Bytes pdf_chain(int length, std::string const& key)
{
    // The catalog names object 3 and object i names i + 1, so length 2 gives 3, 4, 5, the last
    // reference going to an object never defined.
    std::string objects = "1 0 obj << /Type /Catalog /Pages 2 0 R " + key +
                          " 3 0 R >> endobj\n"
                          "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n";
    for (int i = 3; i < length + 3; ++i) {
        objects += std::to_string(i) + " 0 obj << " + key + " " + std::to_string(i + 1) +
                   " 0 R >> endobj\n";
    }
    return pdf(objects, "1 0 R");
}

// A page tree `depth` levels deep, one node in each, the page at the bottom.
Bytes pdf_deep_page_tree(int depth)
{
    // Pages nodes 2 to depth + 1 each have the next as their only kid, and the page is object
    // depth + 2: depth 2 gives nodes 2 and 3 and page 4.
    std::string objects = "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n";
    for (int i = 2; i < depth + 2; ++i) {
        objects += std::to_string(i) + " 0 obj << /Type /Pages /Kids [" + std::to_string(i + 1) +
                   " 0 R] /Count 1 /Parent " + std::to_string(std::max(i - 1, 2)) +
                   " 0 R >> endobj\n";
    }
    objects += std::to_string(depth + 2) + " 0 obj << /Type /Page /Parent " +
               std::to_string(depth + 1) + " 0 R /MediaBox [0 0 612 792] >> endobj\n";
    return pdf(objects, "1 0 R");
}

// A ZIP of entries holding nothing but zeros, `inflated` bytes each; `lie` rewrites the
// central directory's sizes to claim tiny entries.
// Entries of zeros, but for those named in `literal`, which hold the text given.
Bytes zip_of(std::vector<std::pair<std::string, std::size_t>> const& entries, bool lie = false,
             std::map<std::string, std::string> const& literal = {})
{
    // Local headers with raw deflate data come first, then the central directory and its end
    // record; equal-sized zero entries reuse one compressed body, so eight 1 GiB entries cost a
    // single compression.
    struct Entry {
        std::string name;
        Bytes data;
        std::uint32_t crc, size, offset;
    };
    std::vector<Entry> done;
    for (auto const& [name, inflated] : entries) {
        if (auto const text = literal.find(name); text != literal.end()) {
            Bytes z(compressBound(text->second.size()));
            uLongf size = z.size();
            compress(z.data(), &size, reinterpret_cast<Bytef const*>(text->second.data()),
                     text->second.size());
            // compress writes zlib; cutting its 2-byte header and 4-byte Adler-32 leaves the raw
            // deflate that ZIP method 8 holds.
            Entry e{name, Bytes(z.begin() + 2, z.begin() + static_cast<long>(size) - 4), 0,
                    static_cast<std::uint32_t>(text->second.size()), 0};
            e.crc = static_cast<std::uint32_t>(
                crc32(0, reinterpret_cast<Bytef const*>(text->second.data()),
                      static_cast<uInt>(text->second.size())));
            done.push_back(std::move(e));
            continue;
        }
        // Only zero-filled entries are reused, matched by inflated size; a literal entry's size is
        // its text length, and the literal check keeps such text from being taken for zeros of
        // equal length.
        auto same = std::find_if(done.begin(), done.end(), [&](Entry const& e) {
            return e.size == inflated && !literal.count(e.name);
        });
        if (same != done.end()) {  // many entries of one size deflate alike
            auto e = *same;
            e.name = name;
            done.push_back(std::move(e));
            continue;
        }
        auto z = deflate_zeros(inflated);
        Entry e{name, Bytes(z.begin() + 2, z.end() - 4), 0, 0, 0};  // raw deflate
        std::vector<std::uint8_t> zeros(1 << 20);
        uLong crc = crc32(0, nullptr, 0);
        // The CRC runs over the same 1 MiB of zeros slice by slice, so the 2 GiB never exist in
        // memory.
        for (std::size_t at = 0; at < inflated; at += zeros.size()) {
            crc =
                crc32(crc, zeros.data(), static_cast<uInt>(std::min(zeros.size(), inflated - at)));
        }
        e.crc = static_cast<std::uint32_t>(crc);
        // Sizes go into 32-bit fields; 2 << 30, the largest used here, is 2,147,483,648 and still
        // fits.
        e.size = static_cast<std::uint32_t>(inflated);
        done.push_back(std::move(e));
    }
    Bytes b;
    // The central record adds a version-made-by field before the shared fields and, after the name
    // lengths, comment, disk and attribute fields and the local header's offset. With `lie`, only
    // the central record claims 10 bytes for both sizes; local headers keep the true ones.
    auto header = [&](Entry const& e, bool central) {
        append_le(b, central ? 0x02014b50 : 0x04034b50, 4);
        if (central) {
            append_le(b, 20, 2);
        }
        append_le(b, 20, 2);
        append_le(b, 0, 2);
        append_le(b, 8, 2);  // deflate
        append_le(b, 0, 4);  // time and date
        append_le(b, e.crc, 4);
        append_le(b, central && lie ? 10 : static_cast<std::uint32_t>(e.data.size()), 4);
        append_le(b, central && lie ? 10 : e.size, 4);
        append_le(b, static_cast<std::uint32_t>(e.name.size()), 2);
        append_le(b, 0, 2);
        if (central) {
            append_le(b, 0, 2);
            append_le(b, 0, 2);
            append_le(b, 0, 2);
            append_le(b, 0, 4);
            append_le(b, e.offset, 4);
        }
        append(b, e.name);
    };
    for (auto& e : done) {
        // Each entry's offset is taken as its local header is written, for the central record to
        // point back to.
        e.offset = static_cast<std::uint32_t>(b.size());
        header(e, false);
        b.insert(b.end(), e.data.begin(), e.data.end());
    }
    auto const cd = b.size();
    for (auto const& e : done) {
        header(e, true);
    }
    auto const cd_size = b.size() - cd;
    // End record: zero disk numbers, the entry count twice in 16-bit fields, the directory's size
    // and offset, and an empty comment.
    append_le(b, 0x06054b50, 4);
    append_le(b, 0, 4);
    append_le(b, static_cast<std::uint32_t>(done.size()), 2);
    append_le(b, static_cast<std::uint32_t>(done.size()), 2);
    append_le(b, static_cast<std::uint32_t>(cd_size), 4);
    append_le(b, static_cast<std::uint32_t>(cd), 4);
    append_le(b, 0, 2);
    return b;
}

// The classic entity bomb: ten entities of ten references each, nine deep.
Bytes svg_entity_bomb()
{
    // Each level holds ten references to the level below, so &lol9; stands for 10^9 copies of
    // "lol", 3,000,000,000 bytes, from a document of under a kilobyte.
    std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ENTITY lol \"lol\">\n";
    std::string previous = "lol";
    for (int level = 1; level <= 9; ++level) {
        auto const name = "lol" + std::to_string(level);
        doc += "<!ENTITY " + name + " \"";
        for (int i = 0; i < 10; ++i) {
            doc += "&" + previous + ";";
        }
        doc += "\">\n";
        previous = name;
    }
    doc += "]>\n<svg xmlns=\"http://www.w3.org/2000/svg\"><text>&lol9;</text></svg>\n";
    return {doc.begin(), doc.end()};
}

// A compressed drawing of spaces that unpacks to gigabytes.
Bytes svgz_of_spaces()
{
    // windowBits 15 + 16 makes a gzip stream; the opening tag is followed by 2048 slices of 1 MiB
    // of spaces, 2 GiB in all, and no closing tag.
    std::string const start = "<svg xmlns=\"http://www.w3.org/2000/svg\">";
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    Bytes out;
    Bytes buf(1 << 16);
    std::vector<std::uint8_t> spaces(1 << 20, ' ');
    auto feed = [&](std::uint8_t const* data, std::size_t size, int flush) {
        z.next_in = const_cast<std::uint8_t*>(data);
        z.avail_in = static_cast<uInt>(size);
        do {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            deflate(&z, flush);
            out.insert(out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
        } while (z.avail_out == 0);
    };
    feed(reinterpret_cast<std::uint8_t const*>(start.data()), start.size(), Z_NO_FLUSH);
    for (int i = 0; i < 2048; ++i) {
        feed(spaces.data(), spaces.size(), i == 2047 ? Z_FINISH : Z_NO_FLUSH);
    }
    deflateEnd(&z);
    return out;
}

// ZIP archives inside each other, `levels` deep, the innermost holding a note.
Bytes nested_zips(int levels)
{
    // `levels` counts the archives: 1 is the archive holding note.txt alone, and each further
    // level stores the previous archive uncompressed as inner.zip.
    auto inner = fixtures::zip_archive({{.name = "note.txt", .content = "hello"}});
    for (int level = 1; level < levels; ++level) {
        inner = fixtures::zip_archive({{.name = "inner.zip",
                                        .content = std::string(inner.begin(), inner.end()),
                                        .stored = true}});
    }
    return inner;
}

// A gzipped tar whose one header announces a picture of `size` bytes that never follow.
Bytes tar_gz_announcing(std::uint64_t size)
{
    // A 512-byte ustar header with name, mode, owner ids, the octal size, a zero modification time
    // and type '0'; only 4096 bytes of zeros follow, far fewer than announced.
    Bytes header(512, 0);
    auto put = [&](std::size_t at, std::string const& s) {
        std::copy(s.begin(), s.end(), header.begin() + static_cast<long>(at));
    };
    put(0, "photo.jpg");
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    char octal[16];
    std::snprintf(octal, sizeof octal, "%011llo", static_cast<unsigned long long>(size));
    put(124, octal);
    put(136, "00000000000");
    header[156] = '0';
    put(257, "ustar");
    put(263, "00");
    // The checksum is the byte sum of the header with its own field as eight spaces; it is written
    // as six octal digits and a NUL, and byte 155 keeps its space.
    std::fill(header.begin() + 148, header.begin() + 156, ' ');
    unsigned sum = 0;
    for (auto const b : header) {
        sum += b;
    }
    std::snprintf(octal, sizeof octal, "%06o", sum);
    put(148, octal);
    header[154] = 0;
    header.resize(512 + 4096, 0);  // a little of the picture
    auto const gz = fixtures::gzip_named(std::string(header.begin(), header.end()), "");
    return gz;
}

// One hostile row: `name` is the file name handed to the cleaner, `build` makes the bytes, and
// `allowed` lists every sentence the cleaner may answer with.
struct BombCase {
    std::string_view label;
    std::string name;
    Build build;
    std::vector<std::string_view> allowed;  // accepted refusals; empty text means "cleaned"
};

// `exited` is true only when the child ran to its end and wrote its whole message; a signal, a
// crash or a short write leaves it false.
struct Outcome {
    bool exited = false;
    std::string message;
    // Taken from ru_maxrss, which Linux reports in kilobytes.
    long peak_kb = 0;
    double cpu_s = 0;  // user and system time
};

// The child's address space as it stands, in bytes.
rlim_t address_space()
{
    // The first field of /proc/self/statm is the total program size in pages; times the page size
    // it gives bytes, and an unreadable file gives 0.
    unsigned long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &pages) != 1) {
            pages = 0;
        }
        std::fclose(f);
    }
    return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// Cleans `input` in a child process. With `headroom`, the child may map only that many bytes
// more than it holds when it starts.
Outcome run_isolated(std::string const& name, Bytes const& input, rlim_t headroom = 0)
{
    // The child may cap its address space, cleans, and sends any exception's message, empty on
    // success, through a pipe; the parent reads it and collects exit status and resource use with
    // wait4, so peak and CPU time belong to this case alone. A failed pipe returns a default
    // Outcome, which fails the exited check.
    int fds[2];
    if (pipe(fds) != 0) {
        return {};
    }
    pid_t const pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (headroom > 0) {
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            // The cap counts from what the child already maps, so 64 MiB of headroom means 64 MiB
            // beyond the test binary and its inherited heap, whatever their size.
            limit.rlim_cur = address_space() + headroom;
            if (setrlimit(RLIMIT_AS, &limit) != 0) {
                // Status 4 marks a limit that could not be set; any status but 0 counts as not
                // exited.
                _exit(4);
            }
        }
        std::string message;
        try {
            strip_metadata(name, input);
        } catch (std::exception const& e) {
            message = e.what();
        }
        auto const n = write(fds[1], message.data(), message.size());
        // _exit skips atexit handlers and stdio flushing, so output the parent buffered before the
        // fork is not written twice; status 3 marks a short write.
        _exit(n == static_cast<ssize_t>(message.size()) ? 0 : 3);
    }
    close(fds[1]);
    Outcome outcome;
    char buf[512];
    // The pipe is drained before waiting, so a message larger than the pipe's buffer cannot leave
    // the child blocked while the parent waits for it.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
        outcome.message.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    // A child ended by a signal is not WIFEXITED, and a nonzero status also counts as a failure.
    outcome.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    outcome.peak_kb = usage.ru_maxrss;
    auto const seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    outcome.cpu_s = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return outcome;
}

// A bare JPEG XL codestream whose size header announces `width` x `height` (each above 8,192
// and at most 262,144, which libjxl's level 10 allows), with default image metadata and
// nothing after it.
Bytes jxl_header(std::uint32_t width, std::uint32_t height)
{
    // Fields go in least significant bit first: 1 + 2 + 18 + 3 + 2 + 18 + 1 = 45 bits, emitted as
    // 6 bytes with the top 3 bits of the last one zero, before 16 zero bytes of padding.
    Bytes b{0xFF, 0x0A};
    std::uint64_t bits = 0;
    int used = 0;
    auto put = [&](std::uint64_t value, int n) {
        bits |= value << used;
        used += n;
    };
    put(0, 1);                       // not a small image
    put(2, 2), put(height - 1, 18);  // the third of U32's forms: 18 bits plus one
    put(0, 3);                       // no aspect ratio: the width follows
    put(2, 2), put(width - 1, 18);
    put(1, 1);  // all image metadata at its defaults
    for (; used > 0; used -= 8, bits >>= 8) {
        b.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    }
    b.resize(b.size() + 16, 0);
    return b;
}

// A WAV whose million empty chunks stand between its format and its samples.
Bytes wav_of_many_chunks(std::size_t chunks)
{
    // After a 16-byte fmt chunk come `chunks` bext chunks of size 0, 8 bytes each, then 1600 bytes
    // of zero samples: a million chunks make 8 MB of headers around 1600 bytes of audio.
    Bytes b{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    auto le32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    };
    b.insert(b.end(), {'f', 'm', 't', ' '});
    le32(16);
    b.insert(b.end(), {1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0});
    for (std::size_t i = 0; i < chunks; ++i) {
        b.insert(b.end(), {'b', 'e', 'x', 't', 0, 0, 0, 0});
    }
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    le32(1600);
    b.resize(b.size() + 1600, 0);
    // The RIFF size is patched last, once known: every byte after the first 8.
    auto const size = static_cast<std::uint32_t>(b.size() - 8);
    for (int i = 0; i < 4; ++i) {
        b[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    return b;
}

// An MP3 of nothing but a hundred thousand empty ID3v2 tags, one after another.
Bytes mp3_of_many_tags(std::size_t tags)
{
    // Each tag is a bare 10-byte header, so 100,000 of them make 1,000,000 bytes and not a single
    // audio frame.
    Bytes b;
    for (std::size_t i = 0; i < tags; ++i) {
        b.insert(b.end(), {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0});
    }
    return b;
}

// ---- Real files whose headers alone announce a bomb: built by the libraries, then their
// sizes rewritten, with hardly any data left behind them.

// Both headers announce 12,000 x 11,000 pixels and carry only a few bytes of pixel data: a
// decoder that read on before checking would fail with the unreadable sentence instead.
Bytes huge_jpeg()
{
    // The frame header starts with the marker, a 2-byte length and a precision byte, so the height
    // lies 5 bytes past the marker and the width 2 bytes after it.
    auto jpeg = fixtures::jpeg_image(Mode::RGB, 16, 16, fixtures::solid_rgb(16, 16, {1, 2, 3}));
    Bytes const sof_marker{0xFF, 0xC0};
    auto const sof = std::search(jpeg.begin(), jpeg.end(), sof_marker.begin(), sof_marker.end());
    auto const at = static_cast<std::size_t>(sof - jpeg.begin()) + 5;
    jpeg.at(at) = 11000 >> 8, jpeg.at(at + 1) = 11000 & 0xFF;
    jpeg.at(at + 2) = 12000 >> 8, jpeg.at(at + 3) = 12000 & 0xFF;
    return jpeg;
}

Bytes huge_png()
{
    return fixtures::png_file({fixtures::ihdr(12000, 11000, 8, 2), fixtures::idat(Bytes(64)),
                               fixtures::png_chunk("IEND", {})});
}

// Headers announcing 12,000 x 11,000 pixels, with hardly any data behind them.
Bytes huge_tiff()
{
    // StripByteCounts claims 132,000,000 bytes, exactly 12,000 x 11,000 one-byte pixels, far more
    // than the file holds.
    return fixtures::handmade_tiff({{256, 4, 12000},
                                    {257, 4, 11000},
                                    {258, 3, 8},
                                    {259, 3, 1},
                                    {262, 3, 1},
                                    {273, 4, 200},
                                    {277, 3, 1},
                                    {278, 4, 11000},
                                    {279, 4, 132000000}});
}

// `frame_beyond_screen` picks which of screen and frame is 12,000 x 11,000; the other stays 1 x 1.
Bytes huge_gif(bool frame_beyond_screen)
{
    Bytes b{'G', 'I', 'F', '8', '9', 'a'};
    // Writes 16 bits little-endian; the ternaries call it twice through the comma operator.
    auto u16 = [&](unsigned v) { b.push_back(v & 0xFF), b.push_back(v >> 8 & 0xFF); };
    frame_beyond_screen ? (u16(1), u16(1)) : (u16(12000), u16(11000));
    b.insert(b.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255});
    b.push_back(0x2C);
    u16(0), u16(0);
    frame_beyond_screen ? (u16(12000), u16(11000)) : (u16(1), u16(1));
    b.insert(b.end(), {0, 2, 2, 0x44, 0x01, 0, 0x3B});
    return b;
}

// The RIFF size 26 counts the array's 34 bytes less the first 8, and the chunk size 14 counts the
// bytes after the 20 that precede the chunk body.
Bytes huge_webp()
{
    // a lossless header for 16,384 x 16,384 pixels
    Bytes b{'R', 'I', 'F', 'F',  26,   0,    0,    0,    'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 14,
            0,   0,   0,   0x2F, 0xFF, 0xFF, 0xFF, 0x0F, 0,   0,   0,   0,   0,   0,   0,   0,   0};
    return b;
}

Bytes huge_bmp()
{
    // The fixture is cut to its 54 header bytes and the low halves of the little-endian width and
    // height are rewritten; their high bytes are already zero for a 4 x 4 image, so the sides
    // become exactly 12,000 and 11,000.
    auto b = fixtures::bmp_file({.image = fixtures::pattern(Mode::RGB, 4, 4)});
    b.resize(54);
    b[18] = 0xE0, b[19] = 0x2E;  // 12000
    b[22] = 0xF8, b[23] = 0x2A;  // 11000
    return b;
}

// `file` with every ispe box declaring `width` x `height`.
Bytes with_declared_size(Bytes file, std::uint32_t width, std::uint32_t height)
{
    // An ispe box's type is followed by 4 bytes of version and flags, then big-endian width and
    // height at 8 and 12 bytes past the type; every occurrence of the four letters is rewritten.
    for (std::size_t at = 0; at + 16 <= file.size(); ++at) {
        if (std::memcmp(&file[at], "ispe", 4) == 0) {
            for (int i = 0; i < 4; ++i) {
                file[at + 8 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
                file[at + 12 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
            }
        }
    }
    return file;
}

// A HEIC announcing 12,000 x 11,000 pixels, cut before its coded data when `cut` is set.
Bytes huge_heic(bool cut)
{
    // Cutting keeps mdat's type and only 4 bytes of its body.
    auto bomb = with_declared_size(fixtures::make_heif({}), 12000, 11000);
    if (cut) {
        std::string_view const text{reinterpret_cast<char const*>(bomb.data()), bomb.size()};
        bomb.resize(text.find("mdat") + 8);
    }
    return bomb;
}

class Bomb : public testing::TestWithParam<BombCase> {};

// Each row runs in its own child; the answer must equal one allowed sentence exactly, and peak
// resident memory must stay below 1536 x 1024 KB, 1.5 GiB, printed with the CPU time for every
// row.
TEST_P(Bomb, IsRefusedOrCleanedWithinBoundedMemory)
{
    auto const& c = GetParam();
    auto const input = c.build();
    auto const outcome = run_isolated(c.name, input);
    ASSERT_TRUE(outcome.exited) << "the cleaner crashed";
    EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), outcome.message), c.allowed.end())
        << "unexpected answer: " << outcome.message;
    std::cout << "[ peak     ] " << c.label << ": " << outcome.peak_kb / 1024 << " MB, "
              << outcome.cpu_s << " s of CPU\n";
    EXPECT_LT(outcome.peak_kb, 1536L * 1024) << "peak memory";
}

// Sentences are compared whole, so each constant must match the cleaner's text to the letter.
constexpr std::string_view TOO_LARGE = "Image is too large to process safely.";
constexpr std::string_view UNREADABLE = "Could not read this image file.";
// The answer when no exception left the cleaner: the child then writes nothing into the pipe.
constexpr std::string_view CLEANED = "";
constexpr std::string_view AUDIO_UNREADABLE =
    "Could not process this audio file (unsupported or corrupt format).";
constexpr std::string_view PDF_UNREADABLE =
    "Could not read this PDF (it may be encrypted or corrupt).";
constexpr std::string_view OFFICE_UNREADABLE = "Could not read this Office document.";
// UNSUPPORTED views this string; defined earlier in the same unit, the string is initialised first
// and lives as long as the view.
std::string const UNSUPPORTED_SENTENCE = fixtures::unsupported_sentence();
std::string_view const UNSUPPORTED = UNSUPPORTED_SENTENCE;
constexpr std::string_view OUT_OF_TIME = "This file took too long to clean, so no copy was made.";
constexpr std::string_view OFFICE_TOO_LARGE = "This Office document is too large to clean safely.";
constexpr std::string_view ODF_UNREADABLE = "Could not read this OpenDocument file.";
constexpr std::string_view ODF_TOO_LARGE = "This OpenDocument file is too large to clean safely.";
constexpr std::string_view EPUB_TOO_LARGE = "This EPUB is too large to clean safely.";
// Used as the literal text of the META-INF entries in the ODF and EPUB rows, beside the entry that
// inflates to gigabytes.
constexpr char const* ODF_MANIFEST =
    "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\"/>";
constexpr char const* EPUB_CONTAINER =
    "<container xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>"
    "<rootfile full-path=\"content.opf\"/></rootfiles></container>";
constexpr std::string_view ARCHIVE_TOO_LARGE = "This archive is too large to clean safely.";
constexpr std::string_view ARCHIVE_UNREADABLE = "Could not read this archive.";
constexpr std::string_view DRAWING_UNREADABLE = "Could not read this drawing.";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Hostile, Bomb, testing::Values(
    BombCase{"PngBillionsOfPixels", "x.png", [] { return png(100000, 100000); }, {TOO_LARGE}},
    BombCase{"PngTextInflatesToGigabytes", "x.png", png_text_bomb, {CLEANED, UNREADABLE}},
    BombCase{"JpegBillionsOfPixels", "x.jpg", [] { return jpeg(65000, 65000); }, {TOO_LARGE}},
    BombCase{"GifBillionsOfPixels", "x.gif", [] { return gif(65000, 65000, 1, 1); }, {TOO_LARGE}},
    BombCase{"PngCutAfterHeader", "x.png", [] { return cut_after(png(100000, 100000), "IHDR", 17); },
             {TOO_LARGE}},
    BombCase{"JpegCutAfterFrameHeader", "x.jpg",
             [] { return cut_after(jpeg(65000, 65000), "\xFF\xC0", 11); }, {TOO_LARGE}},
    BombCase{"PngCutInsideHeader", "x.png", [] { return cut_after(png(100000, 100000), "IHDR", 8); },
             {TOO_LARGE}},
    // libjpeg skips a marker without a length, and stray bytes, on its way to the frame header.
    BombCase{"JpegMarkerWithoutLengthBeforeFrame", "x.jpg",
             [] { return cut_after(after_start(jpeg(65000, 65000), {0xFF, 0xD0}), "\xFF\xC0", 7); },
             {TOO_LARGE}},
    BombCase{"JpegStrayBytesBeforeFrame", "x.jpg",
             [] { return cut_after(after_start(jpeg(65000, 65000), {0xFF, 0xE0, 0x00, 0x04, 'a', 'b', 'x', 'y', 'z'}), "\xFF\xC0", 7); },
             {TOO_LARGE}},
    BombCase{"GifFrameLargerThanScreen", "x.gif", [] { return gif(1, 1, 65000, 65000); },
             {TOO_LARGE}},
    BombCase{"GifFrameHeaderCutShort", "x.gif",
             [] { return cut_after(gif(1, 1, 65000, 65000), "\x2C", 9); }, {TOO_LARGE}},
    BombCase{"GifScreenCutShort", "x.gif", [] { return cut_after(gif(65000, 65000, 1, 1), "GIF89a", 7); },
             {TOO_LARGE}},
    BombCase{"BmpHeaderCutShort", "x.bmp", [] { return cut_after(bmp(100000, 100000), "BM", 24); },
             {TOO_LARGE}},
    BombCase{"BmpBillionsOfPixels", "x.bmp", [] { return bmp(100000, -100000); }, {TOO_LARGE}},
    BombCase{"TiffBillionsOfPixels", "x.tif", [] { return tiff(100000, 100000, 1); }, {TOO_LARGE}},
    BombCase{"TiffCutBeforeItsPixels", "x.tif",
             [] { auto file = tiff(100000, 100000, 1); file.pop_back(); return file; }, {TOO_LARGE}},
    BombCase{"TiffThousandsOfDirectories", "x.tif", [] { return tiff(1, 1, 5000); },
             {CLEANED, UNREADABLE}},
    // Every page is decoded, so the limit is theirs together: 20 pages of 8 megapixels.
    BombCase{"TiffPagesTogetherPastTheLimit", "x.tif", [] { return tiff(4000, 2000, 20, true); },
             {TOO_LARGE}},
    BombCase{"GifFramesTogetherPastTheLimit", "x.gif", [] { return gif_frames(10000, 10000, 2); },
             {TOO_LARGE}},
    BombCase{"GifHundredThousandTinyFrames", "x.gif", [] { return gif_frames(1, 1, 200000); },
             {TOO_LARGE}},
    BombCase{"WebpBillionsOfPixels", "x.webp", [] { return webp_vp8x(16384, 16384); },
             {TOO_LARGE}},
    BombCase{"WebpLosslessHeaderOnly", "x.webp", [] { return webp_vp8l(16384, 16384); },
             {TOO_LARGE}},
    BombCase{"AvifGridCanvasBeyondItsTiles", "x.avif", [] { return avif_grid_canvas(false); },
             {TOO_LARGE}},
    BombCase{"AvifGridCanvasCutShort", "x.avif", [] { return avif_grid_canvas(true); },
             {TOO_LARGE}},
    // The decoder allocates what the AV1 sequence header says, not what ispe says.
    BombCase{"AvifSequenceHeaderBeyondItsIspe", "x.avif",
             [] { return still_headers(Codec::Av1, 12000, 64); }, {TOO_LARGE}},
    BombCase{"AvifCodedDataBeyondItsProperties", "x.avif",
             [] { return still_headers(Codec::Av1, 64, 12000); }, {TOO_LARGE}},
    BombCase{"AvifHeadersWithinTheLimit", "x.avif",
             [] { return still_headers(Codec::Av1, 64, 64); }, {UNREADABLE}},
    BombCase{"HeicParameterSetBeyondItsIspe", "x.heic",
             [] { return still_headers(Codec::Hevc, 12000, 64); }, {TOO_LARGE}},
    BombCase{"HeicCodedDataBeyondItsProperties", "x.heic",
             [] { return still_headers(Codec::Hevc, 64, 12000); }, {TOO_LARGE}},
    BombCase{"HeicHeadersWithinTheLimit", "x.heic",
             [] { return still_headers(Codec::Hevc, 64, 64); }, {UNREADABLE}},
    BombCase{"JpegFrameHeaderRewritten", "x.jpg", huge_jpeg, {TOO_LARGE}},
    BombCase{"PngHeaderWithLittleData", "x.png", huge_png, {TOO_LARGE}},
    BombCase{"TiffHeaderWithLittleData", "x.tif", huge_tiff, {TOO_LARGE}},
    BombCase{"GifScreenWithLittleData", "x.gif", [] { return huge_gif(false); }, {TOO_LARGE}},
    BombCase{"GifFrameBeyondItsScreen", "x.gif", [] { return huge_gif(true); }, {TOO_LARGE}},
    BombCase{"WebpLosslessHeaderWithLittleData", "x.webp", huge_webp, {TOO_LARGE}},
    BombCase{"BmpHeaderWithLittleData", "x.bmp", huge_bmp, {TOO_LARGE}},
    BombCase{"HeicIspeBeyondItsPicture", "bomb.heic", [] { return huge_heic(false); }, {TOO_LARGE}},
    BombCase{"HeicIspeCutBeforeItsData", "bomb.heic", [] { return huge_heic(true); }, {TOO_LARGE}},
    BombCase{"PdfObjectsReferToEachOther", "x.pdf", pdf_loop, {CLEANED, PDF_UNREADABLE}},
    BombCase{"PdfNestedTenThousandDeep", "x.pdf", [] { return pdf_deep(10'000); }, {CLEANED, PDF_UNREADABLE}},
    BombCase{"PdfNestedAHundredThousandDeep", "x.pdf", [] { return pdf_deep(100'000); },
             {CLEANED, PDF_UNREADABLE}},
    BombCase{"PdfContentDeflatedTwice", "x.pdf", [] { return pdf_filter_bomb(2); }, {CLEANED}},
    BombCase{"PdfContentDeflatedThrice", "x.pdf", [] { return pdf_filter_bomb(3); }, {CLEANED}},
    BombCase{"PdfAttachmentDeflatedTwice", "x.pdf", [] { return pdf_filter_bomb(2, true); },
             {"Could not clean attachment photo.jpg inside this file: it is too large to clean safely."}},
    BombCase{"PdfAttachmentsNestedSixDeep", "x.pdf", pdf_nested_attachments, {MEMBER_BOMB}},
    BombCase{"PdfChainOfAHundredThousandObjects", "x.pdf", [] { return pdf_chain(100'000, "/Next"); },
             {CLEANED, PDF_UNREADABLE}},
    BombCase{"PdfPageTreeAHundredThousandDeep", "x.pdf", [] { return pdf_deep_page_tree(100'000); },
             {"This PDF's page tree is too deep to clean safely."}},
    BombCase{"PdfPageTreeAThousandDeep", "x.pdf", [] { return pdf_deep_page_tree(1'000); }, {CLEANED}},
    BombCase{"ZipEditedPartInflatesToGigabytes", "x.docx",
             [] { return zip_of({{"[Content_Types].xml", std::size_t{2} << 30}}); },
             {OFFICE_TOO_LARGE}},
    BombCase{"ZipKeptPartInflatesToGigabytes", "x.docx",
             [] { return zip_of({{"[Content_Types].xml", 100}, {"word/fonts/font1.odttf", std::size_t{2} << 30}}); },
             {CLEANED}},
    BombCase{"DocxOfEightGigabytesOfZeros", "x.docx",
             [] {
                 // Eight 1 GiB entries of zeros share one compressed body through zip_of's reuse
                 // of equal sizes, 8 GiB once inflated.
                 std::vector<std::pair<std::string, std::size_t>> parts{{"[Content_Types].xml", 100}};
                 for (int i = 1; i <= 8; ++i) {
                     parts.emplace_back("word/fonts/zeros" + std::to_string(i) + ".odttf", std::size_t{1} << 30);
                 }
                 return zip_of(parts);
             },
             {CLEANED}},
    BombCase{"ZipOfAMillionEntries", "x.docx", [] { return fixtures::many_entries(1'000'000); },
             {OFFICE_TOO_LARGE}},
    BombCase{"ZipOfAMillionEntriesNamedAsNoDocument", "x.bin", [] { return fixtures::many_entries(1'000'000); },
             {UNSUPPORTED}},
    BombCase{"ArchiveOfAMillionEntries", "x.zip", [] { return fixtures::many_entries(1'000'000); },
             {ARCHIVE_TOO_LARGE}},
    BombCase{"ArchiveOfEightGigabytesOfZeros", "x.zip",
             [] {
                 // The same eight 1 GiB entries, with no content-types part, named as a plain
                 // archive.
                 std::vector<std::pair<std::string, std::size_t>> parts;
                 for (int i = 1; i <= 8; ++i) {
                     parts.emplace_back("zeros" + std::to_string(i) + ".bin", std::size_t{1} << 30);
                 }
                 return zip_of(parts);
             },
             {CLEANED}},
    BombCase{"ArchivePictureInflatesToGigabytes", "x.zip",
             [] { return zip_of({{"photo.jpg", std::size_t{2} << 30}}); },
             {"Could not clean photo.jpg inside this file: it is too large to clean inside an archive."}},
    BombCase{"ArchiveCentralDirectoryLies", "x.zip",
             [] { return zip_of({{"a.jpg", 100}, {"b.jpg", std::size_t{64} << 20}}, true); },
             {ARCHIVE_UNREADABLE, "Could not clean a.jpg inside this file: Could not read this image file."}},
    BombCase{"ArchivesNestedToTheBound", "x.zip", [] { return nested_zips(MAX_MEMBER_DEPTH + 1); }, {CLEANED}},
    BombCase{"ArchivesNestedBeyondTheBound", "x.zip", [] { return nested_zips(MAX_MEMBER_DEPTH + 2); },
             {MEMBER_BOMB}},
    BombCase{"TarGzAnnouncesAPictureOfGigabytes", "x.tar.gz", [] { return tar_gz_announcing(std::uint64_t{10} << 30); },
             {"Could not clean photo.jpg inside this file: it is too large to clean inside an archive."}},
    BombCase{"SvgEntitiesExpandToGigabytes", "x.svg", svg_entity_bomb, {DRAWING_UNREADABLE}},
    BombCase{"SvgzInflatesToGigabytes", "x.svgz", svgz_of_spaces, {"This drawing is too large to clean safely."}},
    BombCase{"ZipCentralDirectoryLies", "x.docx",
             [] { return zip_of({{"[Content_Types].xml", 100}, {"word/document.xml", std::size_t{64} << 20}}, true); },
             {CLEANED, OFFICE_UNREADABLE}},
    BombCase{"PackageOfManyHugePictures", "x.docx",
             [] {
                 // Six 300 MiB pictures share one compressed body; the content-types size of 0
                 // goes unused because its literal text "<Types/>" is written instead.
                 std::vector<std::pair<std::string, std::size_t>> entries{{"[Content_Types].xml", 0}};
                 for (int i = 1; i <= 6; ++i) {
                     entries.emplace_back("word/media/image" + std::to_string(i) + ".jpeg", std::size_t{300} << 20);
                 }
                 return zip_of(entries, false, {{"[Content_Types].xml", "<Types/>"}});
             },
             // The row is about memory: 1.8 GB of members never held at once. On a loaded
             // machine the file's deadline may end it first, which bounds it just as well.
             {"Could not clean word/media/image1.jpeg inside this file: Could not read this image file.",
              OUT_OF_TIME}},
    BombCase{"OdtContentInflatesToGigabytes", "x.odt",
             [] { return zip_of({{"META-INF/manifest.xml", 0}, {"content.xml", std::size_t{2} << 30}},
                                false, {{"META-INF/manifest.xml", ODF_MANIFEST}}); },
             {ODF_TOO_LARGE}},
    BombCase{"OdtKeptPartInflatesToGigabytes", "x.odt",
             [] { return zip_of({{"META-INF/manifest.xml", 0}, {"layout-cache", std::size_t{2} << 30}},
                                false, {{"META-INF/manifest.xml", ODF_MANIFEST}}); },
             {CLEANED}},
    BombCase{"FlatOdtEntityBomb", "x.fodt", fixtures::flat_odf_entity_bomb, {ODF_UNREADABLE}},
    BombCase{"FlatOdtOfGigabytes", "x.fodt",
             [] { return Bytes(std::size_t{80} << 20, ' '); }, {ODF_TOO_LARGE}},
    BombCase{"EpubPackageDocumentInflatesToGigabytes", "x.epub",
             [] { return zip_of({{"META-INF/container.xml", 0}, {"content.opf", std::size_t{2} << 30}},
                                false, {{"META-INF/container.xml", EPUB_CONTAINER}}); },
             {EPUB_TOO_LARGE}},
    BombCase{"PackagesNestedToTheBound", "x.docx",
             [] { return fixtures::nested_docx(MAX_MEMBER_DEPTH + 1); }, {CLEANED}},
    BombCase{"PackagesNestedBeyondTheBound", "x.docx",
             [] { return fixtures::nested_docx(MAX_MEMBER_DEPTH + 2); }, {MEMBER_BOMB}},
    BombCase{"JxlHeaderOfBillionsOfPixels", "x.jxl", [] { return jxl_header(100000, 100000); },
             {TOO_LARGE, UNREADABLE}},
    BombCase{"JxlHeaderAboveThePixelLimit", "x.jxl", [] { return jxl_header(12000, 12000); },
             {TOO_LARGE}},
    BombCase{"WavOfAMillionChunks", "x.wav", [] { return wav_of_many_chunks(1'000'000); },
             {CLEANED, AUDIO_UNREADABLE}},
    BombCase{"Mp3OfAHundredThousandTags", "x.mp3", [] { return mp3_of_many_tags(100'000); },
             {AUDIO_UNREADABLE}}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

// ---- Images within the pixel limit but beyond the memory at hand.

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;  // its allocator ends the process rather than fail
#else
// Without the sanitizer the address-space cap applies and these rows run.
constexpr bool SANITIZED = false;
#endif

// A lossless WebP of 4000 x 4000 pixels. Reading it and writing PNG each fit in 100 MB more,
// while libwebp's lossless writer needs over 200 MB: within 140 MB only the fallback to PNG
// could clean it, and it must not.
Bytes lossless_webp()
{
    // 4000 x 4000 x 3 = 48,000,000 bytes of grey 0x80 make the source pixels.
    fixtures::Image img;
    img.mode = Mode::RGB;
    img.width = img.height = 4000;
    img.pixels.assign(std::size_t{img.width} * img.height * 3, 0x80);
    return fixtures::webp_file({.frames = {img}, .lossless = true});
}

// One memory-cap row: the image must be refused with TOO_LARGE when the child may map only
// `headroom_mb` MiB beyond what it holds.
struct MemoryCase {
    std::string_view label;
    std::string name;
    Build build;
    rlim_t headroom_mb;  // the address space the child may add to what it holds
};
class OutOfMemory : public testing::TestWithParam<MemoryCase> {};

TEST_P(OutOfMemory, FailsWithASentenceAndWritesNoOtherFormat)
{
    if (SANITIZED) {
        GTEST_SKIP() << "an address-space limit ends a sanitized process";
    }
    auto const& c = GetParam();
    auto const input = c.build();
    // headroom_mb << 20 turns MiB into bytes: 64 gives 67,108,864.
    auto const outcome = run_isolated(c.name, input, c.headroom_mb << 20);
    ASSERT_TRUE(outcome.exited) << "the cleaner crashed";
    EXPECT_EQ(outcome.message, TOO_LARGE);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Images, OutOfMemory, testing::Values(
    MemoryCase{"PngPixelsOutgrowMemory", "x.png", [] { return png(10000, 10000); }, 64},
    MemoryCase{"WebpWriterOutgrowsMemory", "x.webp", lossless_webp, 140}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

}  // namespace
}  // namespace korvello::metadata
