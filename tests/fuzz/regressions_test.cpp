// Replays every input the fuzzers kept (fuzz/regressions/<target>/) through the entry the
// fuzzer used: each once crashed, hung or broke a promise there, and must not again.
#include "targets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {
namespace fs = std::filesystem;

TEST(FuzzRegressions, EveryKeptInputIsHandled)
{
    for (auto const& target : korvello::fuzz::TARGETS) {
        auto const dir = fs::path{KORVELLO_REGRESSIONS_DIR} / target.name;
        if (!fs::is_directory(dir)) {
            continue;  // git keeps no empty folders
        }
        for (auto const& file : fs::directory_iterator{dir}) {
            std::ifstream in{file.path(), std::ios::binary};
            std::string const input{std::istreambuf_iterator<char>{in}, {}};
            SCOPED_TRACE(file.path().string());
            EXPECT_TRUE(target.entry(input));
        }
    }
}

}  // namespace
