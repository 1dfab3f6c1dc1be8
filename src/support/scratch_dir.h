// A private scratch directory (mode 0700) removed with everything in it on destruction.
#pragma once

#include <filesystem>

namespace korvello::support {

class ScratchDir {
  public:
    // Creates a fresh, uniquely named directory inside `parent`. Throws
    // std::filesystem::filesystem_error when it cannot.
    explicit ScratchDir(std::filesystem::path const& parent);
    ~ScratchDir();
    ScratchDir(ScratchDir&& other) noexcept;
    ScratchDir& operator=(ScratchDir&&) = delete;
    ScratchDir(ScratchDir const&) = delete;
    ScratchDir& operator=(ScratchDir const&) = delete;

    std::filesystem::path const& path() const noexcept { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace korvello::support
