/*
 * Creates a unique directory with mkdtemp and removes its whole tree when the owner goes. A
 * moved-from object keeps an empty path and removes nothing.
 */
#include "support/scratch_dir.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace korvello::support {

ScratchDir::ScratchDir(std::filesystem::path const& parent)
{
    std::string templ = (parent / "kv-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {  // mkdtemp creates it 0700
        throw std::filesystem::filesystem_error("Could not create a scratch directory", parent,
                                                std::error_code(errno, std::generic_category()));
    }
    path_ = templ;
}

ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_))
{
    other.path_.clear();
}

ScratchDir::~ScratchDir()
{
    if (!path_.empty()) {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing, and a failed removal is
        // ignored.
        std::filesystem::remove_all(path_, ec);
    }
}

}  // namespace korvello::support
