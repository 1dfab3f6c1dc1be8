// HEIF and AVIF through libheif: the primary image, displayed as its container says, and
// nothing else from the file.
#include "metadata/codec/formats.h"

#include "metadata/codec/bytes.h"
#include "metadata/codec/heif_owners.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <vector>

namespace korvello::metadata::codec {
namespace {

// Brands that promise a still image (or an image sequence) rather than a movie.
constexpr std::array<std::string_view, 8> IMAGE_BRANDS{"heic", "heix", "heim", "heis",
                                                       "mif1", "msf1", "avif", "avis"};
constexpr std::array<std::string_view, 2> AV1_BRANDS{"avif", "avis"};
constexpr std::array<std::string_view, 5> HEVC_BRANDS{"heic", "heix", "heim", "heis", "hevc"};

// Quality on libheif's 0-100 scale: re-encoding a phone's HEVC picture at this setting keeps
// it visually the same (above 50 dB PSNR against the source's pixels).
constexpr int HEIC_QUALITY = 90;

// The brands of the leading ftyp box: major brand first, then the compatible ones. Empty
// when the file does not begin with a well-formed ftyp box.
std::vector<std::string_view> ftyp_brands(ByteView data)
{
    Reader const r{data};
    if (data.size() < 16 || !r.is(4, "ftyp")) {
        return {};
    }
    std::uint64_t size = r.be(0, 4);
    std::size_t header = 8;
    if (size == 1) {  // a 64-bit size follows the type
        if (data.size() < 24) {
            return {};
        }
        size = r.be(8, 8);
        header = 16;
    } else if (size == 0) {  // the box runs to the end of the file
        size = data.size();
    }
    // A real ftyp holds a handful of brands; a larger one is not worth trusting.
    if (size < header + 8 || size > 4096 || size > data.size()) {
        return {};
    }
    std::vector<std::string_view> brands;
    auto const* text = reinterpret_cast<char const*>(data.data());
    brands.emplace_back(text + header, 4);
    for (std::size_t at = header + 8; at + 4 <= size; at += 4) {  // after the minor version
        brands.emplace_back(text + at, 4);
    }
    return brands;
}

// True when a top-level box of the file is a movie box (an image sequence's track).
bool has_movie_box(ByteView data)
{
    Reader const r{data};
    std::size_t at = 0;
    while (r.has(at, 8)) {
        std::uint64_t size = r.be(at, 4);
        if (r.is(at + 4, "moov")) {
            return true;
        }
        if (size == 1 && r.has(at, 16)) {
            size = r.be(at + 8, 8);
        }
        if (size < 8 || size > data.size() - at) {
            return false;  // the last box, or a damaged one
        }
        at += static_cast<std::size_t>(size);
    }
    return false;
}

bool contains_bytes(ByteView data, std::string_view what)
{
    auto const* text = reinterpret_cast<char const*>(data.data());
    return std::string_view{text, data.size()}.find(what) != std::string_view::npos;
}

template <std::size_t N> bool names_any(std::vector<std::string_view> const& brands,
                                        std::array<std::string_view, N> const& wanted)
{
    return std::any_of(brands.begin(), brands.end(),
                       [&](std::string_view b) { return contains(wanted, b); });
}

// libheif keeps its built-in codecs registered for the process's lifetime.
void ensure_heif_init()
{
    struct Init {
        Init() { heif_init(nullptr); }
        ~Init() { heif_deinit(); }
    };
    static Init const init;
}

using heif::ContextPtr;
using heif::DecodingOptionsPtr;
using heif::EncoderPtr;
using heif::EncodingOptionsPtr;
using heif::HandlePtr;
using heif::ImagePtr;

void read_check(heif_error const& e)
{
    if (e.code != heif_error_Ok) {
        throw Unreadable(e.message ? e.message : "heif read error");
    }
}

// A writer's error as our exception: our sink fails only when memory runs out.
void write_check(heif_error const& e)
{
    if (e.code == heif_error_Ok) {
        return;
    }
    if (e.code == heif_error_Memory_allocation_error ||
        e.subcode == heif_suberror_Cannot_write_output_data) {
        throw std::bad_alloc();
    }
    throw std::runtime_error(e.message ? e.message : "heif write error");
}

std::string_view text(char const* s) { return s ? std::string_view{s} : std::string_view{}; }

Bytes metadata_block(heif_image_handle const* handle, heif_item_id id)
{
    Bytes block(heif_image_handle_get_metadata_size(handle, id));
    if (block.empty() ||
        heif_image_handle_get_metadata(handle, id, block.data()).code != heif_error_Ok) {
        return {};
    }
    return block;
}

// A HEIF Exif item starts with the distance from its fifth byte to the TIFF header.
std::vector<std::uint8_t> tiff_of_exif_item(Bytes const& item)
{
    if (item.size() < 4) {
        return {};
    }
    std::uint64_t const skip = std::uint64_t{item[0]} << 24 | std::uint32_t{item[1]} << 16 |
                               std::uint32_t{item[2]} << 8 | item[3];
    if (skip > item.size() - 4) {
        return {};
    }
    return {item.begin() + 4 + static_cast<std::ptrdiff_t>(skip), item.end()};
}

void read_items(heif_context* ctx, heif_image_handle const* handle, ByteView data, Items& items)
{
    int const n = heif_image_handle_get_number_of_metadata_blocks(handle, nullptr);
    std::vector<heif_item_id> ids(static_cast<std::size_t>(std::max(n, 0)));
    heif_image_handle_get_list_of_metadata_block_IDs(handle, nullptr, ids.data(), n);
    for (auto const id : ids) {
        auto const type = text(heif_image_handle_get_metadata_type(handle, id));
        if (type == "Exif" && !items.exif) {
            items.exif = tiff_of_exif_item(metadata_block(handle, id));
        } else if (type == "mime" && items.xmp.empty() &&
                   text(heif_image_handle_get_metadata_content_type(handle, id)) ==
                       "application/rdf+xml") {
            items.xmp = metadata_block(handle, id);
        }
    }
    // libheif reports an ICC profile here, an nclx colour description through another call.
    items.icc.resize(heif_image_handle_get_raw_color_profile_size(handle));
    if (!items.icc.empty() &&
        heif_image_handle_get_raw_color_profile(handle, items.icc.data()).code != heif_error_Ok) {
        items.icc.clear();
    }
    // libheif reads only the still images; a movie box holds a sequence of frames besides.
    int const top_level = heif_context_get_number_of_top_level_images(ctx);
    items.frames =
        static_cast<std::uint32_t>(std::max(top_level, 1)) + (has_movie_box(data) ? 1 : 0);
}

std::uint16_t widen(std::uint16_t v, int bits)
{
    // Repeats the top bits into the new low ones, so the full range maps onto 0..65535.
    return static_cast<std::uint16_t>(v << (16 - bits) | v >> (2 * bits - 16));
}

// Colour samples divided back out of premultiplied alpha, as every writer here takes them:
// libheif hands them out as stored. `top` is the largest sample value.
template <class Sample> void unpremultiply(Sample* px, std::size_t pixels, unsigned top)
{
    for (std::size_t i = 0; i < pixels; ++i, px += 4) {
        unsigned const a = px[3];
        if (a == 0 || a == top) {
            continue;
        }
        for (int c = 0; c < 3; ++c) {
            px[c] = static_cast<Sample>(std::min(top, (px[c] * top + a / 2) / a));
        }
    }
}

Image pixels_of(heif_image const* img, bool alpha, bool premultiplied, int bits)
{
    Image out;
    int const channels = alpha ? 4 : 3;
    out.mode = bits > 8 ? (alpha ? Mode::RGBA16 : Mode::RGB16) : (alpha ? Mode::RGBA : Mode::RGB);
    int const width = heif_image_get_width(img, heif_channel_interleaved);
    int const height = heif_image_get_height(img, heif_channel_interleaved);
    int stride = 0;
    auto const* plane = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
    if (!plane || width <= 0 || height <= 0 || bits > 16) {
        throw Unreadable("heif image without pixels");
    }
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    std::size_t const row = std::size_t{out.width} * bytes_per_pixel(out.mode);
    out.pixels.resize(row * out.height);
    std::vector<std::uint16_t> samples(bits > 8 ? std::size_t{out.width} * channels : 0);
    for (std::size_t y = 0; y < out.height; ++y) {
        auto const* in = plane + y * static_cast<std::size_t>(stride);
        auto* o = out.pixels.data() + y * row;
        if (bits == 8) {
            std::memcpy(o, in, row);
            continue;
        }
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = static_cast<std::uint16_t>(in[2 * i] | in[2 * i + 1] << 8);
        }
        if (premultiplied) {
            unpremultiply(samples.data(), out.width, (1u << bits) - 1);
        }
        for (std::size_t i = 0; i < samples.size(); ++i) {
            std::uint16_t const wide = widen(samples[i], bits);
            std::memcpy(o + 2 * i, &wide, 2);
        }
    }
    if (premultiplied && bits == 8) {
        unpremultiply(out.pixels.data(), std::size_t{out.width} * out.height, 255);
    }
    return out;
}

heif_error write_to_bytes(heif_context*, void const* data, std::size_t size,
                          void* userdata) noexcept
{
    auto& out = *static_cast<Bytes*>(userdata);
    if (!support::write_at(out, out.size(), data, size)) {
        return heif_error{heif_error_Encoding_error, heif_suberror_Cannot_write_output_data,
                          "out of memory"};
    }
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

ImagePtr heif_image_of(Image const& image, int bits)
{
    bool const alpha = image.mode == Mode::RGBA || image.mode == Mode::RGBA16;
    bool const wide = image.mode == Mode::RGB16 || image.mode == Mode::RGBA16;
    if (!alpha && !wide && image.mode != Mode::RGB) {
        throw CannotHold("heif writer takes RGB pixels only");
    }
    std::size_t const row = std::size_t{image.width} * bytes_per_pixel(image.mode);
    if (image.pixels.size() < row * image.height) {
        throw std::invalid_argument("image smaller than its size says");
    }
    int const depth = wide ? (bits == 12 ? 12 : 10) : 8;  // the depths HEVC profiles hold
    auto const chroma =
        wide ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
             : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    heif_image* raw = nullptr;
    write_check(heif_image_create(static_cast<int>(image.width), static_cast<int>(image.height),
                                  heif_colorspace_RGB, chroma, &raw));
    ImagePtr img{raw};
    write_check(heif_image_add_plane(img.get(), heif_channel_interleaved,
                                     static_cast<int>(image.width), static_cast<int>(image.height),
                                     depth));
    int stride = 0;
    auto* plane = heif_image_get_plane(img.get(), heif_channel_interleaved, &stride);
    std::uint32_t const top = (1u << depth) - 1;
    for (std::size_t y = 0; y < image.height; ++y) {
        auto const* in = image.pixels.data() + y * row;
        auto* o = plane + y * static_cast<std::size_t>(stride);
        if (!wide) {
            std::memcpy(o, in, row);
            continue;
        }
        for (std::size_t i = 0; i < row / 2; ++i) {
            std::uint16_t v;
            std::memcpy(&v, in + 2 * i, 2);
            auto const narrow = static_cast<std::uint16_t>((v * top + 32767u) / 65535u);
            o[2 * i] = static_cast<std::uint8_t>(narrow & 0xFF);
            o[2 * i + 1] = static_cast<std::uint8_t>(narrow >> 8);
        }
    }
    return img;
}

// The colour the container signals as nclx, which libheif reports beside any ICC profile.
void read_nclx(heif_image_handle const* handle, EncodeHints& hints)
{
    heif_color_profile_nclx* raw = nullptr;
    if (heif_image_handle_get_nclx_color_profile(handle, &raw).code != heif_error_Ok || !raw) {
        return;
    }
    heif::NclxPtr const nclx{raw};
    hints.nclx_primaries = nclx->color_primaries;
    hints.nclx_transfer = nclx->transfer_characteristics;
}

// "HEIC" for HEVC pictures, "AVIF" for AV1 ones. Files whose brands name neither codec
// are told apart by their decoder configuration box.
std::string coding_format(ByteView data)
{
    auto const brands = ftyp_brands(data);
    bool const hevc = names_any(brands, HEVC_BRANDS);
    if (hevc != names_any(brands, AV1_BRANDS)) {
        return hevc ? "HEIC" : "AVIF";
    }
    return contains_bytes(data, "hvcC") ? "HEIC" : "AVIF";
}

}  // namespace

bool is_heif(ByteView data) { return names_any(ftyp_brands(data), IMAGE_BRANDS); }

Decoded decode_heif(ByteView data)
{
    ensure_heif_init();
    ContextPtr ctx{heif_context_alloc()};
    if (!ctx) {
        throw std::bad_alloc();
    }
    // `data` outlives the context, so libheif may read it in place.
    read_check(
        heif_context_read_from_memory_without_copy(ctx.get(), data.data(), data.size(), nullptr));
    heif_image_handle* raw_handle = nullptr;
    read_check(heif_context_get_primary_image_handle(ctx.get(), &raw_handle));
    HandlePtr const handle{raw_handle};

    // The declared coded size, before any crop or turn: what the decoder will allocate.
    check_pixel_count(
        static_cast<std::uint64_t>(std::max(heif_image_handle_get_ispe_width(handle.get()), 0)),
        static_cast<std::uint64_t>(std::max(heif_image_handle_get_ispe_height(handle.get()), 0)));

    Decoded out;
    out.format = coding_format(data);
    read_items(ctx.get(), handle.get(), data, out.items);

    bool const alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
    int const bits = heif_image_handle_get_luma_bits_per_pixel(handle.get());
    if (bits < 1 || bits > 16) {
        throw Unreadable("heif bit depth out of range");
    }
    auto const chroma =
        bits > 8 ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                 : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    DecodingOptionsPtr const options{heif_decoding_options_alloc()};
    options->ignore_transformations = 0;  // crop, turn and mirror as the file says
    heif_image* raw_img = nullptr;
    read_check(
        heif_decode_image(handle.get(), &raw_img, heif_colorspace_RGB, chroma, options.get()));
    ImagePtr const img{raw_img};
    int const decoded_bits =
        bits > 8 ? heif_image_get_bits_per_pixel_range(img.get(), heif_channel_interleaved) : 8;
    if (decoded_bits != 8 && (decoded_bits < 9 || decoded_bits > 16)) {
        throw Unreadable("heif sample depth out of range");
    }
    bool const premultiplied = alpha && heif_image_handle_is_premultiplied_alpha(handle.get());
    out.image = pixels_of(img.get(), alpha, premultiplied, decoded_bits);
    out.hints.heif_bits = bits;
    read_nclx(handle.get(), out.hints);
    out.orientation = 1;  // the container's turn and mirror are in the pixels already
    return out;
}

// libheif's only AV1 writer on this platform is libaom, which aborts the process on 4:2:0
// and 4:4:4 input through libheif: AVIF is written by libavif (avif.cpp).
Bytes encode_heic(Image const& image, EncodeOptions const& options)
{
    ensure_heif_init();
    auto const img = heif_image_of(image, options.hints.heif_bits);

    ContextPtr ctx{heif_context_alloc()};
    if (!ctx) {
        throw std::bad_alloc();
    }
    heif_encoder* raw_encoder = nullptr;
    if (heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &raw_encoder).code !=
        heif_error_Ok) {
        throw CannotHold("no HEVC encoder");
    }
    EncoderPtr const encoder{raw_encoder};
    write_check(heif_encoder_set_logging_level(encoder.get(), 0));
    write_check(heif_encoder_set_lossy_quality(encoder.get(), HEIC_QUALITY));
    write_check(heif_encoder_set_parameter_string(encoder.get(), "chroma", "420"));
    // x265's "medium" matches its default "slow" in quality here at far less time.
    write_check(heif_encoder_set_parameter_string(encoder.get(), "preset", "medium"));

    heif::NclxPtr const nclx{heif_nclx_color_profile_alloc()};
    if (!nclx) {
        throw std::bad_alloc();
    }
    auto const& hints = options.hints;
    if (heif_nclx_color_profile_set_color_primaries(
            nclx.get(), static_cast<std::uint16_t>(hints.nclx_primaries))
                .code != heif_error_Ok ||
        heif_nclx_color_profile_set_transfer_characteristics(
            nclx.get(), static_cast<std::uint16_t>(hints.nclx_transfer))
                .code != heif_error_Ok) {
        // code points libheif does not know: the samples are shown as sRGB, as readers would
        nclx->color_primaries = heif_color_primaries_ITU_R_BT_709_5;
        nclx->transfer_characteristics = heif_transfer_characteristic_IEC_61966_2_1;
    }
    nclx->matrix_coefficients = heif_matrix_coefficients_ITU_R_BT_601_6;
    nclx->full_range_flag = 1;

    EncodingOptionsPtr const encoding{heif_encoding_options_alloc()};
    encoding->save_alpha_channel = 1;
    encoding->output_nclx_profile = nclx.get();
    // libheif leaves the nclx box out unless told otherwise (old macOS refused it), and a
    // reader without it takes the samples for sRGB: only sRGB's may go unsaid. The box
    // says what the image says, so the image is told too.
    bool const srgb = nclx->color_primaries == heif_color_primaries_ITU_R_BT_709_5 &&
                      nclx->transfer_characteristics == heif_transfer_characteristic_IEC_61966_2_1;
    if (!srgb) {
        write_check(heif_image_set_nclx_color_profile(img.get(), nclx.get()));
        encoding->macOS_compatibility_workaround_no_nclx_profile = 0;
    }
    encoding->image_orientation = heif_orientation_normal;
    heif_image_handle* raw_handle = nullptr;
    write_check(heif_context_encode_image(ctx.get(), img.get(), encoder.get(), encoding.get(),
                                          &raw_handle));
    HandlePtr const handle{raw_handle};

    Bytes out;
    heif_writer writer{1, write_to_bytes};
    write_check(heif_context_write(ctx.get(), &writer, &out));
    return out;
}

// The picture sizes the headers announce, read before any decoder runs, so that a bomb is
// named as one even when the rest of the file is missing or damaged.
namespace {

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
        check_announced_pixels(width, height);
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
        check_announced_pixels(r.be(at, static_cast<int>(side)),
                               r.be(at + side, static_cast<int>(side)));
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
        check_announced_pixels(width, height);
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
                        check_announced_pixels(r.be(b3 + 4, 4), r.be(b3 + 8, 4));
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

void check_heif_sizes(ByteView data) { heif_sizes(Reader{data}); }

}  // namespace

Format const HEIC_CODEC{"HEIC", is_heif, check_heif_sizes, decode_heif, encode_heic};

}  // namespace korvello::metadata::codec
