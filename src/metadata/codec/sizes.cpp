// The picture sizes a file announces, read from its headers alone before any decoder runs,
// so that a bomb is named as one even when the rest of the file is missing or damaged.
#include "metadata/codec/formats.h"

#include "metadata/codec/bytes.h"

#include <cstdlib>
#include <map>
#include <set>

namespace korvello::metadata::codec {
namespace {

// A side of zero says nothing about size; the decoder refuses such a file in its own words.
void announce(std::uint64_t width, std::uint64_t height)
{
    if (width != 0 && height != 0) {
        check_pixel_count(width, height);
    }
}

void png_sizes(Reader const& r)
{
    for (std::uint64_t at = 8; r.has(at, 8);) {
        std::uint64_t const length = r.be(at, 4);
        bool const header = r.is(at + 4, "IHDR");
        if (header || r.is(at + 4, "fcTL")) {
            std::uint64_t const first = header ? at + 8 : at + 12;  // after fcTL's frame number
            if (r.has(first, 8)) {
                announce(r.be(first, 4), r.be(first + 4, 4));
            }
        }
        at += 12 + length;
    }
}

void jpeg_sizes(Reader const& r)
{
    for (std::uint64_t at = 2; r.has(at, 4);) {
        if (r.byte(at) != 0xFF) {
            ++at;  // bytes between segments, which libjpeg skips to find the next marker
            continue;
        }
        std::uint8_t const marker = r.byte(at + 1);
        if (marker == 0xFF) {
            ++at;  // fill byte
            continue;
        }
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;  // a stuffed zero, or a marker without a length (TEM, RSTn)
            continue;
        }
        bool const frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame && r.has(at + 4, 5)) {
            announce(r.be(at + 7, 2), r.be(at + 5, 2));
        }
        if (marker == 0xDA || marker == 0xD9) {
            return;
        }
        at += 2 + r.be(at + 2, 2);
    }
}

void gif_sizes(Reader const& r)
{
    if (!r.has(0, 13)) {
        return;
    }
    std::uint64_t const screen_w = r.le(6, 2), screen_h = r.le(8, 2);
    announce(screen_w, screen_h);
    auto table = [&](std::uint8_t flags) { return flags & 0x80 ? 3u << ((flags & 7) + 1) : 0u; };
    auto skip_blocks = [&](std::uint64_t at) {
        while (r.has(at, 1) && r.byte(at) != 0) {
            at += 1 + r.byte(at);
        }
        return at + 1;
    };
    for (std::uint64_t at = 13 + table(r.byte(10)); r.has(at, 1);) {
        if (r.byte(at) == 0x21) {
            at = skip_blocks(at + 2);
        } else if (r.byte(at) == 0x2C && r.has(at, 9)) {
            // A frame reaching past the screen widens the canvas it is decoded onto.
            announce(std::max(screen_w, r.le(at + 1, 2) + r.le(at + 5, 2)),
                     std::max(screen_h, r.le(at + 3, 2) + r.le(at + 7, 2)));
            at = skip_blocks(at + 10 + table(r.byte(at + 9)) + 1);
        } else {
            return;
        }
    }
}

void webp_sizes(Reader const& r)
{
    for (std::uint64_t at = 12; r.has(at, 8);) {
        std::uint64_t const size = r.le(at + 4, 4);
        std::uint64_t const body = at + 8;
        if (r.is(at, "VP8X") && r.has(body, 10)) {
            announce(r.le(body + 4, 3) + 1, r.le(body + 7, 3) + 1);
        } else if (r.is(at, "ANMF") && r.has(body, 12)) {
            announce(r.le(body + 6, 3) + 1, r.le(body + 9, 3) + 1);
        } else if (r.is(at, "VP8 ") && r.has(body, 10) && (r.byte(body) & 1) == 0 &&
                   r.is(body + 3, "\x9d\x01\x2a")) {
            announce(r.le(body + 6, 2) & 0x3FFF, r.le(body + 8, 2) & 0x3FFF);
        } else if (r.is(at, "VP8L") && r.has(body, 5) && r.byte(body) == 0x2F) {
            std::uint64_t const bits = r.le(body + 1, 4);
            announce((bits & 0x3FFF) + 1, (bits >> 14 & 0x3FFF) + 1);
        }
        // An animation frame holds its own frame header: look inside it.
        at = r.is(at, "ANMF") ? body + 16 : body + size + (size & 1);
    }
}

void tiff_sizes(Reader const& r)
{
    auto const tiff = TiffBlock::open(r.data);
    if (!tiff) {
        return;
    }
    // Real files have a few pages; the cap bounds the walk of a looping or endless chain.
    constexpr int MAX_DIRECTORIES = 10000;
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
        announce(width, height);
        at = ifd->next;
    }
}

void bmp_sizes(Reader const& r)
{
    if (!r.has(14, 4)) {
        return;
    }
    if (r.le(14, 4) == 12 && r.has(18, 4)) {  // OS/2 core header: 16-bit sides
        announce(r.le(18, 2), r.le(20, 2));
    } else if (r.has(18, 8)) {
        auto const width = static_cast<std::int32_t>(r.le(18, 4));
        auto const height = static_cast<std::int32_t>(r.le(22, 4));
        // a negative height means rows stored top-down
        announce(static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(width))),
                 static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(height))));
    }
}

// Calls `visit` with the type, body offset and end of each box in [begin, end).
template <class F> void each_box(Reader const& r, std::uint64_t begin, std::uint64_t end, F&& visit)
{
    for (std::uint64_t at = begin; at + 8 <= end && r.has(at, 8);) {
        std::uint64_t size = r.be(at, 4);
        std::uint64_t header = 8;
        if (size == 1 && r.has(at, 16)) {
            size = r.be(at + 8, 8);
            header = 16;
        } else if (size == 0) {
            size = end - at;
        }
        if (size < header) {
            return;
        }
        std::uint64_t const stop = std::min(end, at + std::min(size, end - at));
        visit(std::string_view{reinterpret_cast<char const*>(r.data.data() + at + 4), 4},
              at + header, stop);
        if (size > end - at) {
            return;
        }
        at += size;
    }
}

// A big-endian field of 0, 2, 4 or 8 bytes at `at`, which moves past it.
std::uint64_t field(Reader const& r, std::uint64_t& at, std::uint64_t n)
{
    std::uint64_t const v = n == 0 ? 0 : r.be(at, static_cast<int>(n));
    at += n;
    return v;
}

// The items whose payload announces a size of its own: a grid's or an overlay's canvas,
// which need not match any ispe box, and an AV1 or HEVC picture's sequence header.
enum class Kind { Grid, Overlay, Av1, Hevc };

// Those items by id, from an iinf box's body.
std::map<std::uint64_t, Kind> sized_items(Reader const& r, std::uint64_t body, std::uint64_t stop)
{
    std::map<std::uint64_t, Kind> items;
    std::uint64_t const first = body + (r.byte(body) == 0 ? 6 : 8);  // after the entry count
    each_box(r, first, stop, [&](std::string_view type, std::uint64_t b, std::uint64_t s) {
        std::uint8_t const version = r.byte(b);
        std::uint64_t const id_size = version == 3 ? 4 : 2;
        std::uint64_t const kind = b + 4 + id_size + 2;  // after the protection index
        if (type != "infe" || version < 2 || kind + 4 > s) {
            return;
        }
        std::uint64_t const id = r.be(b + 4, static_cast<int>(id_size));
        if (r.is(kind, "grid")) {
            items[id] = Kind::Grid;
        } else if (r.is(kind, "iovl")) {
            items[id] = Kind::Overlay;
        } else if (r.is(kind, "av01")) {
            items[id] = Kind::Av1;
        } else if (r.is(kind, "hvc1")) {
            items[id] = Kind::Hevc;
        }
    });
    return items;
}

struct Extent {
    std::uint64_t start = 0;   // zero when the box does not say
    std::uint64_t length = 0;  // zero for "to the end of the file"
};

// Where each item's payload starts, from an iloc box's body, for `found(id, extent)`: an
// offset in the file, or in the idat box starting at `idat`. Only the first extent: headers
// come first. One pass, however many items ask.
template <class F> void each_payload(Reader const& r, std::uint64_t body, std::uint64_t stop,
                                     std::uint64_t idat, F&& found)
{
    std::uint8_t const version = r.byte(body);
    std::uint64_t const offset_size = r.byte(body + 4) >> 4, length_size = r.byte(body + 4) & 15;
    std::uint64_t const base_size = r.byte(body + 5) >> 4;
    std::uint64_t const index_size = version == 0 ? 0 : r.byte(body + 5) & 15;
    std::uint64_t at = body + 6;
    std::uint64_t const count = field(r, at, version < 2 ? 2 : 4);
    for (std::uint64_t i = 0; i < count && at < stop; ++i) {
        std::uint64_t const item = field(r, at, version < 2 ? 2 : 4);
        std::uint64_t const method = version == 0 ? 0 : field(r, at, 2) & 15;
        at += 2;  // data reference index
        std::uint64_t const base = field(r, at, base_size);
        std::uint64_t const extents = field(r, at, 2);
        std::uint64_t first = at + index_size;
        at += extents * (index_size + offset_size + length_size);
        if (extents > 0 && method < 2) {
            std::uint64_t const offset = field(r, first, offset_size);
            found(item,
                  Extent{(method == 1 ? idat : 0) + base + offset, field(r, first, length_size)});
        }
    }
}

// The units read from the start of an item's coded data: its sequence headers come before
// its pictures, and a hostile file's thousands of items over one long run of empty units
// must not cost their product.
constexpr int HEADER_UNITS = 64;

// Reads bits most significant first; past `end` it reads zeros and says so.
class Bits {
  public:
    Bits(Reader const& r, std::uint64_t at, std::uint64_t end) : r_(r), bit_(at * 8), end_(end) {}
    std::uint64_t take(std::uint64_t n)
    {
        std::uint64_t v = 0;
        for (std::uint64_t i = 0; i < n; ++i, ++bit_) {  // the last 64 bits are kept
            v = v << 1 | (bit_ / 8 < end_ ? (r_.byte(bit_ / 8) >> (7 - bit_ % 8)) & 1 : 0);
        }
        return v;
    }
    bool ok() const { return bit_ <= end_ * 8; }

  private:
    Reader const& r_;
    std::uint64_t bit_;
    std::uint64_t end_;
};

// The largest frame an AV1 sequence header OBU announces, its payload in [at, end): every
// frame of the stream is at most that large, whatever the container says.
void av1_sequence_sizes(Reader const& r, std::uint64_t at, std::uint64_t end)
{
    Bits b{r, at, std::min<std::uint64_t>(end, r.data.size())};
    b.take(4);        // profile, still picture
    if (b.take(1)) {  // reduced still-picture header
        b.take(5);
    } else {
        bool model = false;
        std::uint64_t delay_bits = 0;
        if (b.take(1)) {  // timing info
            b.take(64);
            if (b.take(1)) {  // equal picture interval: an unsigned variable-length code
                std::uint64_t zeros = 0;
                while (zeros < 32 && b.ok() && !b.take(1)) {
                    ++zeros;
                }
                b.take(zeros);
            }
            model = b.take(1) != 0;
            if (model) {
                delay_bits = b.take(5) + 1;
                b.take(42);
            }
        }
        bool const display_delay = b.take(1) != 0;
        std::uint64_t const points = b.take(5) + 1;
        for (std::uint64_t i = 0; i < points; ++i) {
            b.take(12);
            if (b.take(5) > 7) {
                b.take(1);  // tier
            }
            if (model && b.take(1)) {  // decoder and encoder buffer delays, low-delay mode
                b.take(delay_bits);
                b.take(delay_bits);
                b.take(1);
            }
            if (display_delay && b.take(1)) {
                b.take(4);
            }
        }
    }
    std::uint64_t const width_bits = b.take(4) + 1, height_bits = b.take(4) + 1;
    std::uint64_t const width = b.take(width_bits) + 1, height = b.take(height_bits) + 1;
    if (b.ok()) {
        announce(width, height);
    }
}

// Each sequence header among the AV1 OBUs in [at, end).
void av1_sizes(Reader const& r, std::uint64_t at, std::uint64_t end)
{
    constexpr std::uint8_t SEQUENCE_HEADER = 1;
    for (int units = 0; units < HEADER_UNITS && at < end && r.has(at, 1); ++units) {
        std::uint8_t const header = r.byte(at);
        at += header & 4 ? 2 : 1;  // with its extension byte
        std::uint64_t size = end - std::min(at, end);
        bool const sized = header & 2;
        if (sized) {  // LEB128
            size = 0;
            for (int i = 0; i < 8; ++i) {
                std::uint8_t const byte = r.byte(at++);
                size |= std::uint64_t{byte & 0x7Fu} << (7 * i);
                if (!(byte & 0x80)) {
                    break;
                }
            }
        }
        if ((header >> 3 & 15) == SEQUENCE_HEADER) {
            av1_sequence_sizes(r, at, at + std::min(size, end - std::min(at, end)));
        }
        if (!sized || size > end - std::min(at, end)) {
            return;
        }
        at += size;
    }
}

// The canvas a grid or overlay payload at `at` announces: its sides follow its version,
// flags, and either the grid's rows and columns or the overlay's four fill values.
void canvas_size(Reader const& r, std::uint64_t at, bool grid)
{
    if (r.byte(at) != 0) {
        return;
    }
    std::uint64_t const side = r.byte(at + 1) & 1 ? 4 : 2;
    at += grid ? 4 : 10;
    if (r.has(at, 2 * side)) {
        announce(r.be(at, static_cast<int>(side)), r.be(at + side, static_cast<int>(side)));
    }
}

// The picture size an HEVC sequence parameter set announces, the NAL unit (its two-byte
// header first) in [at, end).
void hevc_sps_sizes(Reader const& r, std::uint64_t at, std::uint64_t end)
{
    // The fields needed lie within the first two hundred bytes, once the emulation
    // prevention bytes (a 3 after two zeros) are taken out.
    std::vector<std::uint8_t> rbsp;
    int zeros = 0;
    for (std::uint64_t i = at + 2; i < end && r.has(i, 1) && rbsp.size() < 200; ++i) {
        std::uint8_t const byte = r.byte(i);
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        rbsp.push_back(byte);
    }
    Reader const clean{ByteView{rbsp.data(), rbsp.size()}};
    Bits b{clean, 0, rbsp.size()};
    auto golomb = [&] {  // ue(v)
        std::uint64_t lead = 0;
        while (lead < 32 && b.ok() && !b.take(1)) {
            ++lead;
        }
        return (std::uint64_t{1} << lead) - 1 + b.take(lead);
    };
    b.take(4);  // video parameter set
    std::uint64_t const sub_layers = b.take(3);
    b.take(1);
    b.take(96);  // the general profile, tier and level
    std::vector<std::pair<bool, bool>> present;
    for (std::uint64_t i = 0; i < sub_layers; ++i) {
        bool const profile = b.take(1) != 0;
        present.emplace_back(profile, b.take(1) != 0);
    }
    if (sub_layers > 0) {
        b.take(2 * (8 - sub_layers));
    }
    for (auto const& [profile, level] : present) {
        b.take(profile ? 88 : 0);
        b.take(level ? 8 : 0);
    }
    golomb();             // its own id
    if (golomb() == 3) {  // 4:4:4 chroma, perhaps coded as separate planes
        b.take(1);
    }
    std::uint64_t const width = golomb();
    std::uint64_t const height = golomb();
    if (b.ok()) {
        announce(width, height);
    }
}

constexpr std::uint8_t HEVC_SPS = 33;

// Each sequence parameter set of an hvcC property's NAL unit arrays, its body in [at, end).
void hvcc_sizes(Reader const& r, std::uint64_t at, std::uint64_t end)
{
    std::uint64_t const arrays = r.byte(at + 22);
    at += 23;
    for (std::uint64_t a = 0; a < arrays && at + 3 <= end; ++a) {
        bool const sps = (r.byte(at) & 0x3F) == HEVC_SPS;
        std::uint64_t const units = r.be(at + 1, 2);
        at += 3;
        for (std::uint64_t u = 0; u < units && at + 2 <= end; ++u) {
            std::uint64_t const length = r.be(at, 2);
            if (sps) {
                hevc_sps_sizes(r, at + 2, std::min(end, at + 2 + length));
            }
            at += 2 + length;
        }
    }
}

// Each sequence parameter set among an item's NAL units in [at, end), each after its
// four-byte length as libheif reads them.
void hevc_sizes(Reader const& r, std::uint64_t at, std::uint64_t end)
{
    for (int units = 0; units < HEADER_UNITS && at + 6 <= end && r.has(at, 6); ++units) {
        std::uint64_t const length = r.be(at, 4);
        if ((r.byte(at + 4) >> 1 & 0x3F) == HEVC_SPS) {
            hevc_sps_sizes(r, at + 4, std::min(end, at + 4 + length));
        }
        at += 4 + length;
    }
}

// Every image's ispe property: meta (a full box) > iprp > ipco > ispe (a full box); the
// canvas of every grid or overlay image, which its payload declares; and every AV1 sequence
// header or HEVC sequence parameter set, in a decoder configuration property or among an
// item's coded data.
void heif_sizes(Reader const& r)
{
    std::uint64_t const end = r.data.size();
    each_box(r, 0, end, [&](std::string_view type, std::uint64_t body, std::uint64_t stop) {
        if (type != "meta") {
            return;
        }
        std::uint64_t iinf = 0, iinf_end = 0, iloc = 0, iloc_end = 0, idat = 0;
        each_box(r, body + 4, stop, [&](std::string_view t1, std::uint64_t b1, std::uint64_t s1) {
            if (t1 == "iinf") {
                iinf = b1, iinf_end = s1;
            } else if (t1 == "iloc") {
                iloc = b1, iloc_end = s1;
            } else if (t1 == "idat") {
                idat = b1;
            }
            if (t1 != "iprp") {
                return;
            }
            each_box(r, b1, s1, [&](std::string_view t2, std::uint64_t b2, std::uint64_t s2) {
                if (t2 != "ipco") {
                    return;
                }
                each_box(r, b2, s2, [&](std::string_view t3, std::uint64_t b3, std::uint64_t s3) {
                    if (t3 == "ispe" && b3 + 12 <= s3) {
                        announce(r.be(b3 + 4, 4), r.be(b3 + 8, 4));
                    } else if (t3 == "av1C") {
                        av1_sizes(r, b3 + 4, s3);  // its sequence header, after four bytes
                    } else if (t3 == "hvcC") {
                        hvcc_sizes(r, b3, s3);
                    }
                });
            });
        });
        if (iinf == 0 || iloc == 0) {
            return;
        }
        auto const items = sized_items(r, iinf, iinf_end);
        std::set<std::pair<std::uint64_t, Kind>> read;  // items may share their data
        each_payload(r, iloc, iloc_end, idat, [&](std::uint64_t id, Extent payload) {
            auto const item = items.find(id);
            if (item == items.end() || payload.start == 0 ||
                !read.emplace(payload.start, item->second).second) {
                return;
            }
            auto const kind = item->second;
            std::uint64_t const length = payload.length ? payload.length : end;
            std::uint64_t const coded_end = payload.start + std::min(length, end);
            if (kind == Kind::Av1) {
                av1_sizes(r, payload.start, coded_end);
            } else if (kind == Kind::Hevc) {
                hevc_sizes(r, payload.start, coded_end);
            } else {
                canvas_size(r, payload.start, kind == Kind::Grid);
            }
        });
    });
}

}  // namespace

void check_jpeg_sizes(ByteView data) { jpeg_sizes(Reader{data}); }
void check_png_sizes(ByteView data) { png_sizes(Reader{data}); }
void check_gif_sizes(ByteView data) { gif_sizes(Reader{data}); }
void check_webp_sizes(ByteView data) { webp_sizes(Reader{data}); }
void check_tiff_sizes(ByteView data) { tiff_sizes(Reader{data}); }
void check_bmp_sizes(ByteView data) { bmp_sizes(Reader{data}); }
void check_heif_sizes(ByteView data) { heif_sizes(Reader{data}); }

}  // namespace korvello::metadata::codec
