// Dropped files reach the host as data URLs.
#pragma once

#include "metadata/metadata.h"

#include <optional>
#include <string_view>

namespace korvello::app {

// The Base64 payload after the first "," (the whole text without one), decoded.
// Characters outside the Base64 alphabet are skipped; bad padding gives nothing.
std::optional<metadata::Bytes> decode_data_url(std::string_view dataurl);

}  // namespace korvello::app
