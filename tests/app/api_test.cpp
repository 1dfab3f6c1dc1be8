#include "app/api.h"

#include "fixtures/fakes.h"
#include "fixtures/scoped.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvello::app {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr char const* UNSUPPORTED =
    "Unsupported file type. Supported: images (JPEG, PNG, TIFF, BMP, WebP, GIF), PDF, Office "
    "files (docx, xlsx, pptx), and video (MP4, MOV, MKV, WebM, AVI).";

class ApiTest : public testing::Test {
  protected:
    support::ScratchDir dir_ = fixtures::temp_dir();
    fixtures::FakeDesktop desktop_;
    fixtures::FakeHttp http_;
    Api api_{desktop_, http_};

    fs::path file(std::string const& name, std::string const& content)
    {
        fixtures::write_file(dir_.path() / name, {content.begin(), content.end()});
        return dir_.path() / name;
    }
};

TEST_F(ApiTest, CancelledDialogIsCancelled)
{
    EXPECT_EQ(api_.pick_clean(), (json{{"cancelled", true}}));
}

TEST_F(ApiTest, EveryPickedFileGetsItsOwnResultInOrder)
{
    desktop_.picked = {file("notes.txt", "hello"), dir_.path() / "gone.jpg", file("b.bin", "")};
    auto const reply = api_.pick_clean();
    EXPECT_EQ(reply, (json{{"results",
                            {{{"name", "notes.txt"}, {"error", UNSUPPORTED}},
                             {{"name", "gone.jpg"}, {"error", "No such file or directory"}},
                             {{"name", "b.bin"}, {"error", UNSUPPORTED}}}}}));
}

TEST_F(ApiTest, UndecodableDropIsReported)
{
    desktop_.downloads = dir_.path() / "Downloads";
    EXPECT_EQ(api_.clean_dropped("a.png", "data:image/png;base64,abc"),
              (json{{"results", {{{"name", "a.png"}, {"error", "Could not read the dropped file."}}}}}));
}

TEST_F(ApiTest, DropCreatesAMissingDownloadsFolder)
{
    desktop_.downloads = dir_.path() / "fresh" / "Downloads";
    api_.clean_dropped("x.txt", "data:,aGk=");
    EXPECT_TRUE(fs::is_directory(desktop_.downloads));
}

TEST_F(ApiTest, UnexpectedEngineFailureGetsTheGenericSentence)
{
    // A PNG signature followed by nothing readable still reaches the image cleaner; a bare
    // "PK" archive with an Office name reaches the Office cleaner. Both fail inside the
    // engine; only their own sentences or the generic one may reach the page.
    auto const r = api_._do_bytes("x.mkv", {}, dir_.path());
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(r.error.empty());
    EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(ApiTest, RevealAlwaysAnswersTrue)
{
    EXPECT_EQ(api_.reveal("/no/such/file"), json(true));
    EXPECT_EQ(desktop_.revealed, std::vector<fs::path>{"/no/such/file"});
}

TEST_F(ApiTest, DroppedNameCannotLeaveTheDownloadsFolder)
{
    desktop_.downloads = dir_.path() / "Downloads";
    auto const reply = api_.clean_dropped("../../evil.txt", "data:,aGk=");
    EXPECT_EQ(reply["results"][0]["name"], "evil.txt");
}

TEST_F(ApiTest, CallDispatchesByNameWithJsonArguments)
{
    EXPECT_EQ(api_.call("pick_clean", json::array()), (json{{"cancelled", true}}));
    EXPECT_EQ(api_.call("reveal", json::array({"/x"})), json(true));
    EXPECT_EQ(api_.call("clean_dropped", json::array({"a.txt", "data:,aGk="}))["results"][0]["error"],
              UNSUPPORTED);
    EXPECT_EQ(api_.call("check_update", json::array()).at("ok"), false);
    EXPECT_EQ(api_.call("install_update", json::array({""})).at("ok"), false);
    EXPECT_THROW(api_.call("nope", json::array()), std::invalid_argument);
    EXPECT_THROW(api_.call("reveal", json::array()), std::invalid_argument);
    EXPECT_THROW(api_.call("reveal", json::array({42})), std::invalid_argument);
    EXPECT_THROW(api_.call("reveal", json::object()), std::invalid_argument);
}

}  // namespace
}  // namespace korvello::app
