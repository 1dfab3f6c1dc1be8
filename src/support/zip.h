// Owners for libzip handles, and the few archive reads shared by the engine.
#pragma once

#include <zip.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvello::support {

struct ZipDiscard {
    void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
struct ZipSourceFree {
    void operator()(zip_source_t* s) const noexcept { zip_source_free(s); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;
using ZipSourcePtr = std::unique_ptr<zip_source_t, ZipSourceFree>;

// Empty when `data` is not a readable ZIP. `data` must outlive the archive (read in place).
ZipPtr open_zip(std::vector<std::uint8_t> const& data);

// Entry names in central-directory order, as stored (no encoding guess).
std::vector<std::string> entry_names(zip_t& zip);

}  // namespace korvello::support
