#include "app/bridge.h"

#include "fixtures/fakes.h"
#include "fixtures/scoped.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>

namespace korvello::app {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// The key set of a JSON object, to check a record carries exactly its keys.
std::vector<std::string> keys(json const& record)
{
    std::vector<std::string> names;
    for (auto const& item : record.items()) {
        names.push_back(item.key());
    }
    return names;
}

struct BrokenDialog : fixtures::FakeDesktop {
    std::vector<fs::path> pick_files() override { throw std::runtime_error("no display"); }
};

class BridgeTest : public testing::Test {
  protected:
    support::ScratchDir dir_ = fixtures::temp_dir();
    fixtures::FakeDesktop desktop_;
    fixtures::FakeHttp http_;
    Api api_{desktop_, http_, UpdateSource{}};

    json reply(std::string const& name, std::string const& args)
    {
        auto const r = dispatch(api_, name, json::parse(args));
        EXPECT_TRUE(r.ok) << name << ": " << r.body;
        return r.ok ? json::parse(r.body) : json{};
    }
};

TEST_F(BridgeTest, EachOperationAnswersItsRecordWithExactlyItsKeys)
{
    desktop_.downloads = dir_.path() / "Downloads";
    EXPECT_EQ(reply("pick_clean", "[]"), (json{{"cancelled", true}}));

    desktop_.picked = {dir_.path() / "missing.jpg"};
    auto const picked = reply("pick_clean", "[]");
    ASSERT_EQ(keys(picked), std::vector<std::string>{"results"});
    EXPECT_EQ(keys(picked["results"].at(0)), (std::vector<std::string>{"error", "name"}));

    auto const dropped = reply("clean_dropped", R"(["notes.txt", "data:text/plain;base64,aGk="])");
    ASSERT_EQ(dropped["results"].size(), 1u);
    EXPECT_EQ(keys(dropped["results"][0]), (std::vector<std::string>{"error", "name"}));
    EXPECT_EQ(dropped["results"][0]["name"], "notes.txt");

    EXPECT_EQ(reply("reveal", R"(["/tmp/x (clean).jpg"])"), json(true));
    EXPECT_TRUE(desktop_.revealed.empty());  // not a copy this run saved

    // No update server: a refusal, with its reason.
    EXPECT_EQ(keys(reply("check_update", "[]")),
              (std::vector<std::string>{"error", "ok", "update"}));
    auto const install = reply("install_update", R"([""])");
    EXPECT_EQ(install, (json{{"ok", false}, {"error", "No download link was provided."}}));
}

TEST_F(BridgeTest, RepliesSurviveNamesThatAreNotUtf8)
{
    desktop_.picked = {dir_.path() / "caf\xe9.jpg"};
    auto const r = dispatch(api_, "pick_clean", json::array());
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(json::parse(r.body)["results"][0]["name"], "caf\xef\xbf\xbd.jpg");
}

struct RejectCase {
    std::string label, name, args;
};
class BridgeRejects : public testing::TestWithParam<RejectCase> {};

TEST_P(BridgeRejects, WithAReason)
{
    BrokenDialog desktop;
    fixtures::FakeHttp http;
    Api api{desktop, http};
    auto const r = dispatch(api, GetParam().name, json::parse(GetParam().args));
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.body.empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Calls, BridgeRejects, testing::Values(
    RejectCase{"FailingOperation", "pick_clean", "[]"},
    RejectCase{"UnknownOperation", "_do_path", R"(["/etc/passwd"])"},
    RejectCase{"ArgumentsNotAList", "reveal", R"({"path": "/x"})"},
    RejectCase{"MissingArgument", "clean_dropped", R"(["a.png"])"},
    RejectCase{"ArgumentNotText", "install_update", "[null]"}),
    [](auto const& p) { return p.param.label; });
// clang-format on

TEST(Workers, RunCallsAtTheSameTime)
{
    std::latch both{2};
    std::atomic<int> met{0};
    {
        Workers workers;
        for (int i = 0; i < 2; ++i) {
            workers.run([&] {
                both.arrive_and_wait();  // returns only once the other call is running too
                ++met;
            });
        }
    }
    EXPECT_EQ(met, 2);
}

TEST(Workers, ShutdownWaitsForRunningCalls)
{
    std::atomic<int> finished{0};
    {
        Workers workers;
        for (int i = 0; i < 8; ++i) {
            workers.run([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ++finished;
            });
        }
    }
    EXPECT_EQ(finished, 8);
}

TEST(Workers, AJobThatThrowsEndsAlone)
{
    std::atomic<bool> later{false};
    {
        Workers workers;
        workers.run([] { throw std::bad_alloc{}; });
        workers.run([&] { later = true; });
    }
    EXPECT_TRUE(later);
}

}  // namespace
}  // namespace korvello::app
