#include "app/update.h"

namespace korvello::app {

std::string update_url() { return {}; }

nlohmann::json check_update(HttpClient&, std::string const&)
{
    return {{"ok", false}, {"update", false}};
}

nlohmann::json install_update(HttpClient&, Desktop&, std::string const&)
{
    return {{"ok", false}, {"error", "No download link was provided."}};
}

std::vector<long long> _vtuple(std::string const&) { return {}; }

}  // namespace korvello::app
