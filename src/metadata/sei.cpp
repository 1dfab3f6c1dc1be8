#include "metadata/sei.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace korvello::metadata {
namespace {

using Span = std::span<std::uint8_t const>;
using Out = std::vector<std::uint8_t>;

constexpr int SEI_USER_DATA_REGISTERED = 4;    // ITU-T T.35
constexpr int SEI_USER_DATA_UNREGISTERED = 5;  // a 16-byte UUID and anything

int header_size(NalCodec codec) { return codec == NalCodec::H264 ? 1 : 2; }

bool is_sei(NalCodec codec, Span nal)
{
    if (nal.empty()) {
        return false;
    }
    if (codec == NalCodec::H264) {
        return (nal[0] & 0x1f) == 6;
    }
    auto const type = (nal[0] >> 1) & 0x3f;
    return nal.size() >= 2 && (type == 39 || type == 40);  // prefix and suffix SEI
}

// The payload without its emulation prevention bytes (00 00 03 -> 00 00).
Out unescape(Span in)
{
    Out out;
    out.reserve(in.size());
    int zeros = 0;
    for (auto const b : in) {
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

void escape(Span in, Out& out)
{
    int zeros = 0;
    for (auto const b : in) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
}

// T.35 messages that signal how to show the picture or carry its captions: content.
bool is_content_t35(Span p)
{
    if (p.size() < 3) {
        return false;
    }
    auto const country = p[0];
    auto const provider = (p[1] << 8) | p[2];
    if (country == 0xb5) {         // United States
        if (provider == 0x003c) {  // HDR10+ (SMPTE ST 2094-40)
            return p.size() >= 5 && ((p[3] << 8) | p[4]) == 0x0001;
        }
        if (provider == 0x003b) {  // Dolby Vision metadata
            return true;
        }
        if (provider == 0x0031 && p.size() >= 7) {  // ATSC: A/53 captions, active format
            std::string_view const id{reinterpret_cast<char const*>(p.data() + 3), 4};
            return id == "GA94" || id == "DTG1";
        }
        return false;
    }
    return country == 0x26 && provider == 0x0004;  // CUVA HDR Vivid
}

std::string settings_text(Span payload)
{
    if (payload.size() <= 16) {
        return {};
    }
    std::string_view const text{reinterpret_cast<char const*>(payload.data() + 16),
                                payload.size() - 16};
    auto const end = text.find('\0');
    auto const body = text.substr(0, end);
    if (body.starts_with("x264 - core") || body.starts_with("x265 (build")) {
        return std::string{body};
    }
    return {};
}

// The SEI unit `nal` without its user data, or nullopt when it stays as it is; an empty
// result means the unit goes.
std::optional<Out> filter_sei(NalCodec codec, Span nal, SeiUserData& found)
{
    auto const head = static_cast<std::size_t>(header_size(codec));
    auto const rbsp = unescape(nal.subspan(head));
    Out kept;
    bool changed = false;
    std::size_t at = 0;
    // The messages end where only the stop bit (and zero padding) is left.
    auto const more = [&] {
        auto last = rbsp.size();
        while (last > at && rbsp[last - 1] == 0) {
            --last;
        }
        return last > at + 1 || (last == at + 1 && rbsp[at] != 0x80);
    };
    while (more()) {
        auto const start = at;
        auto const number = [&]() -> std::optional<std::size_t> {
            std::size_t value = 0;
            while (at < rbsp.size() && rbsp[at] == 0xff) {
                value += 255;
                ++at;
            }
            if (at >= rbsp.size()) {
                return std::nullopt;
            }
            return value + rbsp[at++];
        };
        auto const type = number();
        auto const size = type ? number() : std::nullopt;
        if (!size || *size > rbsp.size() - at) {
            found.other = true;
            return Out{};  // a message we cannot delimit may hide anything
        }
        Span const payload{rbsp.data() + at, *size};
        at += *size;
        bool const user_data = *type == SEI_USER_DATA_UNREGISTERED ||
                               (*type == SEI_USER_DATA_REGISTERED && !is_content_t35(payload));
        if (!user_data) {
            kept.insert(kept.end(), rbsp.begin() + static_cast<std::ptrdiff_t>(start),
                        rbsp.begin() + static_cast<std::ptrdiff_t>(at));
            continue;
        }
        changed = true;
        auto text = *type == SEI_USER_DATA_UNREGISTERED ? settings_text(payload) : std::string{};
        if (text.empty()) {
            found.other = true;
        } else {
            found.encoder_settings = true;
            if (std::find(found.settings.begin(), found.settings.end(), text) ==
                found.settings.end()) {
                found.settings.push_back(std::move(text));
            }
        }
    }
    if (!changed) {
        return std::nullopt;
    }
    if (kept.empty()) {
        return Out{};
    }
    kept.push_back(0x80);  // rbsp_trailing_bits
    Out unit(nal.begin(), nal.begin() + static_cast<std::ptrdiff_t>(head));
    escape(kept, unit);
    // Escaping starts after the header, so a header ending in zero (invalid, but a hostile
    // file's) can meet the payload in a start code; such a unit goes whole.
    for (std::size_t i = 0; i + 2 < unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] <= 2) {
            return Out{};
        }
    }
    return unit;
}

// Calls `visit(prefix, nal)` for each unit of an Annex B stream: `prefix` runs from the end
// of the unit before (or the start) to this unit's first byte, its start code included.
template <class Visit> void for_each_annexb(Span data, Visit&& visit)
{
    auto const next_start = [&](std::size_t from) {
        for (std::size_t i = from; i + 2 < data.size(); ++i) {
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
                return i;
            }
        }
        return data.size();
    };
    std::size_t prev_end = 0;
    auto code = next_start(0);
    while (code < data.size()) {
        auto const begin = code + 3;
        auto const following = next_start(begin);
        auto end = following;
        while (end > begin && data[end - 1] == 0 && following < data.size()) {
            --end;  // zero bytes before the next start code belong to it
        }
        visit(data.subspan(prev_end, begin - prev_end), data.subspan(begin, end - begin));
        prev_end = end;
        code = following;
    }
}

}  // namespace

int nal_length_size(NalCodec codec, Span extradata)
{
    if (codec == NalCodec::H264) {
        return extradata.size() >= 7 && extradata[0] == 1 ? (extradata[4] & 3) + 1 : 0;
    }
    return extradata.size() >= 23 && extradata[0] == 1 ? (extradata[21] & 3) + 1 : 0;
}

bool strip_user_data(NalCodec codec, int length_size, Span data, Out& out, SeiUserData& found)
{
    Out result;
    bool changed = false;
    auto const add = [&](Span prefix, Span nal) {
        if (!is_sei(codec, nal)) {
            result.insert(result.end(), prefix.begin(), prefix.end());
            result.insert(result.end(), nal.begin(), nal.end());
            return;
        }
        auto const edited = filter_sei(codec, nal, found);
        if (!edited) {
            result.insert(result.end(), prefix.begin(), prefix.end());
            result.insert(result.end(), nal.begin(), nal.end());
            return;
        }
        changed = true;
        // An edited unit can outgrow its length field: a unit that broke the emulation rule
        // comes back escaped, longer. Such a unit goes whole, as SEI may.
        bool const fits = length_size == 0 || length_size >= 4 ||
                          edited->size() < (std::size_t{1} << (8 * length_size));
        if (edited->empty() || !fits) {
            return;
        }
        if (length_size == 0) {
            result.insert(result.end(), prefix.begin(), prefix.end());
        } else {
            for (int i = length_size - 1; i >= 0; --i) {
                result.push_back(static_cast<std::uint8_t>(edited->size() >> (8 * i)));
            }
        }
        result.insert(result.end(), edited->begin(), edited->end());
    };
    if (length_size == 0) {
        for_each_annexb(data, add);
        if (changed) {
            out = std::move(result);
        }
        return changed;
    }
    auto const n = static_cast<std::size_t>(length_size);
    std::size_t at = 0;
    while (data.size() - at >= n) {
        std::size_t size = 0;
        for (std::size_t i = 0; i < n; ++i) {
            size = (size << 8) | data[at + i];
        }
        if (size > data.size() - at - n) {
            break;  // a cut unit: kept as it is, with the rest
        }
        add(data.subspan(at, n), data.subspan(at + n, size));
        at += n + size;
    }
    if (!changed) {
        return false;
    }
    result.insert(result.end(), data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
    out = std::move(result);
    return true;
}

bool strip_user_data_extradata(NalCodec codec, Span extradata, Out& out, SeiUserData& found)
{
    if (nal_length_size(codec, extradata) == 0) {
        return strip_user_data(codec, 0, extradata, out, found);
    }
    // The record's arrays: avcC's count bytes before its SPS and its PPS, hvcC's arrays each
    // with its type byte and a 16-bit count.
    bool const hevc = codec == NalCodec::Hevc;
    std::size_t at = hevc ? 22 : 5;
    Out result(extradata.begin(), extradata.begin() + static_cast<std::ptrdiff_t>(at));
    bool changed = false;
    auto const copy_units = [&](std::size_t count, Out& units) -> std::optional<std::size_t> {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (extradata.size() - at < 2) {
                return std::nullopt;
            }
            std::size_t const size = (extradata[at] << 8) | extradata[at + 1];
            if (size > extradata.size() - at - 2) {
                return std::nullopt;
            }
            Span nal = extradata.subspan(at + 2, size);
            at += 2 + size;
            std::optional<Out> edited;
            if (is_sei(codec, nal)) {
                edited = filter_sei(codec, nal, found);
            }
            if (edited) {
                changed = true;
                if (edited->empty()) {
                    continue;
                }
                nal = *edited;
            }
            units.push_back(static_cast<std::uint8_t>(nal.size() >> 8));
            units.push_back(static_cast<std::uint8_t>(nal.size()));
            units.insert(units.end(), nal.begin(), nal.end());
            ++kept;
        }
        return kept;
    };
    if (hevc) {
        if (extradata.size() <= at) {
            found.damaged = true;
            return false;
        }
        std::size_t const arrays = extradata[at++];
        std::size_t kept_arrays = 0;
        Out body;
        for (std::size_t a = 0; a < arrays; ++a) {
            if (extradata.size() - at < 3) {
                found.damaged = true;
                return false;
            }
            auto const type = extradata[at];
            std::size_t const count = (extradata[at + 1] << 8) | extradata[at + 2];
            at += 3;
            Out units;
            auto const kept = copy_units(count, units);
            if (!kept) {
                found.damaged = true;
                return false;
            }
            if (*kept == 0 && count > 0) {
                continue;  // an array of nothing but user data
            }
            body.push_back(type);
            body.push_back(static_cast<std::uint8_t>(*kept >> 8));
            body.push_back(static_cast<std::uint8_t>(*kept));
            body.insert(body.end(), units.begin(), units.end());
            ++kept_arrays;
        }
        result.push_back(static_cast<std::uint8_t>(kept_arrays));
        result.insert(result.end(), body.begin(), body.end());
    } else {
        for (std::uint8_t const mask : {std::uint8_t{0x1f}, std::uint8_t{0xff}}) {
            if (extradata.size() <= at) {
                found.damaged = true;
                return false;
            }
            auto const byte = extradata[at++];
            Out units;
            auto const kept = copy_units(byte & mask, units);
            if (!kept) {
                found.damaged = true;
                return false;
            }
            result.push_back(static_cast<std::uint8_t>((byte & ~mask) | *kept));
            result.insert(result.end(), units.begin(), units.end());
        }
    }
    if (!changed) {
        return false;
    }
    result.insert(result.end(), extradata.begin() + static_cast<std::ptrdiff_t>(at),
                  extradata.end());
    out = std::move(result);
    return true;
}

}  // namespace korvello::metadata
