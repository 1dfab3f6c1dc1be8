/*
 * Finds the user's download and data directories from XDG environment variables and the user-dirs
 * file, falling back to fixed places under the home directory.
 */
#include "app/desktop.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace korvello::app {
namespace fs = std::filesystem;

fs::path xdg_download_dir()
{
    // An unset or empty HOME falls back to the root directory.
    char const* home_env = std::getenv("HOME");
    fs::path const home = home_env && *home_env ? home_env : "/";
    char const* config_env = std::getenv("XDG_CONFIG_HOME");
    fs::path const config = config_env && *config_env ? fs::path{config_env} : home / ".config";
    // user-dirs.dirs lines look like: XDG_DOWNLOAD_DIR="$HOME/Downloads"
    std::ifstream dirs{config / "user-dirs.dirs"};
    for (std::string line; std::getline(dirs, line);) {
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
        // The size check stops a lone quote from serving as both opening and closing quote.
        if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') {
            continue;
        }
        auto value = line.substr(key.size(), line.size() - key.size() - 1);
        if (value.rfind("$HOME", 0) == 0) {
            // "$HOME/Downloads" becomes home plus "/Downloads".
            value = home.string() + value.substr(5);
        }
        // Relative values and the bare home directory are skipped.
        if (!value.empty() && value.front() == '/' && fs::path{value} != home) {
            return value;
        }
    }
    return home / "Downloads";
}

fs::path xdg_data_dir()
{
    char const* data_env = std::getenv("XDG_DATA_HOME");
    // Relative values are ignored here.
    if (data_env && fs::path{data_env}.is_absolute()) {
        return fs::path{data_env} / "korvello";
    }
    char const* home_env = std::getenv("HOME");
    if (!home_env || !fs::path{home_env}.is_absolute()) {
        return {};
    }
    return fs::path{home_env} / ".local" / "share" / "korvello";
}

}  // namespace korvello::app
