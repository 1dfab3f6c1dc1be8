/*
 * Tests for the dispatch layer that turns a page call (an operation name plus a JSON argument
 * list) into an `ok` flag and a JSON body, and for the worker pool that runs those calls.
 * `dispatch` is checked for the exact keys of each operation's reply, for dropped files held by
 * the host behind single-use tokens, for batch row and progress callbacks, and for refusals with a
 * reason. Progress is driven by fake `ffprobe` and `ffmpeg` scripts put first on PATH.
 */
#include "app/bridge.h"

#include "fixtures/fakes.h"
#include "fixtures/images.h"
#include "fixtures/office.h"
#include "fixtures/scoped.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <set>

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

// A desktop whose file dialog throws, so the pick operation fails inside `dispatch`.
struct BrokenDialog : fixtures::FakeDesktop {
    std::vector<fs::path> pick_files() override { throw std::runtime_error("no display"); }
};

class BridgeTest : public testing::Test {
  protected:
    support::ScratchDir dir_ = fixtures::temp_dir();
    fixtures::FakeDesktop desktop_;
    fixtures::FakeHttp http_;
    // Built with a default UpdateSource, which gives no update server, so the update calls refuse
    // instead of contacting anything.
    Api api_{desktop_, http_, UpdateSource{}};

    // Every test that drops files gets its Downloads folder inside the scratch folder.
    void SetUp() override { desktop_.downloads = dir_.path() / "Downloads"; }

    // Dispatches a call that is expected to succeed and parses its body. On failure it records the
    // body and returns null JSON, so the test carries on to its later checks.
    json reply(std::string const& name, std::string const& args,
               metadata::Progress const& progress = {})
    {
        auto const r = dispatch(api_, name, json::parse(args), progress);
        EXPECT_TRUE(r.ok) << name << ": " << r.body;
        return r.ok ? json::parse(r.body) : json{};
    }
    // The reason a call fails, or empty when it answers.
    std::string rejection(std::string const& name, json const& args)
    {
        auto const r = dispatch(api_, name, args);
        return r.ok ? std::string{} : r.body;
    }
    fs::path file(std::string const& name, metadata::Bytes const& content)
    {
        fixtures::write_file(dir_.path() / name, content);
        return dir_.path() / name;
    }
};

TEST_F(BridgeTest, EachOperationAnswersItsRecordWithExactlyItsKeys)
{
    // With nothing picked, the reply is only the cancelled flag.
    EXPECT_EQ(reply("pick_clean", "[]"), (json{{"cancelled", true}}));

    desktop_.picked = {dir_.path() / "missing.jpg"};
    auto const picked = reply("pick_clean", "[]");
    ASSERT_EQ(keys(picked), std::vector<std::string>{"results"});
    EXPECT_EQ(keys(picked["results"].at(0)), (std::vector<std::string>{"error", "name"}));

    // Inspecting a picked file gives its findings and no copy.
    desktop_.picked = {file("seen.jpg", fixtures::marked_photo())};
    auto const seen = reply("pick_inspect", "[]");
    EXPECT_EQ(keys(seen["results"].at(0)), (std::vector<std::string>{"found", "name", "removed"}));
    EXPECT_FALSE(seen["results"][0]["found"].empty());
    // Inspecting only reads the file, so no "(clean)" copy may appear beside it.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "seen (clean).jpg"));

    auto const dropped = reply("clean_dropped", R"(["notes.txt", "data:text/plain;base64,aGk="])");
    ASSERT_EQ(dropped["results"].size(), 1u);
    EXPECT_EQ(keys(dropped["results"][0]), (std::vector<std::string>{"error", "name"}));
    EXPECT_EQ(dropped["results"][0]["name"], "notes.txt");

    desktop_.dropped = {file("photo.jpg", fixtures::dirty_jpeg())};
    auto const items = reply("take_drop", "[]");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(keys(items[0]), (std::vector<std::string>{"name", "token"}));
    // A token from `take_drop` is the only argument `clean_drop` takes. It is wrapped in a JSON
    // list and sent as text.
    auto const cleaned = reply("clean_drop", json::array({items[0]["token"]}).dump());
    EXPECT_EQ(keys(cleaned["results"].at(0)),
              (std::vector<std::string>{"found", "name", "out", "removed"}));

    EXPECT_EQ(reply("clean_opened", "[]"), (json{{"cancelled", true}}));

    EXPECT_EQ(reply("reveal", R"(["/tmp/x (clean).jpg"])"), json(true));
    EXPECT_TRUE(desktop_.revealed.empty());  // not a copy this run saved

    // No update server: a refusal, with its reason.
    EXPECT_EQ(keys(reply("check_update", "[]")),
              (std::vector<std::string>{"error", "ok", "update"}));
    auto const install = reply("install_update", R"([""])");
    EXPECT_EQ(install, (json{{"ok", false}, {"error", "No download link was provided."}}));
}

// The page gets a token for each dropped file and never a path; a token cleans its file
// once, from disk, into Downloads.
TEST_F(BridgeTest, DroppedFilesAreHeldByTheHostAndCleanedByTokenOnce)
{
    auto const photo = file("photo.jpg", fixtures::dirty_jpeg());
    auto const gone = dir_.path() / "gone.jpg";
    desktop_.dropped = {photo, gone};
    auto const items = reply("take_drop", "[]");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["name"], "photo.jpg");
    EXPECT_EQ(items[1]["name"], "gone.jpg");
    EXPECT_NE(items[0]["token"], items[1]["token"]);
    EXPECT_EQ(items[0]["token"].get<std::string>().size(), 32u);  // 128 bits, as hex
    // The host hands out the list of dropped files only once, so a second call finds nothing.
    EXPECT_EQ(reply("take_drop", "[]"), json::array()) << "a drop is taken once";

    auto const token = json::array({items[0]["token"]});
    auto const results = reply("clean_drop", token.dump())["results"];
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["out"], (desktop_.downloads / "photo (clean).jpg").string());
    EXPECT_THAT(results[0]["removed"].get<std::vector<std::string>>(),
                testing::Contains("GPS location"));
    // A spent token is refused like one never given. A real path in place of a token is refused
    // too, so the page cannot name files itself.
    EXPECT_EQ(rejection("clean_drop", token), "No such dropped file.");
    EXPECT_EQ(rejection("clean_drop", json::array({photo.string()})), "No such dropped file.");
    // What vanished after the drop gets its failure row.
    auto const gone_rows = reply("clean_drop", json::array({items[1]["token"]}).dump())["results"];
    ASSERT_EQ(gone_rows.size(), 1u);
    EXPECT_EQ(keys(gone_rows[0]), (std::vector<std::string>{"error", "name"}));
    EXPECT_EQ(gone_rows[0]["name"], "gone.jpg");
    // Cleaning writes a copy and leaves the dropped file where it was.
    EXPECT_TRUE(fs::exists(photo));
}

// The files of one drop are one batch on the pool: files and folders in the order dropped,
// each step told as it is done, a folder with nothing to clean as a note row.
TEST_F(BridgeTest, ADropIsOneBatchWhoseStepsAreToldInItsOrder)
{
    auto const trip = dir_.path() / "Trip";
    fs::create_directories(trip);
    fs::create_directories(dir_.path() / "Empty");
    fixtures::write_file(trip / "c.png", fixtures::dirty_png());
    fixtures::write_file(trip / "d.txt", fixtures::bytes("list"));
    // Five items: two files, a folder holding a PNG and a text file, an empty folder and another
    // file. The text file at top level gets an error row, while the one inside the folder is only
    // counted as skipped.
    desktop_.dropped = {file("a.jpg", fixtures::dirty_jpeg()), file("b.txt", {'h', 'i'}), trip,
                        dir_.path() / "Empty", file("e.jpg", fixtures::dirty_jpeg())};
    std::string tokens;
    for (auto const& item : reply("take_drop", "[]")) {
        // All tokens of the drop go in one comma-separated argument, which makes the files one
        // batch.
        tokens += (tokens.empty() ? "" : ",") + item.at("token").get<std::string>();
    }
    std::vector<std::pair<std::string, std::size_t>> told;
    std::size_t last_total = 0;
    // Called once per step with the step's row, or null for a file skipped inside a folder, plus
    // the steps done so far and the total.
    Rows const rows = [&](CleanResult const* row, std::size_t done, std::size_t total) {
        told.emplace_back(row ? row->name : "(skipped)", done);
        last_total = total;
    };
    auto const r = dispatch(api_, "clean_drop", json::array({tokens}), {}, rows);
    ASSERT_TRUE(r.ok) << r.body;
    auto const out = json::parse(r.body);
    std::vector<std::string> names;
    for (auto const& row : out.at("results")) {
        names.push_back(row.at("name"));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a.jpg", "b.txt", "c.png", "Empty", "e.jpg"}));
    using Told = std::vector<std::pair<std::string, std::size_t>>;
    // Six steps for five rows: the folder's text file is step 4 with no row. Steps are told in the
    // order the items were dropped, with a folder's files in its place.
    EXPECT_EQ(told, (Told{{"a.jpg", 1},
                          {"b.txt", 2},
                          {"c.png", 3},
                          {"(skipped)", 4},
                          {"Empty", 5},
                          {"e.jpg", 6}}));
    EXPECT_EQ(last_total, 6u);
    EXPECT_EQ(out.at("results")[3],
              (json{{"name", "Empty"}, {"note", "Nothing in this folder to clean."}}));
    // The skipped text file inside Trip is counted as unsupported. It has no row of its own.
    EXPECT_EQ(out.at("skipped"), (json{{"copies", 0}, {"unsupported", 1}, {"links", 0}}));
    // A dropped folder's copies go into a "Trip (clean)" folder in Downloads, each named like a
    // single file's copy.
    EXPECT_EQ(out.at("results")[2].at("out"),
              (desktop_.downloads / "Trip (clean)" / "c (clean).png").string());
    EXPECT_EQ(out.at("results")[4].at("out"), (desktop_.downloads / "e (clean).jpg").string());
    EXPECT_EQ(rejection("clean_drop", json::array({tokens})), "No such dropped file.");
}

TEST_F(BridgeTest, FilesHandedToTheApplicationAreCleanedBesideThemselvesOnce)
{
    auto const photo = file("photo.jpg", fixtures::dirty_jpeg());
    // Successive hand-overs add up. The second file does not exist, so it should come back as an
    // error row.
    api_.hold_opened({photo});
    api_.hold_opened({dir_.path() / "gone.png"});
    EXPECT_TRUE(api_.holds_opened());
    auto const results = reply("clean_opened", "[]")["results"];
    ASSERT_EQ(results.size(), 2u);
    // Unlike a drop, a file handed to the application is cleaned into its own folder.
    EXPECT_EQ(results[0]["out"], (dir_.path() / "photo (clean).jpg").string());
    EXPECT_EQ(results[1]["name"], "gone.png");
    EXPECT_TRUE(results[1].contains("error"));
    EXPECT_FALSE(api_.holds_opened());
    // The held files are used up by the first clean, so the next one finds none and is cancelled.
    EXPECT_EQ(reply("clean_opened", "[]"), (json{{"cancelled", true}}));

    // A folder handed over is cleaned as a dropped one, into its "(clean)" folder in Downloads.
    fs::create_directories(dir_.path() / "Album");
    fixtures::write_file(dir_.path() / "Album" / "p.jpg", fixtures::dirty_jpeg());
    api_.hold_opened({dir_.path() / "Album/"});
    auto const album = reply("clean_opened", "[]");
    EXPECT_EQ(album.at("results").at(0).at("out"),
              (desktop_.downloads / "Album (clean)" / "p (clean).jpg").string());
    // A folder is the exception: its copies go to Downloads, and nothing is written inside the
    // folder itself.
    EXPECT_FALSE(fs::exists(dir_.path() / "Album" / "p (clean).jpg"));
}

// A long video tells its progress through each call that cleans files: alone as it is, in a
// batch as the mean of the batch's files, a finished file counting whole.
TEST_F(BridgeTest, ALongVideoTellsItsProgressThroughEachCallThatCleansFiles)
{
    auto const bin = fixtures::temp_dir();
    // `ffprobe` reports one video stream lasting 20 seconds. `ffmpeg` writes into its last
    // argument with any "file:" prefix removed, then prints two progress lines: 8,000,000 µs of 20
    // s is 40 percent, and the end is 100.
    fixtures::write_script(bin.path() / "ffprobe",
                           "echo '{\"streams\":[{\"codec_type\":\"video\"}],"
                           "\"format\":{\"duration\":\"20.0\"}}'");
    fixtures::write_script(bin.path() / "ffmpeg",
                           "for out; do :; done; echo copy > \"${out#file:}\"; sleep 1.2; "
                           "printf 'out_time_us=8000000\\nprogress=continue\\n'; sleep 0.3; "
                           "printf 'out_time_us=20000000\\nprogress=end\\n'");
    fixtures::ScopedEnv const path{"PATH", bin.path().string()};
    // The length is given explicitly so the leading zero bytes are kept. A constructor that stops
    // at the first zero byte would give an empty string.
    std::string const header{"\0\0\0\x18"
                             "ftypisom",
                             12};
    auto const video = file("long.mp4", {header.begin(), header.end()});
    auto const note = file("notes.txt", {'h', 'i'});

    std::vector<int> told;
    auto const sink = [&](int percent) { told.push_back(percent); };
    desktop_.dropped = {video};
    auto const token = reply("take_drop", "[]").at(0).at("token");
    reply("clean_drop", json::array({token}).dump(), sink);
    // A single file reports its own progress: 8 s of 20 s is 40, then 100.
    EXPECT_THAT(told, testing::ElementsAre(40, 100)) << "a drop";
    told.clear();
    desktop_.picked = {video};
    reply("pick_clean", "[]", sink);
    EXPECT_THAT(told, testing::ElementsAre(40, 100)) << "a pick of one";
    told.clear();
    // A text file that ends at once counts as 100 beside the video's 40, so the mean is (100 + 40)
    // / 2 = 70.
    api_.hold_opened({note, video});
    auto const opened = reply("clean_opened", "[]", sink);
    EXPECT_THAT(told, testing::ElementsAre(70, 100)) << "a batch beside a file done at once";
    // The pick above left "long (clean).mp4" beside the video, so this copy is numbered 2. The
    // drop's copy went to Downloads.
    EXPECT_EQ(opened["results"][1]["out"], (dir_.path() / "long (clean 2).mp4").string());
}

// What the page's script and the test stand-in are made from: every operation once, each
// reachable through Api::call by its name.
TEST_F(BridgeTest, TheTableListsEachOperationOnceWithItsArgumentKinds)
{
    std::set<std::string> names;
    // Each row is [name, argument kinds]. A name listed twice fails `insert`, and the kind count
    // must match the operation's own argument list.
    for (auto const& row : operations_json()) {
        auto const name = row.at(0).get<std::string>();
        EXPECT_TRUE(names.insert(name).second) << name;
        auto const* op = find_operation(name);
        ASSERT_NE(op, nullptr) << name;
        EXPECT_EQ(row.at(1).size(), op->args.size()) << name;
    }
    EXPECT_EQ(names, (std::set<std::string>{"pick_clean", "pick_inspect", "clean_dropped",
                                            "take_drop", "clean_drop", "clean_opened", "reveal",
                                            "check_update", "install_update"}));
    // A progress row is the call's first argument (a drop's token), else the operation.
    EXPECT_EQ(progress_row(*find_operation("clean_drop"), json::array({"t1"})), "t1");
    EXPECT_EQ(progress_row(*find_operation("pick_clean"), json::array()), "pick_clean");
}

TEST_F(BridgeTest, RepliesSurviveNamesThatAreNotUtf8)
{
    // The file does not exist. The check is that a byte that is not valid UTF-8 in the name does
    // not break the reply.
    desktop_.picked = {dir_.path() / "caf\xe9.jpg"};
    auto const r = dispatch(api_, "pick_clean", json::array());
    ASSERT_TRUE(r.ok) << r.body;
    // The bad byte comes back as the three bytes of U+FFFD.
    EXPECT_EQ(json::parse(r.body)["results"][0]["name"], "caf\xef\xbf\xbd.jpg");
}

// One call that must fail: a label for the test name, the operation, and its arguments as JSON
// text.
struct RejectCase {
    std::string label, name, args;
};
class BridgeRejects : public testing::TestWithParam<RejectCase> {};

TEST_P(BridgeRejects, WithAReason)
{
    // Each case gets a desktop whose dialog throws, so even a well-formed pick call fails.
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
    RejectCase{"ArgumentNotText", "install_update", "[null]"},
    RejectCase{"TooManyArguments", "take_drop", R"(["x"])"},
    RejectCase{"TokenNeverGiven", "clean_drop", R"(["0123456789abcdef0123456789abcdef"])"},
    RejectCase{"TokenMissing", "clean_drop", "[]"}),
    [](auto const& p) { return p.param.label; });
// clang-format on

TEST(Workers, RunCallsAtTheSameTime)
{
    // Each job waits at the latch until the other has arrived. If the pool ran one job at a time,
    // the first would block forever.
    std::latch both{2};
    std::atomic<int> met{0};
    {
        // The pool's scope ends before the check. Its destructor must wait for both jobs, or `met`
        // could still be short.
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
        // Eight sleeping jobs are still running when the scope closes. All must finish before the
        // destructor returns.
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
        // A throwing job must neither stop the pool nor keep the next job from running.
        workers.run([] { throw std::bad_alloc{}; });
        workers.run([&] { later = true; });
    }
    EXPECT_TRUE(later);
}

// A name need not be UTF-8; the page gets U+FFFD for each bad byte, never a failed call.
TEST_F(BridgeTest, ANameThatIsNotUtf8StillReplies)
{
    // Unlike the earlier check, this file exists and is a real PNG, so a full clean runs under the
    // name with the bad byte.
    auto const photo = dir_.path() / "bad\xff.png";
    fixtures::write_file(photo, fixtures::dirty_png());
    desktop_.picked = {photo};
    auto const r = dispatch(api_, "pick_clean", json::array());
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(json::parse(r.body).at("results").at(0).at("name"), "bad\xef\xbf\xbd.png");
}

}  // namespace
}  // namespace korvello::app
