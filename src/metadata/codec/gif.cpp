// GIF through giflib, read from and written to memory: every frame, with its rectangle,
// delay, disposal and transparent colour, and the loop count; nothing else comes along.
#include "metadata/codec/formats.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <gif_lib.h>

#include "metadata/codec/bytes.h"
#include "support/fd.h"
#include "support/stop.h"

namespace korvello::metadata::codec {
namespace {

struct Source {
    ByteView data;
    std::size_t pos = 0;
};

int read_fn(GifFileType* gif, GifByteType* buf, int n) noexcept
{
    auto& r = *static_cast<Source*>(gif->UserData);
    auto const count =
        std::min<std::size_t>(n < 0 ? 0 : static_cast<std::size_t>(n), r.data.size() - r.pos);
    std::memcpy(buf, r.data.data() + r.pos, count);
    r.pos += count;
    return static_cast<int>(count);
}

// What the writer has written. giflib ignores the result of some writes, so a failed one
// fails every write after it and is checked once more at the end.
struct Sink {
    Bytes bytes;
    bool failed = false;
};

// giflib takes a short count as a failed write.
int write_fn(GifFileType* gif, GifByteType const* buf, int n) noexcept
{
    auto& out = *static_cast<Sink*>(gif->UserData);
    out.failed = out.failed || n < 0 ||
                 !support::write_at(out.bytes, out.bytes.size(), buf, static_cast<std::size_t>(n));
    return out.failed ? 0 : n;
}

// A writer's error as our exception. The sink fails only when memory runs out.
[[noreturn]] void throw_write_error(int error)
{
    if (error == E_GIF_ERR_WRITE_FAILED || error == E_GIF_ERR_DISK_IS_FULL ||
        error == E_GIF_ERR_NOT_ENOUGH_MEM) {
        throw std::bad_alloc();
    }
    char const* reason = GifErrorString(error);
    throw std::runtime_error(std::string{"gif write: "} + (reason ? reason : "unknown error"));
}

struct DecoderClose {
    void operator()(GifFileType* g) const noexcept
    {
        int error = 0;
        DGifCloseFile(g, &error);
    }
};
struct EncoderClose {
    void operator()(GifFileType* g) const noexcept
    {
        int error = 0;
        EGifCloseFile(g, &error);
    }
};

void check(int status)
{
    if (status != GIF_OK) {
        throw Unreadable("gif record");
    }
}

// giflib keeps a record of every image descriptor it has read; we need none of them, so
// a file of many frames costs no memory.
void forget_images(GifFileType* gif)
{
    GifFreeSavedImages(gif);
    gif->SavedImages = nullptr;
    gif->ImageCount = 0;
}

// Reads the rest of an extension's sub-blocks, appending them to `into` when given.
void read_sub_blocks(GifFileType* gif, std::vector<std::uint8_t>* into)
{
    GifByteType* block = nullptr;
    for (;;) {
        check(DGifGetExtensionNext(gif, &block));
        if (!block) {
            return;
        }
        if (into) {
            into->insert(into->end(), block + 1, block + 1 + block[0]);
        }
    }
}

// What the graphic control block before a frame says about it.
struct Control {
    int transparent = NO_TRANSPARENT_COLOR;
    Disposal disposal = Disposal::Unspecified;
    std::uint32_t delay = 0;  // hundredths of a second
};

// The frame giflib has just read the descriptor of, in its own rectangle: indices into its
// colour table, rows in order, the transparent colour's alpha 0.
Image read_frame(GifFileType* gif, Control const& control, std::uint64_t& total)
{
    auto const& desc = gif->Image;
    ColorMapObject const* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!map || desc.Left < 0 || desc.Top < 0 || desc.Width <= 0 || desc.Height <= 0) {
        throw Unreadable("gif frame without colours or size");
    }
    Image img;
    img.width = static_cast<std::uint32_t>(desc.Width);
    img.height = static_cast<std::uint32_t>(desc.Height);
    add_pixels(total, img.width, img.height);
    img.mode = Mode::P;
    for (int i = 0; i < map->ColorCount; ++i) {
        img.palette.push_back(Rgb{map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue});
    }
    if (control.transparent >= 0) {
        auto const t = static_cast<std::size_t>(control.transparent);
        if (t >= img.palette.size()) {
            img.palette.resize(t + 1, Rgb{0, 0, 0});
        }
        img.palette_alpha.assign(t + 1, 255);
        img.palette_alpha.back() = 0;
    }
    img.pixels.resize(std::size_t{img.width} * img.height);
    // interlaced rows come in four passes
    static constexpr std::uint32_t start[] = {0, 4, 2, 1};
    static constexpr std::uint32_t step[] = {8, 8, 4, 2};
    int const passes = desc.Interlace ? 4 : 1;
    for (int p = 0; p < passes; ++p) {
        std::uint32_t const first = desc.Interlace ? start[p] : 0;
        std::uint32_t const every = desc.Interlace ? step[p] : 1;
        for (std::uint32_t y = first; y < img.height; y += every) {
            check(DGifGetLine(gif, &img.pixels[std::size_t{y} * img.width], desc.Width));
        }
    }
    return img;
}

// The first frame on the logical screen. A frame reaching past the screen widens the
// canvas rather than writing outside it.
Image first_on_screen(GifFileType* gif, Frame const& frame, int transparent)
{
    auto const& f = frame.image;
    Image img;
    img.width =
        std::max<std::uint32_t>(static_cast<std::uint32_t>(gif->SWidth), frame.left + f.width);
    img.height =
        std::max<std::uint32_t>(static_cast<std::uint32_t>(gif->SHeight), frame.top + f.height);
    check_pixel_count(img.width, img.height);
    img.mode = Mode::P;
    img.palette = f.palette;
    img.palette_alpha = f.palette_alpha;
    int fill =
        gif->SBackGroundColor < static_cast<int>(f.palette.size()) ? gif->SBackGroundColor : 0;
    if (transparent >= 0) {
        fill = transparent;
    }
    img.pixels.assign(std::size_t{img.width} * img.height, static_cast<std::uint8_t>(fill));
    for (std::uint32_t y = 0; y < f.height; ++y) {
        std::memcpy(&img.pixels[(std::size_t{frame.top} + y) * img.width + frame.left],
                    &f.pixels[std::size_t{y} * f.width], f.width);
    }
    return img;
}

Disposal disposal_of(int gif_disposal)
{
    switch (gif_disposal) {
    case DISPOSE_DO_NOT:
        return Disposal::Keep;
    case DISPOSE_BACKGROUND:
        return Disposal::Background;
    case DISPOSE_PREVIOUS:
        return Disposal::Previous;
    default:
        return Disposal::Unspecified;
    }
}

int gif_disposal(Disposal disposal)
{
    switch (disposal) {
    case Disposal::Keep:
        return DISPOSE_DO_NOT;
    case Disposal::Background:
        return DISPOSE_BACKGROUND;
    case Disposal::Previous:
        return DISPOSE_PREVIOUS;
    default:
        return DISPOSAL_UNSPECIFIED;
    }
}

}  // namespace

bool is_gif(ByteView data) { return starts_with(data, "GIF87a") || starts_with(data, "GIF89a"); }

Decoded decode_gif(ByteView data)
{
    Source source{data};
    int error = 0;
    std::unique_ptr<GifFileType, DecoderClose> const gif{DGifOpen(&source, read_fn, &error)};
    if (!gif) {
        throw Unreadable("not a readable gif");
    }
    Decoded out;
    out.format = "GIF";
    auto& items = out.items;
    Animation animation;
    Control control;
    int first_transparent = NO_TRANSPARENT_COLOR;
    std::uint64_t total = 0;
    try {
        for (GifRecordType type = UNDEFINED_RECORD_TYPE; type != TERMINATE_RECORD_TYPE;) {
            check(DGifGetRecordType(gif.get(), &type));
            if (type == IMAGE_DESC_RECORD_TYPE) {
                check(DGifGetImageDesc(gif.get()));
                Frame frame;
                frame.left = static_cast<std::uint32_t>(std::max(gif->Image.Left, 0));
                frame.top = static_cast<std::uint32_t>(std::max(gif->Image.Top, 0));
                frame.image = read_frame(gif.get(), control, total);
                frame.delay_num = control.delay;
                frame.delay_den = 100;
                frame.disposal = control.disposal;
                frame.blend = true;  // a GIF frame's transparent pixels show what is beneath
                if (animation.frames.empty()) {
                    first_transparent = control.transparent;
                }
                animation.frames.push_back(std::move(frame));
                forget_images(gif.get());
                control = Control{};  // a control block governs the one frame after it
            } else if (type == EXTENSION_RECORD_TYPE) {
                int code = 0;
                GifByteType* block = nullptr;
                check(DGifGetExtension(gif.get(), &code, &block));
                std::vector<std::uint8_t>* keep = nullptr;
                std::vector<std::uint8_t> loop;
                if (code == COMMENT_EXT_FUNC_CODE) {
                    items.has_comment = true;
                } else if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
                    GraphicsControlBlock gcb;
                    if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) {
                        control.transparent = gcb.TransparentColor;
                        control.disposal = disposal_of(gcb.DisposalMode);
                        control.delay = static_cast<std::uint32_t>(std::max(gcb.DelayTime, 0));
                    }
                } else if (code == APPLICATION_EXT_FUNC_CODE && block && block[0] == 11) {
                    if (std::memcmp(block + 1, "XMP DataXMP", 11) == 0) {
                        keep = &items.xmp;
                    } else if (std::memcmp(block + 1, "ICCRGBG1012", 11) == 0) {
                        keep = &items.icc;
                    } else if (std::memcmp(block + 1, "NETSCAPE2.0", 11) == 0 ||
                               std::memcmp(block + 1, "ANIMEXTS1.0", 11) == 0) {
                        keep = &loop;
                    }
                }
                if (block) {
                    read_sub_blocks(gif.get(), keep);
                }
                if (loop.size() >= 3 && loop[0] == 1) {
                    animation.loops = std::uint32_t{loop[1]} | std::uint32_t{loop[2]} << 8;
                }
            }
        }
    } catch (Unreadable const&) {
        // A damaged tail after whole frames still leaves them to clean, as viewers show them.
        if (animation.frames.empty()) {
            throw;
        }
    }
    if (animation.frames.empty()) {
        throw Unreadable("gif without an image");
    }
    out.image = first_on_screen(gif.get(), animation.frames.front(), first_transparent);
    items.frames = static_cast<std::uint32_t>(animation.frames.size());
    if (animation.frames.size() > 1) {
        animation.width = static_cast<std::uint32_t>(gif->SWidth);
        animation.height = static_cast<std::uint32_t>(gif->SHeight);
        for (auto const& f : animation.frames) {
            animation.width = std::max(animation.width, f.left + f.image.width);
            animation.height = std::max(animation.height, f.top + f.image.height);
        }
        check_pixel_count(animation.width, animation.height);
        out.animation = std::move(animation);
    }
    return out;
}

namespace {

// A frame's colour table as GIF holds it: a power of two of entries, the one transparent
// colour among them.
struct ColourTable {
    std::vector<GifColorType> colours;
    int bits = 1;
    int transparent = NO_TRANSPARENT_COLOR;
};

ColourTable colour_table(Image const& image)
{
    if (image.mode != Mode::P || image.palette.size() > 256 || image.width > 65535 ||
        image.height > 65535) {
        throw CannotHold("gif holds palette images only");
    }
    ColourTable table;
    for (std::size_t i = 0; i < image.palette_alpha.size(); ++i) {
        if (image.palette_alpha[i] == 255) {
            continue;
        }
        if (image.palette_alpha[i] != 0 || table.transparent != NO_TRANSPARENT_COLOR) {
            throw CannotHold("gif holds one fully transparent colour only");
        }
        table.transparent = static_cast<int>(i);
    }
    std::size_t used = std::max<std::size_t>(image.palette.size(), table.transparent + 1);
    for (auto const index : image.pixels) {
        used = std::max<std::size_t>(used, std::size_t{index} + 1);
    }
    while ((std::size_t{1} << table.bits) < used) {
        ++table.bits;
    }
    table.colours.assign(std::size_t{1} << table.bits, GifColorType{0, 0, 0});
    for (std::size_t i = 0; i < image.palette.size(); ++i) {
        table.colours[i] = GifColorType{image.palette[i].r, image.palette[i].g, image.palette[i].b};
    }
    return table;
}

using MapPtr = std::unique_ptr<ColorMapObject, support::Deleter<&GifFreeMapObject>>;

MapPtr colour_map(ColourTable& table)
{
    MapPtr map{GifMakeMapObject(1 << table.bits, table.colours.data())};
    if (!map) {
        throw std::bad_alloc();
    }
    return map;
}

bool same_colours(ColourTable const& a, ColourTable const& b)
{
    return a.bits == b.bits && std::equal(a.colours.begin(), a.colours.end(), b.colours.begin(),
                                          [](GifColorType const& x, GifColorType const& y) {
                                              return x.Red == y.Red && x.Green == y.Green &&
                                                     x.Blue == y.Blue;
                                          });
}

// Writes GIF records through giflib into memory.
class Writer {
  public:
    Writer()
    {
        int error = 0;
        gif_.reset(EGifOpen(&out_, write_fn, &error));
        if (!gif_) {
            throw_write_error(error);
        }
    }
    GifFileType* get() const { return gif_.get(); }
    void put(int status) const
    {
        if (status != GIF_OK) {
            throw_write_error(gif_->Error);
        }
    }
    void control(Disposal disposal, std::uint32_t delay, int transparent) const
    {
        GraphicsControlBlock gcb{gif_disposal(disposal), false, static_cast<int>(delay),
                                 transparent};
        GifByteType extension[4];
        EGifGCBToExtension(&gcb, extension);
        put(EGifPutExtension(gif_.get(), GRAPHICS_EXT_FUNC_CODE, 4, extension));
    }
    // The frame's rows, after its descriptor.
    void image(Image const& image, std::uint32_t left, std::uint32_t top,
               ColorMapObject const* local) const
    {
        put(EGifPutImageDesc(gif_.get(), static_cast<int>(left), static_cast<int>(top),
                             static_cast<int>(image.width), static_cast<int>(image.height), false,
                             local));
        // giflib masks the line it is given in place
        std::vector<GifPixelType> row(image.width);
        for (std::uint32_t y = 0; y < image.height; ++y) {
            std::memcpy(row.data(), &image.pixels[std::size_t{y} * image.width], image.width);
            put(EGifPutLine(gif_.get(), row.data(), static_cast<int>(image.width)));
        }
    }
    Bytes finish()
    {
        int error = 0;
        if (EGifCloseFile(gif_.release(), &error) != GIF_OK) {
            throw_write_error(error);
        }
        if (out_.failed) {
            throw_write_error(E_GIF_ERR_WRITE_FAILED);
        }
        return std::move(out_.bytes);
    }

  private:
    Sink out_;
    std::unique_ptr<GifFileType, EncoderClose> gif_;
};

}  // namespace

Bytes encode_gif(Image const& image, EncodeOptions const&)
{
    auto table = colour_table(image);
    auto const map = colour_map(table);
    Writer w;
    EGifSetGifVersion(w.get(), table.transparent != NO_TRANSPARENT_COLOR);
    w.put(EGifPutScreenDesc(w.get(), static_cast<int>(image.width), static_cast<int>(image.height),
                            table.bits, 0, map.get()));
    if (table.transparent != NO_TRANSPARENT_COLOR) {
        w.control(Disposal::Unspecified, 0, table.transparent);
    }
    w.image(image, 0, 0, nullptr);
    return w.finish();
}

Bytes encode_gif_animation(Animation const& animation, EncodeOptions const&)
{
    if (animation.frames.empty() || animation.width > 65535 || animation.height > 65535) {
        throw CannotHold("gif cannot hold this animation");
    }
    std::vector<ColourTable> tables;
    for (auto const& frame : animation.frames) {
        tables.push_back(colour_table(frame.image));
    }
    // The first frame's colours are the global table; a frame with other colours has its own.
    auto const global = colour_map(tables.front());
    Writer w;
    EGifSetGifVersion(w.get(), true);
    w.put(EGifPutScreenDesc(w.get(), static_cast<int>(animation.width),
                            static_cast<int>(animation.height), tables.front().bits, 0,
                            global.get()));
    if (animation.loops) {
        GifByteType const loops[3] = {1, static_cast<GifByteType>(*animation.loops & 0xFF),
                                      static_cast<GifByteType>(*animation.loops >> 8 & 0xFF)};
        w.put(EGifPutExtensionLeader(w.get(), APPLICATION_EXT_FUNC_CODE));
        w.put(EGifPutExtensionBlock(w.get(), 11, "NETSCAPE2.0"));
        w.put(EGifPutExtensionBlock(w.get(), 3, loops));
        w.put(EGifPutExtensionTrailer(w.get()));
    }
    for (std::size_t i = 0; i < animation.frames.size(); ++i) {
        support::check_stop();
        auto const& frame = animation.frames[i];
        auto const den = std::max<std::uint64_t>(frame.delay_den, 1);
        auto const delay =
            std::min<std::uint64_t>((std::uint64_t{frame.delay_num} * 100 + den / 2) / den, 65535);
        w.control(frame.disposal, static_cast<std::uint32_t>(delay), tables[i].transparent);
        MapPtr local;
        if (!same_colours(tables[i], tables.front())) {
            local = colour_map(tables[i]);
        }
        w.image(frame.image, frame.left, frame.top, local.get());
    }
    return w.finish();
}

// The picture sizes the headers announce, read before any decoder runs, so that a bomb is
// named as one even when the rest of the file is missing or damaged.
namespace {

std::uint64_t colour_table_size(std::uint8_t flags)
{
    return flags & 0x80 ? 3u << ((flags & 7) + 1) : 0u;
}

// Where the sub-blocks that start at `at` end, past their terminator.
std::uint64_t skip_sub_blocks(metadata::Reader const& r, std::uint64_t at)
{
    while (r.has(at, 1) && r.byte(at) != 0) {
        at += 1 + r.byte(at);
    }
    return at + 1;
}

// Walks the blocks after the logical screen, read from the bytes alone: `extension(at)`
// at each extension's introducer and `frame(at)` at each image descriptor, up to the
// trailer or anything else.
template <class Extension, class Frame>
void walk_blocks(metadata::Reader const& r, Extension&& extension, Frame&& frame)
{
    if (!r.has(0, 13)) {
        return;
    }
    for (std::uint64_t at = 13 + colour_table_size(r.byte(10)); r.has(at, 1);) {
        if (r.byte(at) == 0x21) {
            extension(at);
            at = skip_sub_blocks(r, at + 2);
        } else if (r.byte(at) == 0x2C && r.has(at, 9)) {
            frame(at);
            at = skip_sub_blocks(r, at + 10 + colour_table_size(r.byte(at + 9)) + 1);
        } else {
            return;
        }
    }
}

// The logical screen, widened by any frame that reaches past it.
void gif_sizes(metadata::Reader const& r)
{
    if (!r.has(0, 13)) {
        return;
    }
    std::uint64_t const screen_w = r.le(6, 2), screen_h = r.le(8, 2);
    check_announced_pixels(screen_w, screen_h);
    std::uint64_t total = 0;  // every frame is decoded
    walk_blocks(
        r, [](std::uint64_t) {},
        [&](std::uint64_t at) {
            // A frame reaching past the screen widens the canvas it is decoded onto.
            check_announced_pixels(std::max(screen_w, r.le(at + 1, 2) + r.le(at + 5, 2)),
                                   std::max(screen_h, r.le(at + 3, 2) + r.le(at + 7, 2)));
            if (r.le(at + 5, 2) != 0 && r.le(at + 7, 2) != 0) {
                add_pixels(total, r.le(at + 5, 2), r.le(at + 7, 2));
            }
        });
}

void check_gif_sizes(ByteView data) { gif_sizes(metadata::Reader{data}); }

}  // namespace

GifText gif_text(ByteView data)
{
    metadata::Reader const r{data};
    GifText text;
    walk_blocks(
        r,
        [&](std::uint64_t at) {
            auto const begin = at + 2;
            auto const end = std::min<std::uint64_t>(skip_sub_blocks(r, begin), data.size());
            auto const bytes = [&](std::uint64_t from) {
                return std::string(reinterpret_cast<char const*>(data.data()) + from,
                                   end > from ? end - from : 0);
            };
            if (r.byte(at + 1) == COMMENT_EXT_FUNC_CODE) {
                std::string comment;
                for (auto b = begin; r.has(b, 1) && r.byte(b) != 0; b += 1 + r.byte(b)) {
                    comment += bytes(b + 1).substr(0, r.byte(b));
                }
                text.comments.push_back(std::move(comment));
            } else if (r.byte(at + 1) == APPLICATION_EXT_FUNC_CODE && r.has(begin, 12) &&
                       r.byte(begin) == 11 &&
                       std::memcmp(data.data() + begin + 1, "XMP DataXMP", 11) == 0) {
                // The packet is stored raw, its own bytes read as sub-block sizes, and
                // ends where the packet says it does.
                auto packet = bytes(begin + 12);
                auto const close = packet.find("</x:xmpmeta>");
                text.xmp.push_back(close == std::string::npos ? packet
                                                              : packet.substr(0, close + 12));
            }
        },
        [](std::uint64_t) {});
    return text;
}

Format const GIF_CODEC{"GIF",      is_gif,  check_gif_sizes,     decode_gif,
                       encode_gif, nullptr, encode_gif_animation};

}  // namespace korvello::metadata::codec
