/*
 * Holds dropped files in a map under fresh random tokens and hands each out once, and queues
 * opened files in arrival order until they are drained whole. One mutex guards both, so
 * main-thread holds and worker takes can interleave.
 */
#include "app/held_files.h"

#include <cstdio>
#include <random>

namespace korvello::app {
namespace fs = std::filesystem;

namespace {

// 128 random bits as hex: a token nobody can guess.
std::string new_token()
{
    std::random_device source;
    std::string token;
    // Four draws of 32 bits, each printed as eight hex digits, make a 32-character token.
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(source()));
        token += part;
    }
    return token;
}

}  // namespace

nlohmann::json HeldFiles::hold_dropped(std::vector<fs::path> const& files)
{
    auto items = nlohmann::json::array();
    std::lock_guard lock{mutex_};
    for (auto const& file : files) {
        auto token = new_token();
        dropped_[token] = file;
        items.push_back({{"token", std::move(token)}, {"name", file.filename().string()}});
    }
    return items;
}

std::optional<fs::path> HeldFiles::take_dropped(std::string const& token)
{
    std::lock_guard lock{mutex_};
    auto const it = dropped_.find(token);
    if (it == dropped_.end()) {
        return std::nullopt;
    }
    // The path is moved out and its entry erased under the lock, so a second take of the same
    // token gets nothing.
    auto path = std::move(it->second);
    dropped_.erase(it);
    return path;
}

void HeldFiles::hold_opened(std::vector<fs::path> files)
{
    std::lock_guard lock{mutex_};
    opened_.insert(opened_.end(), std::make_move_iterator(files.begin()),
                   std::make_move_iterator(files.end()));
}

bool HeldFiles::holds_opened()
{
    std::lock_guard lock{mutex_};
    return !opened_.empty();
}

std::vector<fs::path> HeldFiles::take_opened()
{
    std::lock_guard lock{mutex_};
    // The list is left empty, so holds_opened answers false until the next hold_opened.
    return std::exchange(opened_, {});
}

}  // namespace korvello::app
