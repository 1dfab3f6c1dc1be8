#include "app/startup.h"

#include <cstdlib>
#include <system_error>

namespace korvello::app {
namespace fs = std::filesystem;

fs::path resource_dir(fs::path const& exe)
{
    auto const dir = exe.parent_path();
    std::error_code ec;
    if (fs::exists(dir / "CMakeCache.txt", ec)) {
        return dir;
    }
    return dir.parent_path() / "share" / "korvello";
}

fs::path _res(std::string const& name)
{
    std::error_code ec;
    auto const exe = fs::read_symlink("/proc/self/exe", ec);
    return resource_dir(ec ? fs::path{} : exe) / name;
}

void put_first_on_path(fs::path const& bin)
{
    std::error_code ec;
    if (!fs::is_directory(bin, ec)) {
        return;
    }
    char const* old = std::getenv("PATH");
    auto const path = old ? bin.string() + ":" + old : bin.string();
    setenv("PATH", path.c_str(), 1);
}

}  // namespace korvello::app
