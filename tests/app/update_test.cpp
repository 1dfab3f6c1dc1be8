#include "app/update.h"

#include "app/api.h"
#include "app/curl_http.h"
#include "fixtures/fakes.h"
#include "fixtures/https_server.h"
#include "fixtures/scoped.h"
#include "support/process.h"
#include "support/stop.h"

#include <algorithm>
#include <climits>
#include <compare>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace korvello::app {
namespace {
namespace fs = std::filesystem;
using fixtures::TestServers;
using fixtures::url_encode;
using nlohmann::json;
using testing::StrEq;
using testing::ThrowsMessage;
using namespace std::chrono_literals;

// ---- version numbers -------------------------------------------------------------------

struct VtupleCase {
    std::string_view label;
    std::string text;
    std::vector<long long> parts;
};
void PrintTo(VtupleCase const& c, std::ostream* os) { *os << c.label; }
class Vtuple : public testing::TestWithParam<VtupleCase> {};

TEST_P(Vtuple, ReadsEachDottedPartAsANumber)
{
    EXPECT_EQ(_vtuple(GetParam().text), GetParam().parts);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Vtuple,
    testing::Values(VtupleCase{"Plain", "1.0.1", {1, 0, 1}},
                    VtupleCase{"LeadingZeros", "01.0.010", {1, 0, 10}},
                    VtupleCase{"SuffixMakesThePartZero", "1.1-beta", {1, 0}},
                    VtupleCase{"WordIsZero", "abc", {0}}, VtupleCase{"EmptyText", "", {0}},
                    VtupleCase{"EmptyParts", ".1..", {0, 1, 0, 0}},
                    VtupleCase{"BlanksAndSigns", " 2 .\t+3\n. -4 ", {2, 3, -4}},
                    VtupleCase{"SignAlone", "+.-", {0, 0}}, VtupleCase{"DoubleSign", "--1", {0}},
                    VtupleCase{"BlankBetweenSignAndDigits", "- 1", {0}},
                    VtupleCase{"BlankInsideNumber", "1 0", {0}},
                    VtupleCase{"HugePartSaturates", "2.99999999999999999999", {2, LLONG_MAX}}),
    [](auto const& tc) { return std::string(tc.param.label); });

struct OrderCase {
    std::string_view label;
    std::string left, right;
    std::strong_ordering order;
};
void PrintTo(OrderCase const& c, std::ostream* os) { *os << c.label; }
class VersionOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(VersionOrder, ComparesPartByPartFromTheLeft)
{
    auto const& c = GetParam();
    EXPECT_TRUE((_vtuple(c.left) <=> _vtuple(c.right)) == c.order);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, VersionOrder,
    testing::Values(
        OrderCase{"TenIsAfterNine", "1.0.10", "1.0.9", std::strong_ordering::greater},
        OrderCase{"LeadingZeroIsTheSame", "1.0.01", "1.0.1", std::strong_ordering::equal},
        OrderCase{"LongerIsNewerWhenEqualSoFar", "1.0.1.0", "1.0.1", std::strong_ordering::greater},
        OrderCase{"BetaReadsAsOneZero", "1.1-beta", "1.0.1", std::strong_ordering::less},
        OrderCase{"WordReadsAsZero", "abc", "0", std::strong_ordering::equal},
        OrderCase{"NegativeIsOlder", "1.-1", "1.0", std::strong_ordering::less}),
    [](auto const& tc) { return std::string(tc.param.label); });

// ---- the loopback servers ----------------------------------------------------------------

// Started once for the whole run; null when python3 or openssl is missing.
TestServers* servers()
{
    static std::unique_ptr<TestServers> const instance = [] {
        bool const tools =
            !support::find_program("python3").empty() && !support::find_program("openssl").empty();
        return tools ? std::make_unique<TestServers>() : nullptr;
    }();
    return instance.get();
}

std::string echo(std::string_view body, int status = 200)
{
    return "/echo?status=" + std::to_string(status) + "&body=" + url_encode(body);
}
std::string redirect(std::string_view to) { return "/redirect?to=" + url_encode(to); }

std::string pattern(std::size_t size)  // what /file?size=N serves
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<char>(i % 251);
    }
    return out;
}

TestServers const& s() { return *servers(); }
// A client that trusts the test authority in place of the system store.
CurlHttp trusting() { return CurlHttp{servers()->ca()}; }

// For fixtures whose tests talk to the servers.
template <typename Base> class WithServers : public Base {
  protected:
    void SetUp() override
    {
        if (!servers()) {
            GTEST_SKIP() << "needs python3 and openssl";
        }
        Base::SetUp();
    }
};

constexpr char const* NEWER =
    R"({"version":"1.0.2","notes":"Faster <b>PDF</b> cleaning.","url":"https://dl.example/K.deb"})";
// For exchanges that should complete: generous, so a loaded machine does not fail them.
constexpr auto PATIENT = 60s;

json const FAILED = {{"ok", false}, {"update", false}};
json const CURRENT = {{"ok", true}, {"update", false}, {"version", "1.0.1"}};
json const OFFERED = {{"ok", true},
                      {"update", true},
                      {"version", "1.0.2"},
                      {"notes", "Faster <b>PDF</b> cleaning."},
                      {"url", "https://dl.example/K.deb"}};

json offer(std::string version, std::string notes, std::string url)
{
    return {{"ok", true}, {"update", true}, {"version", version}, {"notes", notes}, {"url", url}};
}

// ---- check_update ------------------------------------------------------------------------

struct ManifestCase {
    std::string_view label;
    std::string (*url)(TestServers const&);
    json expected;
};
void PrintTo(ManifestCase const& c, std::ostream* os) { *os << c.label; }
class Manifest : public WithServers<testing::TestWithParam<ManifestCase>> {};

TEST_P(Manifest, GivesTheStatusItsAnswerCallsFor)
{
    auto http = trusting();
    EXPECT_EQ(check_update(http, GetParam().url(s()), PATIENT), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Manifest,
    testing::Values(
        ManifestCase{"SameVersion",
                     [](auto const& s) { return s.https(echo(R"({"version":"1.0.1"})")); },
                     CURRENT},
        ManifestCase{"NewerPassesNotesAndUrlOn", [](auto const& s) { return s.https(echo(NEWER)); },
                     OFFERED},
        ManifestCase{"NewerWithoutNotesOrUrl",
                     [](auto const& s) { return s.https(echo(R"({"version":"1.1"})")); },
                     offer("1.1", "", "")},
        ManifestCase{"OlderVersion",
                     [](auto const& s) { return s.https(echo(R"({"version":"0.9.12"})")); },
                     CURRENT},
        ManifestCase{"NoVersion",
                     [](auto const& s) {
                         return s.https(echo(R"({"notes":"n","url":"https://dl.example/K.deb"})"));
                     },
                     CURRENT},
        ManifestCase{"NumbersTakeTheirTextForm",
                     [](auto const& s) {
                         return s.https(echo(R"({"version":2,"notes":7,"url":null,"x":[1]})"));
                     },
                     offer("2", "7", "")},
        ManifestCase{"FractionVersion",
                     [](auto const& s) { return s.https(echo(R"({"version":1.5})")); },
                     offer("1.5", "", "")},
        ManifestCase{"NotJson", [](auto const& s) { return s.https(echo("<html>hello</html>")); },
                     FAILED},
        ManifestCase{"EmptyBody", [](auto const& s) { return s.https(echo("")); }, FAILED},
        ManifestCase{"HttpErrorWithAManifestBody",
                     [](auto const& s) { return s.https(echo(NEWER, 500)); }, FAILED},
        ManifestCase{"RedirectIsFollowed",
                     [](auto const& s) { return s.https(redirect(s.https(echo(NEWER)))); },
                     OFFERED},
        ManifestCase{"RedirectToPlainHttpIsRefused",
                     [](auto const& s) { return s.https(redirect(s.http(echo(NEWER)))); }, FAILED},
        ManifestCase{"PlainHttpIsRefused", [](auto const& s) { return s.http(echo(NEWER)); },
                     FAILED}),
    [](auto const& tc) { return std::string(tc.param.label); });

class CheckUpdate : public WithServers<testing::Test> {};

TEST_F(CheckUpdate, ManifestThatIsNotAnObjectFailsTheCall)
{
    auto http = trusting();
    for (auto const* body : {"[1,2]", R"("1.0.2")", "2", "null"}) {
        EXPECT_THROW(check_update(http, s().https(echo(body)), PATIENT), json::exception) << body;
    }
}

TEST_F(CheckUpdate, ServerThatNeverAnswersRunsOutOfTime)
{
    auto http = trusting();
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(check_update(http, s().https("/silent"), 1s), FAILED);
    EXPECT_THAT([&] { http.get(s().https("/silent"), 1s); },
                ThrowsMessage<HttpError>(StrEq("The server did not answer in time.")));
    // The server holds the request for two minutes; only the limit ends it sooner.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(CheckUpdate, CertificateTheSystemDoesNotTrustIsRefused)
{
    CurlHttp system_store;
    EXPECT_EQ(check_update(system_store, s().https(echo(NEWER)), PATIENT), FAILED);
    EXPECT_THAT([&] { system_store.get(s().https(echo(NEWER)), PATIENT); },
                ThrowsMessage<HttpError>(StrEq("The server's certificate could not be verified.")));
}

TEST_F(CheckUpdate, CertificateForAnotherNameIsRefused)
{
    auto http = trusting();
    auto const url = "https://localhost:" + std::to_string(s().https_port()) + echo(NEWER);
    EXPECT_EQ(check_update(http, url, PATIENT), FAILED);
    EXPECT_THAT([&] { http.get(url, PATIENT); },
                ThrowsMessage<HttpError>(StrEq("The server's certificate could not be verified.")));
}

TEST(UpdateService, NoUpdateHostMeansNoRequest)
{
    fixtures::FakeHttp http;
    EXPECT_EQ(check_update(http, ""), FAILED);
    if (update_url().empty()) {
        fixtures::FakeDesktop desktop;
        EXPECT_EQ(Api(desktop, http).check_update(), FAILED);
    }
    EXPECT_TRUE(http.requested.empty());
}

TEST(UpdateService, ManifestAndDownloadHaveTheirOwnTimeLimits)
{
    support::ScratchDir dir = fixtures::temp_dir();
    fixtures::FakeHttp http;
    fixtures::FakeDesktop desktop;
    desktop.downloads = dir.path();
    http.bodies = {{"https://u.example/latest.json", NEWER}, {"https://dl.example/K.deb", "dmg"}};
    check_update(http, "https://u.example/latest.json");
    install_update(http, desktop, "https://dl.example/K.deb");
    EXPECT_EQ(http.limits, (std::vector<std::chrono::seconds>{8s, 180s}));
}

// ---- the client itself -------------------------------------------------------------------

class Client : public WithServers<testing::Test> {};

TEST_F(Client, EveryRequestNamesTheApplication)
{
    auto http = trusting();
    EXPECT_EQ(http.get(s().https("/ua"), PATIENT), "Korvello/1.0.1");
    EXPECT_EQ(http.get(s().https(redirect(s().https("/ua"))), PATIENT), "Korvello/1.0.1");
    std::string body;
    http.download(
        s().https("/ua"), PATIENT, [] {}, [&](std::string_view piece) { body += piece; });
    EXPECT_EQ(body, "Korvello/1.0.1");
}

TEST_F(Client, PrintsNothing)
{
    auto http = trusting();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    http.get(s().https(echo("manifest")), PATIENT);
    http.download(
        s().https(echo("installer")), PATIENT, [] {}, [](std::string_view) {});
    EXPECT_THROW(http.get(s().https("/echo?status=500&body=oops"), PATIENT), HttpError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Client, OversizedAnswerFails)
{
    auto http = trusting();
    EXPECT_EQ(http.get(s().https("/file?size=1048576"), PATIENT).size(), 1048576u);
    EXPECT_THAT([&] { http.get(s().https("/file?size=1048577"), PATIENT); },
                ThrowsMessage<HttpError>(StrEq("The server's answer was too large.")));
}

TEST_F(Client, ResponseStartsOnceAndOnlyForASuccess)
{
    auto http = trusting();
    struct Seen {
        int responses = 0;
        std::string body;
        bool body_before_response = false;
    };
    auto const fetch = [&](std::string const& url, Seen& seen) {
        http.download(
            url, PATIENT, [&] { ++seen.responses; },
            [&](std::string_view piece) {
                seen.body_before_response |= seen.responses == 0;
                seen.body += piece;
            });
    };
    Seen failed, empty, moved;
    EXPECT_THAT([&] { fetch(s().https(echo("missing", 404)), failed); },
                ThrowsMessage<HttpError>(StrEq("The server answered with an error (HTTP 404).")));
    EXPECT_EQ(failed.responses, 0);
    EXPECT_EQ(failed.body, "");
    fetch(s().https("/file?size=0"), empty);
    EXPECT_EQ(empty.responses, 1);
    fetch(s().https(redirect(s().https("/file?size=70000"))), moved);
    EXPECT_EQ(moved.responses, 1);
    EXPECT_FALSE(moved.body_before_response);
    EXPECT_EQ(moved.body, pattern(70000));
}

// ---- install_update ----------------------------------------------------------------------

std::vector<std::string> names_in(fs::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string content(fs::path const& file)
{
    auto const bytes = fixtures::read_all(file);
    return {bytes.begin(), bytes.end()};
}

class Install : public testing::Test {
  protected:
    support::ScratchDir dir_ = fixtures::temp_dir();
    fixtures::FakeDesktop desktop_;
    fs::path target_ = dir_.path() / "Korvello Update.deb";

    Install()
    {
        desktop_.downloads = dir_.path();
        fixtures::write_file(target_, {'o', 'l', 'd'});
    }
};

class InstallLink : public Install, public testing::WithParamInterface<std::string> {};

TEST_P(InstallLink, WithoutAnHttpsLinkMakesNoRequest)
{
    fixtures::FakeHttp http;
    http.bodies[GetParam()] = "dmg";
    EXPECT_EQ(install_update(http, desktop_, GetParam()),
              (json{{"ok", false}, {"error", "No download link was provided."}}));
    EXPECT_TRUE(http.requested.empty());
    EXPECT_EQ(content(target_), "old");
    EXPECT_TRUE(desktop_.opened.empty());
}

INSTANTIATE_TEST_SUITE_P(Links, InstallLink,
                         testing::Values("", "http://dl.example/K.deb", "ftp://dl.example/K.deb",
                                         "file:///etc/passwd", "https://", "https:dl.example/K",
                                         " https://dl.example/K.deb", "dl.example/K.deb"));

TEST_F(Install, UpperCaseSchemeIsStillHttps)
{
    fixtures::FakeHttp http;
    http.bodies["HTTPS://dl.example/K.deb"] = "dmg";
    EXPECT_EQ(install_update(http, desktop_, "HTTPS://dl.example/K.deb").at("ok"), true);
}

struct DownloadCase {
    std::string_view label;
    std::string (*url)(TestServers const&);
    std::string body;  // what the target holds afterwards
};
void PrintTo(DownloadCase const& c, std::ostream* os) { *os << c.label; }
class InstallDownload : public WithServers<Install>,
                        public testing::WithParamInterface<DownloadCase> {};

TEST_P(InstallDownload, ReplacesTheEarlierFileAndOpensIt)
{
    auto http = trusting();
    EXPECT_EQ(install_update(http, desktop_, GetParam().url(s())),
              (json{{"ok", true}, {"path", target_.string()}, {"opened", true}}));
    EXPECT_EQ(content(target_), GetParam().body);
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"Korvello Update.deb"}));
    EXPECT_EQ(desktop_.opened, (std::vector<fs::path>{target_}));
}

INSTANTIATE_TEST_SUITE_P(
    Downloads, InstallDownload,
    testing::Values(
        DownloadCase{"Whole", [](auto const& s) { return s.https("/file?size=3000000"); },
                     pattern(3000000)},
        DownloadCase{"AfterRedirect",
                     [](auto const& s) { return s.https(redirect(s.https("/file?size=1000"))); },
                     pattern(1000)},
        DownloadCase{"Empty", [](auto const& s) { return s.https("/file?size=0"); }, ""}),
    [](auto const& tc) { return std::string(tc.param.label); });

struct FailedDownloadCase {
    std::string_view label;
    std::string (*url)(TestServers const&);
    std::string error;
    std::chrono::seconds limit = PATIENT;
    bool system_store = false;  // the product's own trust, not the test authority
};
void PrintTo(FailedDownloadCase const& c, std::ostream* os) { *os << c.label; }
class InstallFailure : public WithServers<Install>,
                       public testing::WithParamInterface<FailedDownloadCase> {};

TEST_P(InstallFailure, LeavesTheEarlierFileIntact)
{
    auto const& c = GetParam();
    auto http = c.system_store ? CurlHttp{} : trusting();
    EXPECT_EQ(install_update(http, desktop_, c.url(s()), c.limit),
              (json{{"ok", false}, {"error", c.error}}));
    EXPECT_EQ(content(target_), "old");
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"Korvello Update.deb"}));
    EXPECT_TRUE(desktop_.opened.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Downloads, InstallFailure,
    testing::Values(
        FailedDownloadCase{"CutOffHalfWay",
                           [](auto const& s) { return s.https("/cut?size=400000"); },
                           "The connection was lost before the download finished."},
        FailedDownloadCase{"StalledHalfWay", [](auto const& s) { return s.https("/stall?size=2"); },
                           "The server did not answer in time.", 1s},
        FailedDownloadCase{"NeverAnswers", [](auto const& s) { return s.https("/silent"); },
                           "The server did not answer in time.", 1s},
        FailedDownloadCase{"HttpError", [](auto const& s) { return s.https(echo("gone", 410)); },
                           "The server answered with an error (HTTP 410)."},
        FailedDownloadCase{"RedirectToPlainHttp",
                           [](auto const& s) { return s.https(redirect(s.http("/file?size=9"))); },
                           "Only secure (https) addresses are allowed."},
        FailedDownloadCase{"UntrustedCertificate",
                           [](auto const& s) { return s.https("/file?size=9"); },
                           "The server's certificate could not be verified.", PATIENT, true},
        FailedDownloadCase{"NoServer",
                           [](auto const&) { return std::string{"https://127.0.0.1:1/"}; },
                           "Could not connect to the server."}),
    [](auto const& tc) { return std::string(tc.param.label); });

TEST_F(Install, CreatesTheDownloadsFolder)
{
    fixtures::FakeHttp http;
    http.bodies["https://dl.example/K.deb"] = "dmg";
    desktop_.downloads = dir_.path() / "home" / "Downloads";
    auto const reply = install_update(http, desktop_, "https://dl.example/K.deb");
    EXPECT_EQ(reply.at("ok"), true);
    EXPECT_EQ(content(desktop_.downloads / "Korvello Update.deb"), "dmg");
}

TEST_F(Install, PackageNothingCanOpenIsStillADownloadWithItsPath)
{
    fixtures::FakeHttp http;
    http.bodies["https://dl.example/K.deb"] = "deb";
    desktop_.open_fails = true;
    EXPECT_EQ(install_update(http, desktop_, "https://dl.example/K.deb"),
              (json{{"ok", true}, {"path", target_.string()}, {"opened", false}}));
    EXPECT_EQ(content(target_), "deb");  // complete, so the user can open it by hand
}

TEST_F(Install, PartialDownloadsOfAKilledRunAreRemovedAndNothingElse)
{
    auto const keep = std::vector<std::string>{
        ".Korvello Update.deb.0123abc",   // not 8 hex digits
        ".Korvello Update.deb.0123ABCD",  // not ours: we write lower case
        ".Korvello Update.dmg.0123abcd", "Korvello Update.deb", "photo.jpg"};
    for (auto const& name : keep) {
        fixtures::write_file(dir_.path() / name, {'k'});
    }
    fixtures::write_file(dir_.path() / ".Korvello Update.deb.0123abcd", {'p'});
    fixtures::write_file(dir_.path() / ".Korvello Update.deb.ffffffff", {'p'});
    fs::create_directory(dir_.path() / ".Korvello Update.deb.00000000");  // not a file
    remove_partial_downloads(dir_.path());
    auto want = keep;
    want.push_back(".Korvello Update.deb.00000000");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in(dir_.path()), want);
    remove_partial_downloads(dir_.path() / "missing");  // no folder, no failure
}

using ServedInstall = WithServers<Install>;

TEST_F(ServedInstall, StopRequestAbortsAStalledDownloadAndLeavesNoPart)
{
    auto http = trusting();
    auto const start = std::chrono::steady_clock::now();
    json reply;
    {
        std::jthread const stop{[] {
            std::this_thread::sleep_for(300ms);
            support::request_stop();
        }};
        reply = install_update(http, desktop_, s().https("/stall?size=2"), PATIENT);
    }
    support::clear_stop_for_tests();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(reply, (json{{"ok", false}, {"error", "The request was cancelled."}}));
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"Korvello Update.deb"}));
    EXPECT_EQ(content(target_), "old");
}

TEST_F(Install, FailureToSaveIsReportedAndTheTargetUntouched)
{
    fixtures::FakeHttp http;
    http.bodies["https://dl.example/K.deb"] = "dmg";
    desktop_.downloads = target_;  // a file where the folder should be
    EXPECT_EQ(install_update(http, desktop_, "https://dl.example/K.deb"),
              (json{{"ok", false}, {"error", "Could not save the download: Not a directory."}}));
    EXPECT_EQ(content(target_), "old");
}

}  // namespace
}  // namespace korvello::app
