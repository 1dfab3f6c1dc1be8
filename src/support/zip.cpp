#include "support/zip.h"

namespace korvello::support {

ZipPtr open_zip(std::vector<std::uint8_t> const& data)
{
    ZipSourcePtr src{zip_source_buffer_create(data.data(), data.size(), 0, nullptr)};
    ZipPtr zip{src ? zip_open_from_source(src.get(), ZIP_RDONLY, nullptr) : nullptr};
    if (zip) {
        src.release();  // libzip takes the source only when the open succeeds
    }
    return zip;
}

std::vector<std::string> entry_names(zip_t& zip)
{
    auto const count = zip_get_num_entries(&zip, 0);
    std::vector<std::string> names;
    names.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        char const* name = zip_get_name(&zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        names.emplace_back(name ? name : "");
    }
    return names;
}

}  // namespace korvello::support
