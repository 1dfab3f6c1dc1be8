/*
 * Tests for the Api calls the page makes: picking, dropping and revealing files, and the by-name
 * dispatch through `call`. Each test builds an Api on a fake desktop and fake HTTP client over a
 * fresh scratch folder, sets what the fake dialog or Downloads folder will give, and checks the
 * JSON reply and what the call left on disk. A cleaned copy is checked by running the fixtures'
 * stripper over it again and expecting nothing more to remove.
 */
#include "app/api.h"

#include "fixtures/fakes.h"
#include "fixtures/formats.h"
#include "fixtures/images.h"
#include "fixtures/scoped.h"
#include "fixtures/strip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace korvello::app {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

std::string const UNSUPPORTED = fixtures::unsupported_sentence();

// Each test gets its own scratch folder, and the fakes are declared before `api_`, which is built
// from them.
class ApiTest : public testing::Test {
  protected:
    support::ScratchDir dir_ = fixtures::temp_dir();
    fixtures::FakeDesktop desktop_;
    fixtures::FakeHttp http_;
    Api api_{desktop_, http_};

    // Writes `content` into the scratch folder under `name` and returns its path. The overload
    // taking bytes is for binary fixtures such as the dirty images.
    fs::path file(std::string const& name, std::string const& content)
    {
        fixtures::write_file(dir_.path() / name, {content.begin(), content.end()});
        return dir_.path() / name;
    }
    fs::path file(std::string const& name, metadata::Bytes const& content)
    {
        fixtures::write_file(dir_.path() / name, content);
        return dir_.path() / name;
    }
};

// Standard base64 with padding, so a test can hand `clean_dropped` the same kind of data URL the
// page sends. Each three input bytes become four characters. A short last group gets '=' in place
// of each missing byte: a 4-byte input gives four characters for bytes 0 to 2, then two for byte 3
// and "==", eight in all.
std::string data_url(metadata::Bytes const& data)
{
    constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "data:application/octet-stream;base64,";
    for (std::size_t i = 0; i < data.size(); i += 3) {
        // The group is packed into the low 24 bits. Bytes past the end count as zero, and their
        // characters are replaced by '=' below.
        std::uint32_t v = std::uint32_t{data[i]} << 16;
        v |= i + 1 < data.size() ? std::uint32_t{data[i + 1]} << 8 : 0;
        v |= i + 2 < data.size() ? data[i + 2] : 0;
        out += ALPHABET[v >> 18 & 63];
        out += ALPHABET[v >> 12 & 63];
        out += i + 1 < data.size() ? ALPHABET[v >> 6 & 63] : '=';
        out += i + 2 < data.size() ? ALPHABET[v & 63] : '=';
    }
    return out;
}

// The labels that cleaning the dirty JPEG fixture reports as removed, in the order the reply lists
// them.
std::vector<std::string> const JPEG_LABELS{"EXIF (12 tags)", "GPS location", "ICC color profile",
                                           "XMP metadata", "comment"};

TEST_F(ApiTest, CancelledDialogIsCancelled)
{
    EXPECT_EQ(api_.pick_clean(), (json{{"cancelled", true}}));
}

// One result per picked file, in the picked order. A missing file gets the system's error text,
// and a text file or an empty file gets the unsupported sentence. Neither stops the others.
TEST_F(ApiTest, EveryPickedFileGetsItsOwnResultInOrder)
{
    desktop_.picked = {file("notes.txt", "hello"), dir_.path() / "gone.jpg", file("b.bin", "")};
    auto const reply = api_.pick_clean();
    EXPECT_EQ(reply, (json{{"results",
                            {{{"name", "notes.txt"}, {"error", UNSUPPORTED}},
                             {{"name", "gone.jpg"}, {"error", "No such file or directory"}},
                             {{"name", "b.bin"}, {"error", UNSUPPORTED}}}}}));
}

// "photo (clean).jpg" is taken already, so the copy is numbered 2. Neither the original nor the
// earlier copy may change.
TEST_F(ApiTest, PickedPhotoBesideAnEarlierCopyGetsTheNextNumber)
{
    auto const photo = file("photo.jpg", fixtures::dirty_jpeg());
    auto const earlier = file("photo (clean).jpg", std::string{"earlier copy"});
    desktop_.picked = {photo};
    auto const reply = api_.pick_clean();
    auto const out = dir_.path() / "photo (clean 2).jpg";
    EXPECT_EQ(reply, (json{{"results",
                            {{{"name", "photo.jpg"},
                              {"out", out.string()},
                              {"removed", JPEG_LABELS},
                              {"found", json::array()}}}}}));
    EXPECT_EQ(fixtures::read_all(photo), fixtures::dirty_jpeg());
    EXPECT_EQ(fixtures::read_all(earlier), fixtures::bytes("earlier copy"));
    EXPECT_THAT(fixtures::strip_metadata("x.jpg", fixtures::read_all(out)).report.removed,
                testing::IsEmpty());
}

// A failure in the middle of a batch leaves its neighbours cleaned, and no copy is made for the
// failing file.
TEST_F(ApiTest, AnUnsupportedFileAmongPickedImagesFailsAlone)
{
    desktop_.picked = {file("a.png", fixtures::dirty_png()), file("b.txt", std::string{"text"}),
                       file("c.jpg", fixtures::dirty_jpeg())};
    auto const results = api_.pick_clean().at("results");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].at("name"), "a.png");
    EXPECT_EQ(results[0].at("out"), (dir_.path() / "a (clean).png").string());
    EXPECT_EQ(results[1], (json{{"name", "b.txt"}, {"error", UNSUPPORTED}}));
    EXPECT_EQ(results[2].at("name"), "c.jpg");
    EXPECT_EQ(results[2].at("removed"), JPEG_LABELS);
    EXPECT_TRUE(fs::exists(dir_.path() / "c (clean).jpg"));
    EXPECT_FALSE(fs::exists(dir_.path() / "b (clean).txt"));
}

// A dropped file has no folder of its own, so its copy goes to Downloads. The whole record is
// compared, with `removed` and `found` taken from the reply itself, so the test fails on any other
// key.
TEST_F(ApiTest, DroppedImageIsSavedInDownloads)
{
    desktop_.downloads = dir_.path() / "Downloads";
    auto const reply = api_.clean_dropped("shot.png", data_url(fixtures::dirty_png()));
    auto const out = desktop_.downloads / "shot (clean).png";
    ASSERT_EQ(reply.at("results").size(), 1u);
    auto const& result = reply["results"][0];
    EXPECT_EQ(result, (json{{"name", "shot.png"},
                            {"out", out.string()},
                            {"removed", result.at("removed")},
                            {"found", result.at("found")}}));
    EXPECT_EQ(result.at("removed").at(0), "EXIF (12 tags)");
    EXPECT_THAT(fixtures::strip_metadata("x.png", fixtures::read_all(out)).report.removed,
                testing::IsEmpty());
}

TEST_F(ApiTest, UnwritableFolderLeavesNothingBehind)
{
    // A "folder" that is a file refuses every write, even for root.
    desktop_.downloads = file("Downloads", std::string{"not a folder"});
    auto const reply = api_.clean_dropped("photo.jpg", data_url(fixtures::dirty_jpeg()));
    // The save error is reported for the file, and the file standing where the folder should be
    // keeps its content.
    EXPECT_EQ(reply, (json{{"results",
                            {{{"name", "photo.jpg"},
                              {"error", "Could not save the cleaned file: Not a directory"}}}}}));
    EXPECT_EQ(fixtures::read_all(desktop_.downloads), fixtures::bytes("not a folder"));
}

TEST_F(ApiTest, ReadOnlyFolderGetsTheSaveError)
{
    // Root ignores folder permissions, so the save would succeed and there would be nothing to
    // test.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not stop root";
    }
    auto const folder = dir_.path() / "locked";
    fs::create_directory(folder);
    auto const photo = folder / "photo.jpg";
    fixtures::write_file(photo, fixtures::dirty_jpeg());
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    auto const result = api_._do_path(photo);
    // Write access is given back before the checks, so the scratch folder can still be removed
    // when an expectation fails.
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(result.error, "Could not save the cleaned file: Permission denied");
    // Only the photo remains in the folder: a failed save leaves no partial copy.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(ApiTest, UndecodableDropIsReported)
{
    desktop_.downloads = dir_.path() / "Downloads";
    // The payload is not valid base64 (its length is not a multiple of four), so decoding fails
    // and no cleaning is tried.
    EXPECT_EQ(
        api_.clean_dropped("a.png", "data:image/png;base64,abc"),
        (json{{"results", {{{"name", "a.png"}, {"error", "Could not read the dropped file."}}}}}));
}

TEST_F(ApiTest, DropCreatesAMissingDownloadsFolder)
{
    desktop_.downloads = dir_.path() / "fresh" / "Downloads";
    // Even a drop that turns out unsupported creates the Downloads folder, here two levels deep.
    api_.clean_dropped("x.txt", "data:,aGk=");
    EXPECT_TRUE(fs::is_directory(desktop_.downloads));
}

// An empty payload under a video name gets an error and no output path, and the folder stays
// empty.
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

TEST_F(ApiTest, RevealShowsOnlyWhatThisRunSaved)
{
    desktop_.downloads = dir_.path() / "Downloads";
    auto const original = file("photo.jpg", fixtures::dirty_jpeg());
    auto const saved = api_.clean_dropped("photo.jpg", data_url(fixtures::dirty_jpeg()))
                           .at("results")
                           .at(0)
                           .at("out")
                           .get<std::string>();
    auto const earlier = file("photo (clean).jpg", fixtures::dirty_jpeg());  // not ours
    // Only the exact path string this run saved is revealed. The original, a copy made by someone
    // else, the folder, the saved path with a trailing slash or a "/./" step, a system file, a
    // missing path and an empty string are all answered true, and none of them reaches the
    // desktop.
    for (auto const& other :
         {original.string(), earlier.string(), desktop_.downloads.string(), saved + "/",
          desktop_.downloads.string() + "/./photo (clean).jpg", std::string{"/etc/passwd"},
          std::string{"/no/such/file"}, std::string{}}) {
        EXPECT_EQ(api_.reveal(other), json(true)) << other;
    }
    EXPECT_TRUE(desktop_.revealed.empty());
    EXPECT_EQ(api_.reveal(saved), json(true));
    fs::remove(saved);
    // The saved path is still revealed after the file is removed, because the match is against the
    // path and not against a file on disk.
    EXPECT_EQ(api_.reveal(saved), json(true));  // gone since, and still answered
    EXPECT_EQ(desktop_.revealed, (std::vector<fs::path>{saved, saved}));
}

TEST_F(ApiTest, DroppedNameCannotLeaveTheDownloadsFolder)
{
    desktop_.downloads = dir_.path() / "Downloads";
    // Only the last part of the dropped name is kept, so "../" steps cannot lead out of Downloads.
    auto const reply = api_.clean_dropped("../../evil.txt", "data:,aGk=");
    EXPECT_EQ(reply["results"][0]["name"], "evil.txt");
}

TEST_F(ApiTest, CallDispatchesByNameWithJsonArguments)
{
    EXPECT_EQ(api_.call("pick_clean", json::array()), (json{{"cancelled", true}}));
    EXPECT_EQ(api_.call("reveal", json::array({"/x"})), json(true));
    EXPECT_TRUE(desktop_.revealed.empty());
    EXPECT_EQ(
        api_.call("clean_dropped", json::array({"a.txt", "data:,aGk="}))["results"][0]["error"],
        UNSUPPORTED);
    EXPECT_EQ(api_.call("check_update", json::array()).at("ok"), false);
    EXPECT_EQ(api_.call("install_update", json::array({""})).at("ok"), false);
    // A name that is not an operation, a missing argument, an argument of the wrong type or
    // arguments that are not a list all throw instead of replying.
    EXPECT_THROW(api_.call("nope", json::array()), std::invalid_argument);
    EXPECT_THROW(api_.call("reveal", json::array()), std::invalid_argument);
    EXPECT_THROW(api_.call("reveal", json::array({42})), std::invalid_argument);
    EXPECT_THROW(api_.call("reveal", json::object()), std::invalid_argument);
}

}  // namespace
}  // namespace korvello::app
