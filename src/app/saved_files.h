// The clean copies this run saved: the only files reveal may show the user.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>

namespace korvello::app {

// Thread-safe: saves and reveals run on overlapping worker threads.
class SavedFiles {
  public:
    void add(std::filesystem::path const& file)
    {
        std::lock_guard lock{mutex_};
        files_.insert(file);
    }
    // Exactly as saved: another spelling of the same path does not count.
    bool contains(std::filesystem::path const& file) const
    {
        std::lock_guard lock{mutex_};
        return files_.count(file) != 0;
    }

  private:
    mutable std::mutex mutex_;
    std::set<std::filesystem::path> files_;
};

}  // namespace korvello::app
