/*
 * Drops everything up to the first comma, such as a data URL's media type header, and decodes the
 * rest as Base64.
 */
#include "app/dataurl.h"

#include "support/base64.h"

namespace korvello::app {

std::optional<metadata::Bytes> decode_data_url(std::string_view dataurl)
{
    auto const comma = dataurl.find(',');
    return support::decode_base64(comma == std::string_view::npos ? dataurl
                                                                  : dataurl.substr(comma + 1));
}

}  // namespace korvello::app
