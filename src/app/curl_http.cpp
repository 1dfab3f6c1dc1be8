#include "app/curl_http.h"

namespace korvello::app {

std::string CurlHttp::get(std::string const&, std::chrono::seconds)
{
    throw HttpError("not yet supported");
}

void CurlHttp::download(std::string const&, std::chrono::seconds, std::function<void()> const&,
                        std::function<void(std::string_view)> const&)
{
    throw HttpError("not yet supported");
}

}  // namespace korvello::app
