// Output naming and saving: a clean copy never overwrites anything.
#pragma once

#include "metadata/metadata.h"

#include <filesystem>
#include <string_view>

namespace korvello::app {

// Claims "stem (clean).ext", then "stem (clean 2).ext", ... in `folder` by creating the
// first free name exclusively, and returns it. Throws std::filesystem::filesystem_error.
std::filesystem::path _outpath(std::filesystem::path const& folder, std::string_view name);

// Writes `data` into the claimed file `path`; on failure removes it and throws
// std::filesystem::filesystem_error.
void write_claimed(std::filesystem::path const& path, metadata::Bytes const& data);

// The whole content of `path`. Throws std::filesystem::filesystem_error.
metadata::Bytes read_file(std::filesystem::path const& path);

}  // namespace korvello::app
