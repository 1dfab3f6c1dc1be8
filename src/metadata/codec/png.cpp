// PNG through libpng for the pixels; the metadata chunks are read by our own walk, so that
// compressed text is never inflated further than the report needs.
#include "metadata/codec/formats.h"

#include "metadata/codec/bytes.h"
#include "metadata/codec/exif.h"
#include "metadata/codec/guard.h"
#include "support/stop.h"

#include <png.h>
#include <zlib.h>

#include <bit>
#include <cstring>
#include <unordered_set>

namespace korvello::metadata::codec {
namespace {

// The fixed eight-byte signature every PNG opens with; each chunk walk in this file starts at
// offset 8, right after it.
constexpr std::string_view SIGNATURE{"\x89PNG\r\n\x1a\n", 8};
// The text-chunk keyword that marks an embedded XMP packet; read_chunks stores its text in
// items.xmp instead of the text list.
constexpr std::string_view XMP_KEYWORD{"XML:com.adobe.xmp"};
// How much of a compressed text or profile is inflated: enough to know it is not empty,
// and far below what a compression bomb would reach.
constexpr std::size_t TEXT_LIMIT = std::size_t{1} << 20;
// Profiles get a larger inflate cap than text (16 MiB against 1 MiB), since the profile bytes
// themselves are kept.
constexpr std::size_t ICC_LIMIT = std::size_t{16} << 20;
// Text chunks whose text is kept for the findings; the rest are only named.
constexpr std::size_t MAX_TEXTS = 32;

// Reads a big-endian 32-bit value at `at`; the caller must already know that four bytes are there.
// For example, bytes 00 00 01 0D give 269.
std::uint32_t be32(ByteView d, std::size_t at)
{
    return std::uint32_t{d[at]} << 24 | std::uint32_t{d[at + 1]} << 16 |
           std::uint32_t{d[at + 2]} << 8 | d[at + 3];
}

// The start of a zlib stream, at most `limit` bytes of it; what was readable when damaged.
Bytes inflate_prefix(ByteView compressed, std::size_t limit)
{
    // A failed init yields an empty result, the same as a stream that inflates to nothing.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        return {};
    }
    // Starts at four times the input, at least 256 bytes, and never above the cap. For example,
    // 100 compressed bytes begin with 400 bytes of room, which can double to 800, 1600 and so on
    // until `limit`.
    Bytes out(std::min<std::size_t>(limit, std::max<std::size_t>(compressed.size() * 4, 256)));
    z.next_in = const_cast<Bytef*>(compressed.data());
    z.avail_in = static_cast<uInt>(compressed.size());
    int status = Z_OK;
    // Z_STREAM_END, a data error or Z_BUF_ERROR (no input left) all end the loop, so a damaged or
    // cut stream returns what was inflated before the fault.
    while (status == Z_OK) {
        // The buffer is full: grow it unless it already sits at the cap, which is how a
        // compression bomb stops at `limit` bytes.
        if (z.total_out == out.size()) {
            if (out.size() == limit) {
                break;
            }
            out.resize(std::min(limit, out.size() * 2));
        }
        // The output pointer is rebuilt from total_out each time because resize may move the
        // buffer.
        z.next_out = out.data() + z.total_out;
        z.avail_out = static_cast<uInt>(out.size() - z.total_out);
        status = inflate(&z, Z_NO_FLUSH);
    }
    // Trims the unused tail, so the size is exactly the number of bytes produced.
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

// The text of a tEXt, zTXt or iTXt chunk whose keyword ends at `nul`.
Bytes text_of(std::string_view type, ByteView body, std::size_t nul)
{
    // The byte after the keyword's NUL. A tEXt body is all text from here.
    auto rest = body.subspan(nul + 1);
    if (type == "tEXt") {
        return {rest.begin(), rest.end()};
    }
    if (type == "zTXt") {
        // zTXt has one compression-method byte before the deflated text. A body that ends right
        // after the keyword gives empty text.
        return rest.empty() ? Bytes{} : inflate_prefix(rest.subspan(1), TEXT_LIMIT);
    }
    // iTXt: compression flag, method, language tag, translated keyword, text
    if (rest.size() < 2) {
        return {};
    }
    // iTXt's flag byte: any non-zero value is treated as compressed. The method byte that follows
    // is skipped without a check.
    bool const compressed = rest[0] != 0;
    rest = rest.subspan(2);
    // Steps past the language tag and the translated keyword, each ending in a NUL. A missing
    // terminator makes the chunk yield no text.
    for (int field = 0; field < 2; ++field) {
        auto const end = std::find(rest.begin(), rest.end(), 0);
        if (end == rest.end()) {
            return {};
        }
        rest = rest.subspan(static_cast<std::size_t>(end - rest.begin()) + 1);
    }
    return compressed ? inflate_prefix(rest, TEXT_LIMIT) : Bytes{rest.begin(), rest.end()};
}

// Text keywords, XMP, the ICC profile, EXIF and the APNG frame count, from the chunk list.
void read_chunks(ByteView data, Decoded& out)
{
    auto& items = out.items;
    // Each keyword is handled once: its first occurrence fixes the recorded value, and later
    // repeats add nothing.
    std::unordered_set<std::string> seen_keys;  // a file may repeat a keyword endlessly
    bool seen_idat = false;
    std::size_t pos = SIGNATURE.size();
    // Each chunk has 12 bytes of framing: 4 length, 4 type, the body, then 4 CRC. The CRC is not
    // checked here.
    while (data.size() - pos >= 12) {
        std::size_t const length = be32(data, pos);
        // The length is compared against the bytes left instead of adding it to pos, so a huge
        // declared length cannot wrap around.
        if (length > data.size() - pos - 12) {
            break;  // cut short: the pixel decoder decides whether that matters
        }
        std::string_view const type{reinterpret_cast<char const*>(&data[pos + 4]), 4};
        auto const body = data.subspan(pos + 8, length);
        // pos moves past the CRC before the branches run, so the `continue` below still advances
        // to the next chunk.
        pos += 12 + length;
        if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
            auto const nul = std::find(body.begin(), body.end(), 0);
            if (nul == body.end()) {
                continue;
            }
            std::size_t const at = static_cast<std::size_t>(nul - body.begin());
            std::string keyword{reinterpret_cast<char const*>(body.data()), at};
            // Only the first XMP chunk is kept. Its keyword still goes through the dedup below, so
            // it appears in text_keys but never in text.
            if (keyword == XMP_KEYWORD && items.xmp.empty()) {
                items.xmp = text_of(type, body, at);
            }
            if (seen_keys.insert(keyword).second) {
                // Past MAX_TEXTS unique keywords, values are neither inflated nor stored, but
                // every new keyword is still listed in text_keys.
                if (keyword != XMP_KEYWORD && items.text.size() < MAX_TEXTS) {
                    auto const value = text_of(type, body, at);
                    items.text.emplace_back(keyword, std::string(value.begin(), value.end()));
                }
                items.text_keys.push_back(std::move(keyword));
            }
        } else if (type == "iCCP" && items.icc.empty()) {
            auto const nul = std::find(body.begin(), body.end(), 0);
            // With no NUL, `at` equals the body size and the test below fails, so a nameless
            // profile is ignored.
            std::size_t const at = static_cast<std::size_t>(nul - body.begin());
            // Skips the name's NUL and the compression-method byte. For example, the name "sRGB"
            // puts the deflated profile at offset 6.
            if (at + 2 < body.size()) {  // name, NUL, method, then the deflated profile
                items.icc = inflate_prefix(body.subspan(at + 2), ICC_LIMIT);
            }
        } else if (type == "eXIf" && !items.exif) {
            // Only the first eXIf chunk is stored. The copy is parsed after the walk to set the
            // orientation.
            items.exif.emplace(body.begin(), body.end());
        } else if (type == "acTL" && !seen_idat && length >= 8) {
            // The acTL frame count counts only before the image data, as in APNG. A zero count is
            // raised to 1.
            items.frames = std::max<std::uint32_t>(be32(body, 0), 1);
        } else if (type == "IDAT") {
            seen_idat = true;
        } else if (type == "IEND") {
            break;
        }
    }
    if (items.exif) {
        if (auto const exif = read_exif(*items.exif)) {
            out.orientation = exif->orientation;
        }
    }
}

}  // namespace

// Runs the whole chunk walk into a throwaway Decoded and keeps only the capped keyword/value list,
// without decoding any pixels.
std::vector<std::pair<std::string, std::string>> png_text(ByteView data)
{
    Decoded out;
    read_chunks(data, out);
    return std::move(out.items.text);
}

namespace {

// libpng's error callback: jumps back to the point set on png_jmpbuf and never returns to libpng.
[[noreturn]] void on_error(png_structp png, png_const_charp) noexcept { png_longjmp(png, 1); }
// Warnings are dropped; only errors end a decode.
void on_warning(png_structp, png_const_charp) noexcept {}

struct Source {
    ByteView data;
    std::size_t pos = 0;
};

// libpng's read callback, which serves bytes from the in-memory view and advances pos.
void read_source(png_structp png, png_bytep out, std::size_t n) noexcept
{
    auto& src = *static_cast<Source*>(png_get_io_ptr(png));
    // A read past the end turns into a libpng error, so a truncated file fails through the same
    // jump as any other damage.
    if (n > src.data.size() - src.pos) {
        png_error(png, "truncated");
    }
    std::memcpy(out, src.data.data() + src.pos, n);
    src.pos += n;
}

struct Sink {
    Bytes bytes;
    // Lets encode_png report an allocation failure as bad_alloc rather than as a general encoding
    // failure.
    bool out_of_memory = false;  // the sink could not grow `bytes`
};

// A failed write becomes a libpng error, which jumps back to the caller.
void write_sink(png_structp png, png_bytep data, std::size_t n) noexcept
{
    auto& out = *static_cast<Sink*>(png_get_io_ptr(png));
    // Appends at the current end of the buffer. A false result from write_at is treated as a
    // failure to grow it.
    if (!support::write_at(out.bytes, out.bytes.size(), data, n)) {
        out.out_of_memory = true;
        png_error(png, "out of memory");
    }
}

// Output goes to memory, so there is nothing to flush.
void flush_sink(png_structp) noexcept {}

// Owns one libpng read struct and its info struct, and frees both when it goes out of scope.
struct ReadStructs {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;

    ReadStructs()
    {
        if (!info) {
            // A constructor that throws gets no destructor call, so the struct created by the
            // member initializer is released here by hand.
            png_destroy_read_struct(&png, nullptr, nullptr);  // no destructor after a throw
            throw std::bad_alloc();
        }
    }
    // Copying is deleted so that two owners can never free the same structs.
    ~ReadStructs() { png_destroy_read_struct(&png, &info, nullptr); }
    ReadStructs(ReadStructs const&) = delete;
    ReadStructs& operator=(ReadStructs const&) = delete;
};

// The same ownership as ReadStructs, for libpng's write structs.
struct WriteStructs {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;

    WriteStructs()
    {
        if (!info) {
            png_destroy_write_struct(&png, nullptr);
            throw std::bad_alloc();
        }
    }
    ~WriteStructs() { png_destroy_write_struct(&png, &info); }
    WriteStructs(WriteStructs const&) = delete;
    WriteStructs& operator=(WriteStructs const&) = delete;
};

// Maps an IHDR colour type and depth to the image mode after the read transforms. Grey at 2, 4 or
// 8 bits becomes L, since samples are widened to a byte. Palette files are P at any depth. Unknown
// colour types give nullopt.
std::optional<Mode> mode_of(int color_type, int depth)
{
    bool const wide = depth == 16;
    switch (color_type) {
    // clang-format off
    case PNG_COLOR_TYPE_GRAY: return depth == 1 ? Mode::Bilevel : wide ? Mode::I16 : Mode::L;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return wide ? Mode::LA16 : Mode::LA;
    case PNG_COLOR_TYPE_RGB: return wide ? Mode::RGB16 : Mode::RGB;
    case PNG_COLOR_TYPE_RGB_ALPHA: return wide ? Mode::RGBA16 : Mode::RGBA;
    case PNG_COLOR_TYPE_PALETTE: return Mode::P;
        // clang-format on
    }
    return std::nullopt;
}

// The step between grey levels of `depth` bits once widened to 8: 255, 85 or 17.
unsigned grey_step(int depth) { return 255u / ((1u << depth) - 1u); }

// ---- APNG: the frames are PNG pictures of their own, their data in fdAT chunks ----

void put32(Bytes& b, std::uint32_t v)
{
    // Writes v big-endian, most significant byte first.
    for (int shift = 24; shift >= 0; shift -= 8) {
        b.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

void put_chunk(Bytes& b, std::string_view type, ByteView body)
{
    // The CRC starts after the length field and covers the type and body, which is the span PNG
    // checksums.
    put32(b, static_cast<std::uint32_t>(body.size()));
    auto const start = b.size();
    b.insert(b.end(), type.begin(), type.end());
    b.insert(b.end(), body.begin(), body.end());
    auto const crc = crc32(0, &b[start], static_cast<uInt>(b.size() - start));
    put32(b, static_cast<std::uint32_t>(crc));
}

// A picture's data as chunks of a bounded size; fdAT's start with their sequence number.
void put_data(Bytes& b, std::string_view type, ByteView data, std::uint32_t* sequence)
{
    // Pieces of 1 MiB each, so 2.5 MiB of data becomes three chunks.
    constexpr std::size_t PIECE = std::size_t{1} << 20;
    Bytes body;
    // The `at == 0` term makes empty data still produce one chunk; the break below stops the loop
    // after it.
    for (std::size_t at = 0; at < data.size() || at == 0; at += PIECE) {
        body.clear();
        if (sequence) {
            // Each fdAT piece takes the next number from the counter it shares with the caller's
            // fcTL chunks.
            put32(body, (*sequence)++);
        }
        auto const piece = data.subspan(at, std::min(PIECE, data.size() - at));
        body.insert(body.end(), piece.begin(), piece.end());
        put_chunk(b, type, body);
        if (data.empty()) {
            break;
        }
    }
}

// A view into the original buffer, so it is only valid while that buffer lives.
struct Chunk {
    std::string_view type;
    ByteView body;
};

// The whole chunks after the signature, up to IEND.
std::vector<Chunk> chunks_of(ByteView data)
{
    std::vector<Chunk> out;
    // The same 12-byte framing and overflow-proof length test as read_chunks. IEND is included in
    // the result and ends the walk.
    for (std::size_t pos = SIGNATURE.size(); data.size() - pos >= 12;) {
        std::size_t const length = be32(data, pos);
        if (length > data.size() - pos - 12) {
            break;
        }
        out.push_back(
            {{reinterpret_cast<char const*>(&data[pos + 4]), 4}, data.subspan(pos + 8, length)});
        pos += 12 + length;
        if (out.back().type == "IEND") {
            break;
        }
    }
    return out;
}

// One APNG frame as read: its placement and timing, and the zlib stream joined from its fdAT
// chunks.
struct FrameData {
    Frame frame;
    Bytes data;  // the frame's zlib stream
};

// APNG dispose_op: 1 clears to the background, 2 restores the previous canvas, and 0 or any other
// value keeps it.
Disposal apng_disposal(unsigned op)
{
    return op == 1 ? Disposal::Background : op == 2 ? Disposal::Previous : Disposal::Keep;
}

// The frames the fcTL chunks announce, each with its data, read back through libpng as a
// picture of its own. Empty when the file holds fewer than two.
std::optional<Animation> read_apng(ByteView data, Decoded const& still)
{
    Animation animation;
    ByteView header, palette, transparency;
    std::vector<FrameData> frames;
    bool idat_is_frame = false, seen_idat = false;
    // An fcTL body is laid out as: sequence number, width, height, x, y, 16-bit delay numerator
    // and denominator, dispose op, blend op. The offsets below follow that layout.
    for (auto const& c : chunks_of(data)) {
        if (c.type == "IHDR" && c.body.size() == 13) {
            header = c.body;
        } else if (c.type == "PLTE") {
            palette = c.body;
        } else if (c.type == "tRNS") {
            transparency = c.body;
        } else if (c.type == "acTL" && c.body.size() >= 8) {
            animation.loops = be32(c.body, 4);
        } else if (c.type == "fcTL" && c.body.size() >= 26) {
            FrameData f;
            f.frame.image.width = be32(c.body, 4);
            f.frame.image.height = be32(c.body, 8);
            f.frame.left = be32(c.body, 12);
            f.frame.top = be32(c.body, 16);
            f.frame.delay_num = std::uint32_t{c.body[20]} << 8 | c.body[21];
            f.frame.delay_den = std::uint32_t{c.body[22]} << 8 | c.body[23];
            f.frame.disposal = apng_disposal(c.body[24]);
            f.frame.blend = c.body[25] == 1;
            // A frame is the default image only when its fcTL comes before any IDAT and before any
            // other fcTL. Once set, the flag stays set.
            idat_is_frame = idat_is_frame || (!seen_idat && frames.empty());
            frames.push_back(std::move(f));
        } else if (c.type == "IDAT") {
            seen_idat = true;
        } else if (c.type == "fdAT" && c.body.size() >= 4 && !frames.empty()) {
            // Drops each fdAT's 4-byte sequence number. fdAT chunks that come before the first
            // fcTL have no frame and are ignored.
            frames.back().data.insert(frames.back().data.end(), c.body.begin() + 4, c.body.end());
        }
    }
    // A single frame, or a file without a 13-byte IHDR, is left as a still picture.
    if (frames.size() < 2 || header.empty()) {
        return std::nullopt;
    }
    animation.width = still.image.width;
    animation.height = still.image.height;
    std::uint64_t total = 0;
    // When the default image is not a frame, it is still shown on its own, so its area is counted
    // along with the frames.
    if (!idat_is_frame) {
        add_pixels(total, still.image.width, still.image.height);
        animation.still = still.image;
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
        support::check_stop();
        auto& f = frames[i];
        auto& image = f.frame.image;
        add_pixels(total, image.width, image.height);
        // The sums are widened to 64 bits, so a huge offset cannot wrap around and pass the canvas
        // check.
        if (std::uint64_t{f.frame.left} + image.width > animation.width ||
            std::uint64_t{f.frame.top} + image.height > animation.height) {
            throw Unreadable("apng frame outside the canvas");
        }
        // The first frame is then the IDAT image, already decoded as `still`, and needs no second
        // decode.
        if (i == 0 && idat_is_frame) {
            image = still.image;
        } else {
            Bytes png(SIGNATURE.begin(), SIGNATURE.end());
            // The file's own IHDR with only width and height replaced, so depth, colour type and
            // interlace match the main image.
            Bytes ihdr(header.begin(), header.end());
            for (int b = 0; b < 4; ++b) {
                ihdr[b] = static_cast<std::uint8_t>(image.width >> (24 - 8 * b));
                ihdr[4 + b] = static_cast<std::uint8_t>(image.height >> (24 - 8 * b));
            }
            put_chunk(png, "IHDR", ihdr);
            if (!palette.empty()) {
                put_chunk(png, "PLTE", palette);
            }
            if (!transparency.empty()) {
                put_chunk(png, "tRNS", transparency);
            }
            put_data(png, "IDAT", f.data, nullptr);
            put_chunk(png, "IEND", {});
            // A nested decode. The rebuilt file carries no acTL, so read_chunks sets no frame
            // count from it, and its metadata is discarded.
            image = decode_png(png).image;
        }
        // Each frame's compressed data is released once decoded, so only one frame's stream is
        // held alongside the pixels.
        f.data = Bytes{};
        animation.frames.push_back(std::move(f.frame));
    }
    return animation;
}

}  // namespace

bool is_png(ByteView data) { return starts_with(data, SIGNATURE); }

Decoded decode_png(ByteView data)
{
    ReadStructs r;
    Source src{data};
    // A false result from guarded is treated as a libpng failure anywhere inside the lambda,
    // including a short read.
    bool const header = guarded(png_jmpbuf(r.png), [&] {
        png_set_read_fn(r.png, &src, read_source);
        // libpng's own width and height caps are raised to the format maximum; check_pixel_count
        // below limits the area instead.
        png_set_user_limits(r.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);  // our guard is the area
        // Only the chunks that make the picture: the rest come from our own walk.
        png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
        png_read_info(r.png, r.info);
    });
    if (!header) {
        throw Unreadable("unreadable png header");
    }
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int depth = 0;
    int color_type = 0;
    int interlace = 0;
    png_get_IHDR(r.png, r.info, &width, &height, &depth, &color_type, &interlace, nullptr, nullptr);
    // Runs before any pixel memory is reserved, so an oversized header is rejected without
    // allocating its buffer.
    check_pixel_count(width, height);
    auto const mode = mode_of(color_type, depth);
    if (!mode) {
        throw Unreadable("unknown png colour type");
    }

    Decoded out;
    out.format = "PNG";
    out.hints.png_bit_depth = depth;
    // The metadata walk runs on the raw bytes, independent of libpng's reading position.
    read_chunks(data, out);
    auto& image = out.image;
    image.mode = *mode;
    image.width = width;
    image.height = height;

    png_colorp palette = nullptr;
    int palette_size = 0;
    if (png_get_PLTE(r.png, r.info, &palette, &palette_size) != 0) {
        for (int i = 0; i < palette_size; ++i) {
            image.palette.push_back({palette[i].red, palette[i].green, palette[i].blue});
        }
    }
    png_bytep alpha = nullptr;
    int alpha_count = 0;
    png_color_16p key = nullptr;
    if (png_get_tRNS(r.png, r.info, &alpha, &alpha_count, &key) != 0) {
        // A palette tRNS holds one alpha per entry; entries past alpha_count are left to the
        // consumer.
        if (color_type == PNG_COLOR_TYPE_PALETTE && alpha) {
            image.palette_alpha.assign(alpha, alpha + alpha_count);
        } else if (color_type == PNG_COLOR_TYPE_GRAY && key) {
            // widened with the samples, so it still matches them
            std::uint16_t const grey = depth < 8 ? key->gray * grey_step(depth) : key->gray;
            image.transparent_key = {grey, grey, grey};
        } else if (color_type == PNG_COLOR_TYPE_RGB && key) {
            image.transparent_key = {key->red, key->green, key->blue};
        }
    }

    // One byte per sample (two at 16 bits) after the transforms below. The rowbytes check later
    // confirms libpng agrees.
    std::size_t const stride = std::size_t{width} * bytes_per_pixel(image.mode);
    resize_large(image.pixels, stride * height);
    bool const decoded = guarded(png_jmpbuf(r.png), [&] {
        if (depth < 8 && color_type == PNG_COLOR_TYPE_GRAY) {
            // Grey below 8 bits is scaled to full 0–255 levels, whereas palette data is only
            // unpacked to one index per byte.
            png_set_expand_gray_1_2_4_to_8(r.png);
        } else if (depth < 8) {
            png_set_packing(r.png);  // one palette index per byte
        }
        if (depth == 16 && std::endian::native == std::endian::little) {
            // PNG stores 16-bit samples big-endian. Swapping gives native order on little-endian
            // hosts.
            png_set_swap(r.png);
        }
        // Returns the number of passes: seven for Adam7, one otherwise. It must come before
        // png_read_update_info.
        int const passes = png_set_interlace_handling(r.png);
        png_read_update_info(r.png, r.info);
        if (png_get_rowbytes(r.png, r.info) != stride) {
            png_error(r.png, "unexpected row size");
        }
        // Row by row into our buffer: interlaced passes fill in the rows already there.
        for (int pass = 0; pass < passes; ++pass) {
            for (png_uint_32 y = 0; y < height; ++y) {
                // Checked once per row per pass, so a stop request is noticed during large
                // decodes.
                support::check_stop();
                png_read_row(r.png, image.pixels.data() + stride * y, nullptr);
            }
        }
    });
    if (!decoded) {
        throw Unreadable("unreadable png data");
    }
    // The frames are rebuilt only when the acTL promised more than one. Afterwards the count
    // reflects the frames actually found.
    if (out.items.frames > 1) {
        out.animation = read_apng(data, out);
        if (out.animation) {
            out.items.frames = static_cast<std::uint32_t>(out.animation->frames.size());
        }
    }
    return out;
}

Bytes encode_png(Image const& image, EncodeOptions const& options)
{
    if (image.mode == Mode::CMYK) {
        // The CMYK image is converted and re-encoded through this same function.
        return encode_png(to_rgb(image), options);  // PNG has no ink model
    }
    if (image.mode == Mode::CMYKA) {
        auto const rgb = to_rgb(image);
        Image rgba;
        rgba.mode = Mode::RGBA;
        rgba.width = image.width;
        rgba.height = image.height;
        std::size_t const n = std::size_t{image.width} * image.height;
        resize_large(rgba.pixels, n * 4);
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(&rgba.pixels[4 * i], &rgb.pixels[3 * i], 3);
            // The colour comes from the RGB conversion, while alpha is the fifth byte of each
            // five-byte CMYKA pixel.
            rgba.pixels[4 * i + 3] = image.pixels[5 * i + 4];
        }
        return encode_png(rgba, options);
    }
    std::size_t const bpp = bytes_per_pixel(image.mode);
    std::size_t const stride = std::size_t{image.width} * bpp;
    // Because zero sides are rejected here, px is never empty below, so max_element on it is safe
    // to dereference.
    if (image.width == 0 || image.height == 0 || image.width > PNG_UINT_31_MAX ||
        image.height > PNG_UINT_31_MAX || image.pixels.size() != stride * image.height) {
        throw std::invalid_argument("pixel buffer does not match the image size");
    }
    auto const& mode = image.mode;
    auto const& px = image.pixels;
    int color_type = PNG_COLOR_TYPE_GRAY;
    int depth = 8;
    std::vector<png_color> palette;
    if (mode == Mode::Bilevel) {
        depth = 1;
    } else if (mode == Mode::L) {
        // A grey source of 2 or 4 bits keeps its depth when every level still fits it.
        int const hint = options.hints.png_bit_depth;
        if (hint == 1 || hint == 2 || hint == 4) {
            // Example: a hint of 4 gives a step of 17. An image whose every value is a multiple of
            // 17 is written at 4 bits; any other value falls back to 8.
            unsigned const step = grey_step(hint);
            auto fits = [&](unsigned v) { return v % step == 0; };
            bool ok = std::all_of(px.begin(), px.end(), fits);
            if (image.transparent_key) {
                ok = ok && (*image.transparent_key)[0] <= 255 && fits((*image.transparent_key)[0]);
            }
            depth = ok ? hint : 8;
        }
    } else if (mode == Mode::I16) {
        depth = 16;
    } else if (mode == Mode::LA || mode == Mode::LA16) {
        color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
        depth = mode == Mode::LA ? 8 : 16;
    } else if (mode == Mode::RGB || mode == Mode::RGB16) {
        color_type = PNG_COLOR_TYPE_RGB;
        depth = mode == Mode::RGB ? 8 : 16;
    } else if (mode == Mode::RGBA || mode == Mode::RGBA16) {
        color_type = PNG_COLOR_TYPE_RGB_ALPHA;
        depth = mode == Mode::RGBA ? 8 : 16;
    } else if (mode == Mode::P) {
        color_type = PNG_COLOR_TYPE_PALETTE;
        // Every index in use needs an entry; those the palette lacks are black, as in to_rgb.
        std::size_t const used = *std::max_element(px.begin(), px.end()) + std::size_t{1};
        std::size_t const entries =
            std::min<std::size_t>(std::max(image.palette.size(), used), 256);
        for (std::size_t i = 0; i < entries; ++i) {
            Rgb const c = i < image.palette.size() ? image.palette[i] : Rgb{0, 0, 0};
            palette.push_back({c.r, c.g, c.b});
        }
        // The smallest depth that can index every entry: 3 entries need 2 bits, 17 need 8.
        depth = entries <= 2 ? 1 : entries <= 4 ? 2 : entries <= 16 ? 4 : 8;
    } else {
        throw std::invalid_argument("PNG cannot hold this mode");
    }

    std::vector<png_byte> alpha;
    std::optional<png_color_16> key;
    if (mode == Mode::P) {
        // Alpha is cut to the palette's length. Trailing opaque values are then dropped, since
        // missing tRNS entries count as opaque.
        alpha.assign(image.palette_alpha.begin(),
                     image.palette_alpha.begin() +
                         static_cast<long>(std::min(image.palette_alpha.size(), palette.size())));
        while (!alpha.empty() && alpha.back() == 255) {
            alpha.pop_back();
        }
    } else if (image.transparent_key &&
               (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_RGB)) {
        auto k = *image.transparent_key;
        unsigned const max = depth == 16 ? 65535 : 255;
        // A key that does not fit the output depth is left out rather than clipped.
        if (k[0] <= max && k[1] <= max && k[2] <= max) {
            png_color_16 c{};
            if (depth < 8) {
                // The reverse of the widening on decode: 170 at 2 bits becomes 2.
                c.gray = static_cast<png_uint_16>(k[0] / grey_step(depth));
            } else {
                c.gray = k[0];
            }
            // Grey and RGB fields are both filled; libpng writes the one that matches the colour
            // type.
            c.red = k[0], c.green = k[1], c.blue = k[2];
            key = c;
        }
    }

    // Samples below 8 bits are packed here, most significant first.
    std::vector<png_byte> packed(depth < 8 ? (std::size_t{image.width} * depth + 7) / 8 : 0);
    // Grey levels are cut to their top bits: at 4 bits, 34 >> 4 = 2 = 34 / 17. Palette indices are
    // already small, so they are not shifted.
    int const shift = color_type == PNG_COLOR_TYPE_PALETTE ? 0 : 8 - depth;

    Sink out;
    // Room for deflate's worst case plus filter bytes and chunk headers: the buffer never
    // moves, and the capacity no write reaches is never touched, so it costs no memory.
    out.bytes.reserve(px.size() + px.size() / 64 + image.height + 4096);
    WriteStructs w;
    bool const written = guarded(png_jmpbuf(w.png), [&] {
        png_set_write_fn(w.png, &out, write_sink, flush_sink);
        png_set_IHDR(w.png, w.info, image.width, image.height, depth, color_type,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (!palette.empty()) {
            png_set_PLTE(w.png, w.info, palette.data(), static_cast<int>(palette.size()));
        }
        if (!alpha.empty()) {
            png_set_tRNS(w.png, w.info, alpha.data(), static_cast<int>(alpha.size()), nullptr);
        } else if (key) {
            png_set_tRNS(w.png, w.info, nullptr, 0, &*key);
        }
        png_write_info(w.png, w.info);
        // Set after png_write_info and before the rows, so only the sample data is swapped.
        if (depth == 16 && std::endian::native == std::endian::little) {
            png_set_swap(w.png);
        }
        for (png_uint_32 y = 0; y < image.height; ++y) {
            support::check_stop();
            auto const* row = px.data() + stride * y;
            if (depth < 8) {
                std::fill(packed.begin(), packed.end(), 0);
                for (std::size_t x = 0; x < image.width; ++x) {
                    std::size_t const bit = x * static_cast<std::size_t>(depth);
                    unsigned const v = static_cast<unsigned>(row[x] >> shift);
                    // Example: at 2 bits, pixel 1 starts at bit 2 and lands at shift 4, the second
                    // field from the top.
                    packed[bit / 8] |= static_cast<png_byte>(v << (8 - depth - bit % 8));
                }
                row = packed.data();
            }
            png_write_row(w.png, row);
        }
        png_write_end(w.png, nullptr);
    });
    if (!written) {
        // An allocation failure in the sink is reported as bad_alloc; any other libpng error is
        // reported generically.
        if (out.out_of_memory) {
            throw std::bad_alloc();
        }
        throw std::runtime_error("PNG encoding failed");
    }
    return std::move(out.bytes);
}

namespace {

// A frame written as a PNG of its own, taken apart: the header fields after the size, the
// colour chunks and the data, which every frame of an APNG must share but the last.
struct PngParts {
    Bytes fields, palette, transparency, data;
};

// Encodes the whole frame to a PNG in memory, then takes it apart again. The IHDR fields skip the
// first 8 bytes (width and height), and the IDAT bodies are joined into one stream.
PngParts parts_of(Image const& image, EncodeOptions const& options)
{
    PngParts parts;
    auto const png = encode_png(image, options);
    for (auto const& c : chunks_of(png)) {
        if (c.type == "IHDR") {
            parts.fields.assign(c.body.begin() + 8, c.body.end());
        } else if (c.type == "PLTE") {
            parts.palette.assign(c.body.begin(), c.body.end());
        } else if (c.type == "tRNS") {
            parts.transparency.assign(c.body.begin(), c.body.end());
        } else if (c.type == "IDAT") {
            parts.data.insert(parts.data.end(), c.body.begin(), c.body.end());
        }
    }
    return parts;
}

}  // namespace

Bytes encode_apng(Animation const& animation, EncodeOptions const& options)
{
    if (animation.frames.empty()) {
        throw std::invalid_argument("an animation without frames");
    }
    // Grey samples keep one depth for all frames only at 8 bits.
    auto shared = options;
    // Without this, one grey frame could pick 4 bits and another 8, and the headers would no
    // longer match.
    shared.hints.png_bit_depth = 8;
    std::optional<PngParts> still;
    if (animation.still) {
        still = parts_of(*animation.still, shared);
    }
    std::vector<PngParts> frames;
    for (auto const& frame : animation.frames) {
        support::check_stop();
        frames.push_back(parts_of(frame.image, shared));
        // Every frame is compared against the still image when there is one, otherwise against the
        // first frame.
        auto const& first = still ? *still : frames.front();
        auto const& last = frames.back();
        if (last.fields != first.fields || last.palette != first.palette ||
            last.transparency != first.transparency) {
            throw CannotHold("apng frames need one colour type and palette");
        }
    }
    auto const& first = still ? *still : frames.front();
    Bytes out(SIGNATURE.begin(), SIGNATURE.end());
    Bytes body;
    // The canvas size comes from the animation, not from any frame, followed by the shared depth
    // and colour fields.
    put32(body, animation.width);
    put32(body, animation.height);
    body.insert(body.end(), first.fields.begin(), first.fields.end());
    put_chunk(out, "IHDR", body);
    body.clear();
    put32(body, static_cast<std::uint32_t>(animation.frames.size()));
    // A missing loop count is written as 0, which APNG reads as looping forever.
    put32(body, animation.loops.value_or(0));
    put_chunk(out, "acTL", body);
    if (!first.palette.empty()) {
        put_chunk(out, "PLTE", first.palette);
    }
    if (!first.transparency.empty()) {
        put_chunk(out, "tRNS", first.transparency);
    }
    if (still) {
        // A still with no fcTL of its own is shown by decoders without APNG support but is not
        // part of the animation.
        put_data(out, "IDAT", still->data, nullptr);
    }
    std::uint32_t sequence = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto const& frame = animation.frames[i];
        body.clear();
        // fcTL and fdAT chunks draw from one counter, so their numbers rise without gaps in file
        // order.
        put32(body, sequence++);
        put32(body, frame.image.width);
        put32(body, frame.image.height);
        put32(body, frame.left);
        put32(body, frame.top);
        for (auto const v : {frame.delay_num, frame.delay_den}) {
            // fcTL holds 16-bit delays, so larger values are clamped to 65535.
            auto const clamped = std::min<std::uint32_t>(v, 65535);
            body.push_back(static_cast<std::uint8_t>(clamped >> 8));
            body.push_back(static_cast<std::uint8_t>(clamped));
        }
        // The inverse of apng_disposal, with Keep written as 0.
        body.push_back(frame.disposal == Disposal::Background ? 1
                       : frame.disposal == Disposal::Previous ? 2
                                                              : 0);
        body.push_back(frame.blend ? 1 : 0);
        put_chunk(out, "fcTL", body);
        // Without a still, frame 0 goes in IDAT with no sequence numbers; every later frame goes
        // in numbered fdAT chunks.
        bool const in_idat = i == 0 && !still;
        put_data(out, in_idat ? "IDAT" : "fdAT", frames[i].data, in_idat ? nullptr : &sequence);
        frames[i].data = Bytes{};
    }
    put_chunk(out, "IEND", {});
    return out;
}

// The picture sizes the headers announce, read before any decoder runs, so that a bomb is
// named as one even when the rest of the file is missing or damaged.
namespace {

// The sides every IHDR and fcTL chunk announces.
void png_sizes(metadata::Reader const& r)
{
    std::uint64_t total = 0;
    // Needs only each chunk's length and type to be present; a body that runs past the end still
    // has its sides read when they are there.
    for (std::uint64_t at = 8; r.has(at, 8);) {
        std::uint64_t const length = r.be(at, 4);
        bool const header = r.is(at + 4, "IHDR");
        if (header || r.is(at + 4, "fcTL")) {
            // IHDR sides begin right after the type. fcTL's begin 4 bytes later, after its
            // sequence number.
            std::uint64_t const first = header ? at + 8 : at + 12;  // after fcTL's frame number
            if (r.has(first, 8)) {
                check_announced_pixels(r.be(first, 4), r.be(first + 4, 4));
                // Only fcTL frames with two non-zero sides are added to the running total; the
                // IHDR is only checked on its own.
                if (!header && r.be(first, 4) != 0 && r.be(first + 4, 4) != 0) {
                    add_pixels(total, r.be(first, 4),
                               r.be(first + 4, 4));  // frames decode together
                }
            }
        }
        // Skips the body and the CRC.
        at += 12 + length;
    }
}

void check_png_sizes(ByteView data) { png_sizes(metadata::Reader{data}); }

}  // namespace

// Groups this file's detection, size pre-check, decoder and encoders under the name PNG.
Format const PNG_CODEC{"PNG",      is_png,  check_png_sizes, decode_png,
                       encode_png, nullptr, encode_apng};

}  // namespace korvello::metadata::codec
