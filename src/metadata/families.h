// The four cleaners behind strip_metadata, and the small helpers they share.
#pragma once

#include "metadata/metadata.h"

#include <algorithm>
#include <cstring>

namespace korvello::metadata {

StripResult strip_image(Bytes const& data);
StripResult strip_pdf(Bytes const& data);
StripResult strip_office(Bytes const& data);
StripResult strip_video(Bytes const& data, std::string_view ext);

// True when `data` begins with `prefix`; false for a shorter buffer.
inline bool starts_with(ByteView data, std::string_view prefix)
{
    return data.size() >= prefix.size() &&
           std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

template <std::size_t N>
bool contains(std::array<std::string_view, N> const& set, std::string_view item)
{
    return std::find(set.begin(), set.end(), item) != set.end();
}

// Runs a step whose failure must not spoil the result; its failure is ignored.
template <class F> void best_effort(F&& step) noexcept
{
    try {
        step();
    } catch (...) {
    }
}

}  // namespace korvello::metadata
