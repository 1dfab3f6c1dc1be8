// Bounds-checked reads of binary headers: signatures, endian fields and TIFF directories.
#pragma once

#include "metadata/metadata.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace korvello::metadata {

// True when `data` begins with `prefix`; false for a shorter buffer.
inline bool starts_with(ByteView data, std::string_view prefix)
{
    return data.size() >= prefix.size() &&
           std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

// True when `data` holds `what` at `offset`; false when it ends before.
inline bool bytes_at(ByteView data, std::size_t offset, std::string_view what)
{
    return data.size() >= offset && starts_with(data.subspan(offset), what);
}

template <std::size_t N>
bool contains(std::array<std::string_view, N> const& set, std::string_view item)
{
    return std::find(set.begin(), set.end(), item) != set.end();
}

// Bounds-checked reads of fields of `data`. A field past the end reads as 0, so that a
// header cut short announces nothing rather than reading beyond the buffer.
struct Reader {
    ByteView data;

    bool has(std::uint64_t at, std::uint64_t n) const
    {
        return at <= data.size() && n <= data.size() - at;
    }
    // `n` bytes (at most 8) at `at`, most significant first.
    std::uint64_t be(std::uint64_t at, int n) const
    {
        if (!has(at, static_cast<std::uint64_t>(n))) {
            return 0;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) {
            v = v << 8 | data[at + static_cast<std::uint64_t>(i)];
        }
        return v;
    }
    // `n` bytes (at most 8) at `at`, least significant first.
    std::uint64_t le(std::uint64_t at, int n) const
    {
        if (!has(at, static_cast<std::uint64_t>(n))) {
            return 0;
        }
        std::uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) {
            v = v << 8 | data[at + static_cast<std::uint64_t>(i)];
        }
        return v;
    }
    std::uint8_t byte(std::uint64_t at) const { return has(at, 1) ? data[at] : 0; }
    bool is(std::uint64_t at, std::string_view s) const
    {
        return has(at, s.size()) && std::memcmp(data.data() + at, s.data(), s.size()) == 0;
    }
};

// A TIFF-structured block: a TIFF file, or the EXIF or MPF data a JPEG segment holds. Its
// header gives the byte order ("II" or "MM") and the form: classic (42) or BigTIFF (43),
// whose offsets and counts are 64-bit.
class TiffBlock {
  public:
    // Empty unless `data` begins with a whole TIFF header.
    static std::optional<TiffBlock> open(ByteView data)
    {
        Reader const r{data};
        bool const little = r.is(0, "II");
        if (!little && !r.is(0, "MM")) {
            return std::nullopt;
        }
        TiffBlock block{r, little, false};
        auto const form = block.u(2, 2);
        block.big_ = form == 43;
        if ((form != 42 && !block.big_) || !r.has(0, block.big_ ? 16 : 8)) {
            return std::nullopt;
        }
        return block;
    }

    bool big() const { return big_; }

    // `n` bytes at `at` in the block's byte order; 0 past the end.
    std::uint64_t u(std::uint64_t at, int n) const { return little_ ? r_.le(at, n) : r_.be(at, n); }

    // The offset of the first directory.
    std::uint64_t first_directory() const { return big_ ? u(8, 8) : u(4, 4); }

    struct Directory {
        std::uint64_t count = 0;       // the entries it announces
        std::uint64_t held = 0;        // those of them that lie within the block
        std::uint64_t first = 0;       // the offset of its first entry
        std::uint64_t entry_size = 0;  // 12 bytes, or 20 in BigTIFF
        std::uint64_t next = 0;        // the next directory's offset; 0 for none or unknown

        std::uint64_t entry(std::uint64_t i) const { return first + i * entry_size; }
        bool whole() const { return held == count; }
    };

    // The directory at `at`; empty when its entry count lies past the end. The next
    // directory of one that runs past the end is unknown.
    std::optional<Directory> directory(std::uint64_t at) const
    {
        int const count_size = big_ ? 8 : 2;
        if (!r_.has(at, static_cast<std::uint64_t>(count_size))) {
            return std::nullopt;
        }
        Directory d;
        d.count = u(at, count_size);
        d.first = at + static_cast<std::uint64_t>(count_size);
        d.entry_size = big_ ? 20 : 12;
        d.held = std::min(d.count, (r_.data.size() - d.first) / d.entry_size);
        if (d.whole()) {
            d.next = u(d.entry(d.count), big_ ? 8 : 4);
        }
        return d;
    }

    // The tag and field type of the entry at offset `entry`.
    unsigned tag(std::uint64_t entry) const { return static_cast<unsigned>(u(entry, 2)); }
    unsigned type(std::uint64_t entry) const { return static_cast<unsigned>(u(entry + 2, 2)); }
    // The first value of a SHORT (3), LONG8 (16) or, for any other type, LONG entry, read from
    // the entry's own value field.
    std::uint64_t value(std::uint64_t entry) const
    {
        auto const field = entry + (big_ ? 12 : 8);
        switch (type(entry)) {
        case 3:
            return u(field, 2);
        case 16:
            return u(entry + 12, 8);
        default:
            return u(field, 4);
        }
    }

  private:
    TiffBlock(Reader r, bool little, bool big) : r_(r), little_(little), big_(big) {}

    Reader r_;
    bool little_;
    bool big_;
};

}  // namespace korvello::metadata
