// The files the host holds for the page: files dropped on the window, each under a token
// the page cleans it by, and files handed to the application until the page asks for them.
// The page never holds a path it could swap for another.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvello::app {

// Thread-safe: files arrive on the main thread and are taken by the workers cleaning them.
class HeldFiles {
  public:
    // Holds `files` and gives each a token good for one clean: [{token, name}] in order.
    nlohmann::json hold_dropped(std::vector<std::filesystem::path> const& files);
    // The file behind `token`, forgotten as it is handed out; none for a token not given.
    std::optional<std::filesystem::path> take_dropped(std::string const& token);

    void hold_opened(std::vector<std::filesystem::path> files);
    bool holds_opened();
    // The files handed to the application since the last call, in the order they came.
    std::vector<std::filesystem::path> take_opened();

  private:
    std::mutex mutex_;
    std::map<std::string, std::filesystem::path> dropped_;
    std::vector<std::filesystem::path> opened_;
};

}  // namespace korvello::app
