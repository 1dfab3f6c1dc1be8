#include "app/startup.h"

#include "app/version.h"

#include <malloc.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace korvello::app {
namespace fs = std::filesystem;

namespace {
constexpr int KEPT_AT_TOP = 128 << 20;  // what a heap keeps free at its top between files
}  // namespace

fs::path resource_dir(fs::path const& exe)
{
    auto const dir = exe.parent_path();
    std::error_code ec;
    if (fs::exists(dir / "CMakeCache.txt", ec)) {
        return dir;
    }
    return dir.parent_path() / "share" / "korvello";
}

fs::path running_program()
{
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec || !exe.is_absolute() ? fs::path{} : exe;
}

fs::path _res(std::string const& name, fs::path const& exe)
{
    return exe.empty() ? fs::path{} : resource_dir(exe) / name;
}

void keep_freed_memory_for_reuse()
{
    // Blocks below 32 MB (the most allowed) come from the heaps; larger ones, a huge
    // picture's, are still mapped and unmapped on their own. A heap keeps up to 128 MB
    // free at its top.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, KEPT_AT_TOP);
}

void return_freed_memory()
{
    // malloc_trim returns the free blocks inside every heap but the top of a thread's own
    // heap only through a free past the trim threshold, made by that thread: one made here
    // with the threshold lowered for a moment.
    static std::mutex lowered;
    {
        std::lock_guard lock{lowered};
        mallopt(M_TRIM_THRESHOLD, 128 << 10);
        void* volatile block = std::malloc(256 << 10);
        std::free(block);
        mallopt(M_TRIM_THRESHOLD, KEPT_AT_TOP);
    }
    malloc_trim(0);
}

namespace {
void replace_all(std::string& text, std::string_view placeholder, std::string_view value)
{
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}
}  // namespace

std::string fill_page(std::string_view html, bool updates, PageLanguage const& language)
{
    std::string page{html};
    replace_all(page, "__VERSION__", VERSION);
    replace_all(page, "__UPDATES__", updates ? "on" : "off");
    replace_all(page, "__LANG__", language.lang);
    replace_all(page, "__DIR__", language.dir);
    // "<" only ever stands inside a string, where \u003c reads the same.
    auto catalogue = language.catalogue.dump();
    replace_all(catalogue, "<", "\\u003c");
    replace_all(page, "__L10N__", catalogue);
    return page;
}

void put_first_on_path(fs::path const& bin)
{
    std::error_code ec;
    if (!bin.is_absolute() || !fs::is_directory(bin, ec)) {
        return;
    }
    char const* old = std::getenv("PATH");
    auto const path = old ? bin.string() + ":" + old : bin.string();
    setenv("PATH", path.c_str(), 1);
}

}  // namespace korvello::app
