// GIF through giflib, read from and written to memory. The whole file is walked for its
// extensions and frames, but only the first frame's pixels are decoded; the others are
// skipped as raw code blocks.
#include "metadata/codec/formats.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <gif_lib.h>

#include "metadata/codec/bytes.h"
#include "support/fd.h"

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

void skip_image_data(GifFileType* gif)
{
    int code_size = 0;
    GifByteType* block = nullptr;
    check(DGifGetCode(gif, &code_size, &block));
    while (block) {
        check(DGifGetCodeNext(gif, &block));
    }
}

// The first frame on the logical screen. A frame reaching past the screen widens the
// canvas rather than writing outside it.
void decode_first_frame(GifFileType* gif, int transparent, Image& img)
{
    auto const& desc = gif->Image;
    ColorMapObject const* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!map || desc.Left < 0 || desc.Top < 0 || desc.Width <= 0 || desc.Height <= 0) {
        throw Unreadable("gif frame without colours or size");
    }
    std::uint32_t const left = static_cast<std::uint32_t>(desc.Left);
    std::uint32_t const top = static_cast<std::uint32_t>(desc.Top);
    std::uint32_t const fw = static_cast<std::uint32_t>(desc.Width);
    std::uint32_t const fh = static_cast<std::uint32_t>(desc.Height);
    img.width = std::max<std::uint32_t>(static_cast<std::uint32_t>(gif->SWidth), left + fw);
    img.height = std::max<std::uint32_t>(static_cast<std::uint32_t>(gif->SHeight), top + fh);
    check_pixel_count(img.width, img.height);

    img.mode = Mode::P;
    img.palette.clear();
    for (int i = 0; i < map->ColorCount; ++i) {
        img.palette.push_back(Rgb{map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue});
    }
    int fill = gif->SBackGroundColor < map->ColorCount ? gif->SBackGroundColor : 0;
    if (transparent >= 0) {
        fill = transparent;
        if (static_cast<std::size_t>(transparent) >= img.palette.size()) {
            img.palette.resize(static_cast<std::size_t>(transparent) + 1, Rgb{0, 0, 0});
        }
        img.palette_alpha.assign(static_cast<std::size_t>(transparent) + 1, 255);
        img.palette_alpha.back() = 0;
    }
    img.pixels.assign(std::size_t{img.width} * img.height, static_cast<std::uint8_t>(fill));

    // interlaced rows come in four passes
    static constexpr std::uint32_t start[] = {0, 4, 2, 1};
    static constexpr std::uint32_t step[] = {8, 8, 4, 2};
    int const passes = desc.Interlace ? 4 : 1;
    for (int p = 0; p < passes; ++p) {
        std::uint32_t const first = desc.Interlace ? start[p] : 0;
        std::uint32_t const every = desc.Interlace ? step[p] : 1;
        for (std::uint32_t y = first; y < fh; y += every) {
            auto* row = &img.pixels[(std::size_t{top} + y) * img.width + left];
            check(DGifGetLine(gif, row, desc.Width));
        }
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
    items.frames = 0;
    int transparent = NO_TRANSPARENT_COLOR;
    bool pictured = false;
    try {
        for (GifRecordType type = UNDEFINED_RECORD_TYPE; type != TERMINATE_RECORD_TYPE;) {
            check(DGifGetRecordType(gif.get(), &type));
            if (type == IMAGE_DESC_RECORD_TYPE) {
                check(DGifGetImageDesc(gif.get()));
                if (++items.frames == 1) {
                    decode_first_frame(gif.get(), transparent, out.image);
                    pictured = true;
                } else {
                    skip_image_data(gif.get());
                }
                forget_images(gif.get());
            } else if (type == EXTENSION_RECORD_TYPE) {
                int code = 0;
                GifByteType* block = nullptr;
                check(DGifGetExtension(gif.get(), &code, &block));
                std::vector<std::uint8_t>* keep = nullptr;
                if (code == COMMENT_EXT_FUNC_CODE) {
                    items.has_comment = true;
                } else if (code == GRAPHICS_EXT_FUNC_CODE && items.frames == 0 && block &&
                           block[0] >= 4) {
                    GraphicsControlBlock gcb;
                    if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) {
                        transparent = gcb.TransparentColor;
                    }
                } else if (code == APPLICATION_EXT_FUNC_CODE && block && block[0] == 11) {
                    if (std::memcmp(block + 1, "XMP DataXMP", 11) == 0) {
                        keep = &items.xmp;
                    } else if (std::memcmp(block + 1, "ICCRGBG1012", 11) == 0) {
                        keep = &items.icc;
                    }
                }
                if (block) {
                    read_sub_blocks(gif.get(), keep);
                }
            }
        }
    } catch (Unreadable const&) {
        // A damaged tail after a whole first frame still leaves a picture to clean.
        if (!pictured) {
            throw;
        }
    }
    if (!pictured) {
        throw Unreadable("gif without an image");
    }
    return out;
}

Bytes encode_gif(Image const& image, EncodeOptions const&)
{
    if (image.mode != Mode::P || image.palette.size() > 256 || image.width > 65535 ||
        image.height > 65535) {
        throw CannotHold("gif holds palette images only");
    }
    int transparent = NO_TRANSPARENT_COLOR;
    for (std::size_t i = 0; i < image.palette_alpha.size(); ++i) {
        if (image.palette_alpha[i] == 255) {
            continue;
        }
        if (image.palette_alpha[i] != 0 || transparent != NO_TRANSPARENT_COLOR) {
            throw CannotHold("gif holds one fully transparent colour only");
        }
        transparent = static_cast<int>(i);
    }
    std::size_t used = std::max<std::size_t>(image.palette.size(), transparent + 1);
    for (auto const index : image.pixels) {
        used = std::max<std::size_t>(used, std::size_t{index} + 1);
    }
    int bits = 1;
    while ((std::size_t{1} << bits) < used) {
        ++bits;
    }
    std::vector<GifColorType> colours(std::size_t{1} << bits, GifColorType{0, 0, 0});
    for (std::size_t i = 0; i < image.palette.size(); ++i) {
        colours[i] = GifColorType{image.palette[i].r, image.palette[i].g, image.palette[i].b};
    }
    std::unique_ptr<ColorMapObject, support::Deleter<&GifFreeMapObject>> const map{
        GifMakeMapObject(1 << bits, colours.data())};
    if (!map) {
        throw std::bad_alloc();
    }

    Sink out;
    int error = 0;
    std::unique_ptr<GifFileType, EncoderClose> gif{EGifOpen(&out, write_fn, &error)};
    if (!gif) {
        throw_write_error(error);
    }
    auto put = [&gif](int status) {
        if (status != GIF_OK) {
            throw_write_error(gif->Error);
        }
    };
    EGifSetGifVersion(gif.get(), transparent != NO_TRANSPARENT_COLOR);
    put(EGifPutScreenDesc(gif.get(), static_cast<int>(image.width), static_cast<int>(image.height),
                          bits, 0, map.get()));
    if (transparent != NO_TRANSPARENT_COLOR) {
        GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, transparent};
        GifByteType extension[4];
        EGifGCBToExtension(&gcb, extension);
        put(EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, 4, extension));
    }
    put(EGifPutImageDesc(gif.get(), 0, 0, static_cast<int>(image.width),
                         static_cast<int>(image.height), false, nullptr));
    // giflib masks the line it is given in place
    std::vector<GifPixelType> row(image.width);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        std::memcpy(row.data(), &image.pixels[std::size_t{y} * image.width], image.width);
        put(EGifPutLine(gif.get(), row.data(), static_cast<int>(image.width)));
    }
    if (EGifCloseFile(gif.release(), &error) != GIF_OK) {
        throw_write_error(error);
    }
    if (out.failed) {
        throw_write_error(E_GIF_ERR_WRITE_FAILED);
    }
    return std::move(out.bytes);
}

}  // namespace korvello::metadata::codec
