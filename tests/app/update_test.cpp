/*
 * Tests the updater from version parsing to install: check_update against canned and real loopback
 * HTTPS answers, install_update's link, host, signature and digest checks, the download client's
 * time and size limits and its refusal to follow redirects, the stored highest version seen, and
 * the release script. Signed manifests are made here with an Ed25519 key drawn for the run;
 * Release describes one, and manifest_doc signs its canonical text from signed_manifest_text
 * before applying any tampering. install_update only fetches the link the latest check_update
 * offered, so every install test checks first. Tests needing the loopback servers are skipped when
 * python3 or openssl cannot be found.
 */
#include "app/update.h"

#include "app/api.h"
#include "app/bridge.h"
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
#include <optional>
#include <sodium.h>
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
    // The numbers _vtuple must return, one for each dot-separated part.
    std::vector<long long> parts;
};
// gtest prints only the label for a failing case instead of a byte dump of the struct.
void PrintTo(VtupleCase const& c, std::ostream* os) { *os << c.label; }
class Vtuple : public testing::TestWithParam<VtupleCase> {};

TEST_P(Vtuple, ReadsEachDottedPartAsANumber)
{
    // The cases expect blanks around a part and one leading sign to be allowed and anything else
    // to make the part 0: "1.1-beta" gives {1, 0}, "- 1" gives {0}, and a part beyond long long
    // saturates to LLONG_MAX.
    EXPECT_EQ(_vtuple(GetParam().text), GetParam().parts);
}

// clang-format off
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
// clang-format on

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
    // The tuples compare with the vector's <=>, which is lexicographic: {1, 0, 1, 0} is greater
    // than {1, 0, 1} because it is longer after equal parts, and "1.1-beta" reads as {1, 0}, below
    // {1, 0, 1}.
    EXPECT_TRUE((_vtuple(c.left) <=> _vtuple(c.right)) == c.order);
}

// clang-format off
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
// clang-format on

// ---- the loopback servers ----------------------------------------------------------------

// Started once for the whole run; null when python3 or openssl is missing.
TestServers* servers()
{
    // The initialiser runs once, on the first call; the servers are then shared by every test and
    // live until the program exits.
    static std::unique_ptr<TestServers> const instance = [] {
        bool const tools =
            !support::find_program("python3").empty() && !support::find_program("openssl").empty();
        return tools ? std::make_unique<TestServers>() : nullptr;
    }();
    // Null when either tool is missing; WithServers checks this before any test touches the
    // servers.
    return instance.get();
}

// A path on the loopback servers that answers with this status and body, both carried URL-encoded
// in the query.
std::string echo(std::string_view body, int status = 200)
{
    return "/echo?status=" + std::to_string(status) + "&body=" + url_encode(body);
}
// A path that answers with a redirect to the given URL.
std::string redirect(std::string_view to) { return "/redirect?to=" + url_encode(to); }

std::string pattern(std::size_t size)  // what /file?size=N serves
{
    // Byte i is i modulo 251, for example byte 300 is 49, so a chunk that is dropped, repeated or
    // moved changes the content.
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<char>(i % 251);
    }
    return out;
}

// Dereferences without a check, so only tests whose fixture skips when servers() is null may call
// it.
TestServers const& s() { return *servers(); }
// A client that trusts the test authority in place of the system store.
CurlHttp trusting() { return CurlHttp{servers()->ca()}; }

// For fixtures whose tests talk to the servers.
template <typename Base> class WithServers : public Base {
  protected:
    // Skipping before the base SetUp means neither the base fixture nor the test body runs without
    // servers.
    void SetUp() override
    {
        if (!servers()) {
            GTEST_SKIP() << "needs python3 and openssl";
        }
        Base::SetUp();
    }
};

// Versions after this build's own, whatever it is.
std::string const NEXT = std::string{VERSION} + ".1";
// Each adds a dot part to VERSION, so both compare greater than it and LATER greater than NEXT:
// "1.2" gives "1.2.1" and "1.2.2".
std::string const LATER = std::string{VERSION} + ".2";
// For exchanges that should complete: generous, so a loaded machine does not fail them.
constexpr auto PATIENT = 60s;

// Expected check replies: FAILED for a network failure, which carries no error text, CURRENT when
// nothing newer is offered, and OFFERED for the NEWER manifest.
json const FAILED = {{"ok", false}, {"update", false}};
json const CURRENT = {{"ok", true}, {"update", false}, {"version", VERSION}};
json const OFFERED = {{"ok", true},
                      {"update", true},
                      {"version", NEXT},
                      {"notes", "Faster <b>PDF</b> cleaning."},
                      {"url", "https://dl.example/K.dmg"}};

// The reply of a check that offers version with its notes and url.
json offer(std::string version, std::string notes, std::string url)
{
    return {{"ok", true}, {"update", true}, {"version", version}, {"notes", notes}, {"url", url}};
}
// The reply of a check that refuses the manifest, with the user-facing error text.
json refused_check(std::string error)
{
    return {{"ok", false}, {"update", false}, {"error", std::move(error)}};
}
// Error texts are compared exactly, so a change of wording in the updater must be made here too.
std::string const UNREADABLE = "The update information could not be read.";
std::string const UNVERIFIED = "The update information could not be verified.";
std::string const EXPIRED =
    "The update information has expired; check that this computer's clock is right.";
std::string const ROLLED_BACK = "The update server offered an older version than it did before.";

// A release key pair made for the run, standing in for the project's own.
class ReleaseKey {
  public:
    // sodium_init must succeed before any other libsodium call; each construction draws a fresh
    // pair, so a second ReleaseKey gives a different key, as the ByAnotherKey cases use.
    ReleaseKey()
    {
        if (sodium_init() < 0) {
            throw std::runtime_error("libsodium cannot start");
        }
        crypto_sign_keypair(public_, secret_);
    }
    std::string public_key() const { return base64(public_, sizeof public_); }
    // The Base64 Ed25519 signature of `data`, as a release manifest carries it.
    std::string sign(std::string_view data) const
    {
        // A detached signature is the crypto_sign_BYTES signature alone, without the message
        // attached.
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<unsigned char const*>(data.data()),
                             data.size(), secret_);
        return base64(sig, sizeof sig);
    }

  private:
    static std::string base64(unsigned char const* data, std::size_t size)
    {
        // sodium_base64_encoded_len includes room for the NUL that sodium_bin2base64 writes, so
        // the buffer is one byte longer than the text.
        std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
        out.pop_back();  // the terminating NUL
        return out;
    }

    unsigned char public_[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_[crypto_sign_SECRETKEYBYTES];
};

// One key for the whole run, used both to sign manifests and as the public key in every
// UpdateSource, so the two sides match.
ReleaseKey const& release_key()
{
    static ReleaseKey const key;
    return key;
}

std::string sha256_hex(std::string_view data)
{
    // The digest is written as lower-case hex: 64 characters plus the NUL sodium_bin2hex needs,
    // and returning the array converts it as a C string up to that NUL.
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(data.data()), data.size());
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// Unix time in seconds, days from now; a negative count gives a past time, as the Expired case
// uses.
std::int64_t in_days(int days)
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               (std::chrono::system_clock::now() + std::chrono::hours{24 * days})
                   .time_since_epoch())
        .count();
}

// What a release manifest says; signed by `key` it is the genuine one.
struct Release {
    // Left as they are, the fields describe a genuine release, newer than this build, valid for 30
    // days and signed by the run's key.
    std::string version = NEXT;
    std::string notes = "n";
    std::string url;
    std::string package;  // what `size`, `sha256` and `sig` describe
    std::optional<std::string>
        sig;  // the package's signature, none when empty; the release key's by default
    std::int64_t size_change = 0;  // the signed size less the package's
    std::string digest_of;         // what the signed digest is of, when not the package
    std::int64_t expires = in_days(30);
    ReleaseKey const* key = &release_key();  // none: no manifest_sig
    void (*tamper)(json&) = nullptr;         // a change made after signing
};

json manifest_doc(Release const& r)
{
    // The signed size is the package's size plus size_change, computed in int64 so a negative
    // change subtracts: a 70000-byte package with size_change -1 is signed as 69999.
    auto const size =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(r.package.size()) + r.size_change);
    // An empty digest_of means the digest is taken of the package itself.
    auto const sha = sha256_hex(r.digest_of.empty() ? r.package : r.digest_of);
    // manifest_sig signs this text rather than the JSON, so what the updater verifies is the
    // members as signed_manifest_text lays them out.
    auto const text = signed_manifest_text(r.version, r.url, size, sha,
                                           static_cast<std::uint64_t>(r.expires), r.notes);
    json doc = {{"version", r.version}, {"notes", r.notes}, {"url", r.url},
                {"size", size},         {"sha256", sha},    {"expires", r.expires}};
    // Without a key there is no manifest_sig at all, which the Unsigned case expects to be
    // refused.
    if (r.key) {
        doc["manifest_sig"] = r.key->sign(text);
    }
    // value_or evaluates the release key's package signature even when sig is set; a sig set to
    // the empty string leaves the member out.
    auto const sig = r.sig.value_or(release_key().sign(r.package));
    if (!sig.empty()) {
        doc["sig"] = sig;
    }
    // Tampering comes after both signatures, so it models a change neither of them covers.
    if (r.tamper) {
        r.tamper(doc);
    }
    return doc;
}
std::string manifest(Release const& r) { return manifest_doc(r).dump(); }

// The genuine manifest offering `package` at `url`, the package signed with `sig` (the
// release key's signature of it by default, none when empty).
std::string manifest(std::string const& url, std::string const& package,
                     std::optional<std::string> sig = std::nullopt)
{
    // A Release with the default version, notes and expiry, changed only in url, package and
    // package signature.
    Release r;
    r.url = url;
    r.package = package;
    r.sig = std::move(sig);
    return manifest(r);
}

// Built once at static initialisation, after NEXT above; its notes and url are the ones OFFERED
// expects.
std::string const NEWER = [] {
    Release r;
    r.notes = "Faster <b>PDF</b> cleaning.";
    r.url = "https://dl.example/K.dmg";
    r.package = "p";
    return manifest(r);
}();

// One check of the manifest at `url`, by an updater that fetches from nowhere else.
json check(HttpClient& http, std::string const& url, std::chrono::seconds limit = PATIENT)
{
    // A fresh Updater for each call, so no offered link or version seen carries over from an
    // earlier check.
    return Updater{http, UpdateSource{url, "", release_key().public_key()}}.check_update(limit);
}

// "127.0.0.1:8443" for "https://127.0.0.1:8443/x".
std::string authority(std::string const& url)
{
    // The text between "://" and the next slash; with no slash, find gives npos and substr takes
    // the rest of the string.
    auto const start = url.find("://") + 3;
    return url.substr(start, url.find('/', start) - start);
}

// ---- check_update ------------------------------------------------------------------------

// The genuine manifest of `version` with `notes` and `url`, changed by `edit` once signed.
std::string signed_manifest(std::string version, std::string notes, std::string url,
                            void (*edit)(json&) = nullptr)
{
    // package is always "p", and edit runs after manifest_doc has signed, so any member it changes
    // is no longer as signed.
    Release r;
    r.version = std::move(version);
    r.notes = std::move(notes);
    r.url = std::move(url);
    r.package = "p";
    auto doc = manifest_doc(r);
    if (edit) {
        edit(doc);
    }
    return doc.dump();
}

struct ManifestCase {
    std::string_view label;
    // Builds the URL to check from the running servers, whose ports are only known at run time.
    std::string (*url)(TestServers const&);
    json expected;
};
void PrintTo(ManifestCase const& c, std::ostream* os) { *os << c.label; }
class Manifest : public WithServers<testing::TestWithParam<ManifestCase>> {};

TEST_P(Manifest, GivesTheStatusItsAnswerCallsFor)
{
    auto http = trusting();
    EXPECT_EQ(check(http, GetParam().url(s())), GetParam().expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Answers, Manifest,
    testing::Values(
        ManifestCase{"SameVersion",
                     [](auto const& s) {
                         // A manifest for this very version must be believed yet offer nothing.
                         return s.https(echo(signed_manifest(std::string{VERSION}, "", "")));
                     },
                     CURRENT},
        ManifestCase{"NewerPassesNotesAndUrlOn", [](auto const& s) { return s.https(echo(NEWER)); },
                     OFFERED},
        ManifestCase{"NewerWithoutNotesOrUrl",
                     [](auto const& s) {
                         // Signed with empty notes and url, so erasing both still verifies if
                         // absent members read as empty strings.
                         return s.https(echo(signed_manifest(LATER, "", "", [](json& d) {
                             d.erase("notes");
                             d.erase("url");
                         })));
                     },
                     offer(LATER, "", "")},
        ManifestCase{"OlderVersion",
                     [](auto const& s) {
                         return s.https(echo(signed_manifest("0.9.12", "n", "")));
                     },
                     CURRENT},
        ManifestCase{"NoVersionIsZero",
                     [](auto const& s) {
                         // Signed as version "0", so removing the member still verifies when a
                         // missing version reads as "0", which is older than any build.
                         return s.https(echo(
                             signed_manifest("0", "n", "", [](json& d) { d.erase("version"); })));
                     },
                     CURRENT},
        ManifestCase{"NullIsAbsentAndOtherMembersAreIgnored",
                     [](auto const& s) {
                         // Null notes and url read as absent, that is empty as signed, and the
                         // extra member x is not part of the signed text.
                         return s.https(echo(signed_manifest("99", "", "", [](json& d) {
                             d["notes"] = nullptr;
                             d["url"] = nullptr;
                             d["x"] = {1};
                         })));
                     },
                     offer("99", "", "")},
        ManifestCase{"NumberVersionIsRefused",
                     [](auto const& s) { return s.https(echo(R"({"version":2})")); },
                     refused_check(UNREADABLE)},
        ManifestCase{"FractionVersionIsRefused",
                     [](auto const& s) { return s.https(echo(R"({"version":1.5})")); },
                     refused_check(UNREADABLE)},
        ManifestCase{"ObjectVersionIsRefused",
                     [](auto const& s) { return s.https(echo(R"({"version":{"v":"2"}})")); },
                     refused_check(UNREADABLE)},
        ManifestCase{"NumberNotesAreRefused",
                     [](auto const& s) { return s.https(echo(R"({"version":"2","notes":7})")); },
                     refused_check(UNREADABLE)},
        ManifestCase{"ListUrlIsRefused",
                     [](auto const& s) {
                         // A url that is a list rather than a string is unreadable, not merely
                         // unverified.
                         return s.https(echo(R"({"version":"2","url":["https://x/"]})"));
                     },
                     refused_check(UNREADABLE)},
        ManifestCase{"BooleanSignatureIsRefused",
                     [](auto const& s) { return s.https(echo(R"({"version":"2","sig":true})")); },
                     refused_check(UNREADABLE)},
        ManifestCase{"TextSizeIsUnverified",
                     [](auto const& s) {
                         // The size 1 of package "p" becomes the string "1"; the test expects a
                         // wrongly typed signed member to fail verification rather than reading.
                         return s.https(echo(signed_manifest(NEXT, "n", "", [](json& d) {
                             d["size"] = d["size"].dump();
                         })));
                     },
                     refused_check(UNVERIFIED)},
        ManifestCase{"NegativeExpiryIsUnverified",
                     [](auto const& s) {
                         // A negative expiry cannot be the unsigned number that was signed, so
                         // verification fails.
                         return s.https(echo(
                             signed_manifest(NEXT, "n", "", [](json& d) { d["expires"] = -1; })));
                     },
                     refused_check(UNVERIFIED)},
        ManifestCase{"UpperCaseDigestIsUnverified",
                     [](auto const& s) {
                         // The signed text carries the lower-case digest, so an upper-case digest
                         // does not match what was signed.
                         return s.https(echo(signed_manifest(NEXT, "n", "", [](json& d) {
                             auto sha = d["sha256"].get<std::string>();
                             std::transform(sha.begin(), sha.end(), sha.begin(), ::toupper);
                             d["sha256"] = sha;
                         })));
                     },
                     refused_check(UNVERIFIED)},
        ManifestCase{"NotJson", [](auto const& s) { return s.https(echo("<html>hello</html>")); },
                     refused_check(UNREADABLE)},
        ManifestCase{"EmptyBody", [](auto const& s) { return s.https(echo("")); },
                     refused_check(UNREADABLE)},
        ManifestCase{"HttpErrorWithAManifestBody",
                     [](auto const& s) { return s.https(echo(NEWER, 500)); },
                     refused_check("The server answered with an error (HTTP 500).")},
        ManifestCase{"RedirectToPlainHttpIsNotFollowed",
                     [](auto const& s) { return s.https(redirect(s.http(echo(NEWER)))); },
                     refused_check("The server gave an unexpected answer (HTTP 302).")},
        ManifestCase{"PlainHttpIsRefused", [](auto const& s) { return s.http(echo(NEWER)); },
                     refused_check("Only secure (https) addresses are allowed.")},
        ManifestCase{"NoServerIsANetworkFailure",
                     [](auto const&) { return std::string{"https://127.0.0.1:1/latest.json"}; },
                     FAILED}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

class CheckUpdate : public WithServers<testing::Test> {};

TEST_F(CheckUpdate, ManifestThatIsNotAnObjectFailsTheCall)
{
    auto http = trusting();
    // These bodies parse as JSON but are not objects; check_update lets json::exception escape
    // instead of replying with a refusal.
    for (auto const* body : {"[1,2]", R"("1.0.2")", "2", "null"}) {
        EXPECT_THROW(check(http, s().https(echo(body))), json::exception) << body;
    }
}

TEST_F(CheckUpdate, ServerThatNeverAnswersRunsOutOfTime)
{
    auto http = trusting();
    auto const start = std::chrono::steady_clock::now();
    // The server never answers, so only the 1 s limit ends the check, which reports FAILED with no
    // error text.
    EXPECT_EQ(check(http, s().https("/silent"), 1s), FAILED);
    // The client itself must throw the timeout text when asked directly.
    EXPECT_THAT([&] { http.get(s().https("/silent"), 1s); },
                ThrowsMessage<HttpError>(StrEq("The server did not answer in time.")));
    // The server holds the request for two minutes; only the limit ends it sooner.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(CheckUpdate, CertificateTheSystemDoesNotTrustIsRefused)
{
    // Default-constructed, the client trusts only the system store, which does not hold the test
    // authority.
    CurlHttp system_store;
    EXPECT_EQ(check(system_store, s().https(echo(NEWER))),
              refused_check("The server's certificate could not be verified."));
    EXPECT_THAT([&] { system_store.get(s().https(echo(NEWER)), PATIENT); },
                ThrowsMessage<HttpError>(StrEq("The server's certificate could not be verified.")));
}

TEST_F(CheckUpdate, CertificateForAnotherNameIsRefused)
{
    auto http = trusting();
    // The same server reached as localhost; the test expects its certificate not to name
    // localhost, so verification fails on the name.
    auto const url = "https://localhost:" + std::to_string(s().https_port()) + echo(NEWER);
    EXPECT_EQ(check(http, url), refused_check("The server's certificate could not be verified."));
    EXPECT_THAT([&] { http.get(url, PATIENT); },
                ThrowsMessage<HttpError>(StrEq("The server's certificate could not be verified.")));
}

// Deep enough to overflow the stack of anything that walks it recursively.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(UpdateService, DeeplyNestedManifestIsRefusedWithoutACrash)
{
    support::ScratchDir dir = fixtures::temp_dir();
    fixtures::FakeHttp http;
    fixtures::FakeDesktop desktop;
    Api api{desktop, http,
            UpdateSource{"https://u.example/latest.json", "u.example", release_key().public_key()}};
    // 100000 nested arrays open and close, so the body is 200000 bytes of brackets.
    auto const deep = nested(100000);
    // Where the page would see the value, and where nobody looks at it.
    for (auto const& body : {R"({"version":)" + deep + "}", R"({"notes":)" + deep + "}",
                             R"({"version":")" + NEXT + R"(","url":)" + deep + "}"}) {
        // FakeHttp answers each request from bodies, keyed by URL.
        http.bodies["https://u.example/latest.json"] = body;
        // dispatch is the page's entry point; reply.ok is whether the call itself worked, while
        // the refusal is inside its JSON body.
        auto const reply = dispatch(api, "check_update", json::array());
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(json::parse(reply.body), refused_check(UNREADABLE));
    }
    auto genuine = signed_manifest(NEXT, "n", "https://u.example/K.deb");
    // Removing the closing brace lets a deeply nested unknown member be appended to a genuine
    // manifest.
    genuine.pop_back();  // the closing brace
    http.bodies["https://u.example/latest.json"] = genuine + R"(,"x":)" + deep + "}";
    // Depth in a member that is never read must not stop a genuine offer.
    EXPECT_EQ(json::parse(dispatch(api, "check_update", json::array()).body).at("update"), true);
    http.bodies["https://u.example/latest.json"] = deep;
    // A bare nested array is not an object, so, as with the non-object manifests above, the call
    // itself fails.
    EXPECT_FALSE(dispatch(api, "check_update", json::array()).ok);
}

TEST(UpdateService, NoUpdateHostMeansNoRequest)
{
    fixtures::FakeHttp http;
    // A source with no manifest URL must refuse at once, without asking http for anything.
    auto const none = refused_check("This copy of Korvello has no update server.");
    EXPECT_EQ(Updater(http, UpdateSource{}).check_update(), none);
    // The Api's built-in source can only be checked this way in a build that has none configured.
    if (built_in_source().manifest_url.empty()) {
        fixtures::FakeDesktop desktop;
        EXPECT_EQ(Api(desktop, http).check_update(), none);
        EXPECT_TRUE(built_in_source().key.empty());
    }
    // Neither Updater nor Api may have made any request.
    EXPECT_TRUE(http.requested.empty());
}

TEST(UpdateService, ManifestAndDownloadHaveTheirOwnTimeLimits)
{
    support::ScratchDir dir = fixtures::temp_dir();
    fixtures::FakeHttp http;
    fixtures::FakeDesktop desktop;
    desktop.downloads = dir.path();
    // FakeHttp serves the manifest and the package, both from u.example.
    http.bodies = {{"https://u.example/latest.json", manifest("https://u.example/K.dmg", "dmg")},
                   {"https://u.example/K.dmg", "dmg"}};
    Updater updater{http, UpdateSource{"https://u.example/latest.json", "u.example",
                                       release_key().public_key()}};
    updater.check_update();
    EXPECT_EQ(updater.install_update(desktop, "https://u.example/K.dmg").at("ok"), true);
    // The test expects the recorded limits in call order: 8 s for the manifest fetch, then 180 s
    // idle and 3600 s overall for the download.
    EXPECT_EQ(http.limits, (std::vector<std::chrono::seconds>{8s, 180s, 3600s}));
}

// ---- the client itself -------------------------------------------------------------------

class Client : public WithServers<testing::Test> {};

TEST_F(Client, EveryRequestNamesTheApplication)
{
    auto http = trusting();
    // /ua answers with the User-Agent header it received, so both get and download must send the
    // application name with the version.
    EXPECT_EQ(http.get(s().https("/ua"), PATIENT), "Korvello/" + std::string{VERSION});
    std::string body;
    http.download(
        s().https("/ua"), PATIENT, PATIENT, [] {}, [&](std::string_view piece) { body += piece; });
    EXPECT_EQ(body, "Korvello/" + std::string{VERSION});
}

TEST_F(Client, PrintsNothing)
{
    auto http = trusting();
    // Both streams are captured around a get, a download and a failing get, so any diagnostic
    // output from the client would show.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    http.get(s().https(echo("manifest")), PATIENT);
    http.download(
        s().https(echo("installer")), PATIENT, PATIENT, [] {}, [](std::string_view) {});
    EXPECT_THROW(http.get(s().https("/echo?status=500&body=oops"), PATIENT), HttpError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Client, OversizedAnswerFails)
{
    auto http = trusting();
    // 1048576 bytes is accepted and one more is refused, so the cap on get is exactly 1 MiB.
    EXPECT_EQ(http.get(s().https("/file?size=1048576"), PATIENT).size(), 1048576u);
    EXPECT_THAT([&] { http.get(s().https("/file?size=1048577"), PATIENT); },
                ThrowsMessage<HttpError>(StrEq("The server's answer was too large.")));
}

TEST_F(Client, ResponseStartsOnceAndOnlyForASuccess)
{
    auto http = trusting();
    // Counts on_response calls and notes whether a body piece ever arrived before the first one.
    struct Seen {
        int responses = 0;
        std::string body;
        bool body_before_response = false;
    };
    auto const fetch = [&](std::string const& url, Seen& seen) {
        http.download(
            url, PATIENT, PATIENT, [&] { ++seen.responses; },
            [&](std::string_view piece) {
                // Set if a piece arrives while no response has been reported yet.
                seen.body_before_response |= seen.responses == 0;
                seen.body += piece;
            });
    };
    Seen failed, empty, whole, moved;
    EXPECT_THAT([&] { fetch(s().https(echo("missing", 404)), failed); },
                ThrowsMessage<HttpError>(StrEq("The server answered with an error (HTTP 404).")));
    // An error status must neither report a response nor deliver its body.
    EXPECT_EQ(failed.responses, 0);
    EXPECT_EQ(failed.body, "");
    // An empty body still reports the response once.
    fetch(s().https("/file?size=0"), empty);
    EXPECT_EQ(empty.responses, 1);
    fetch(s().https("/file?size=70000"), whole);
    EXPECT_EQ(whole.responses, 1);
    EXPECT_FALSE(whole.body_before_response);
    // The pieces joined in order must equal the served pattern byte for byte.
    EXPECT_EQ(whole.body, pattern(70000));
    // A download comes from the server it names: a redirect is an answer, not a detour.
    EXPECT_THAT(
        [&] { fetch(s().https(redirect(s().https("/file?size=9"))), moved); },
        ThrowsMessage<HttpError>(StrEq("The server gave an unexpected answer (HTTP 302).")));
    // The redirect is refused before any response is reported.
    EXPECT_EQ(moved.responses, 0);
}

TEST_F(Client, DownloadHasAnOverallTimeLimit)
{
    auto http = trusting();
    auto const start = std::chrono::steady_clock::now();
    // A byte every tenth of a second never trips the idle limit, only the overall one.
    EXPECT_THAT(
        [&] {
            // 600 bytes at one per tenth of a second would take about 60 s, so only the 2 s
            // overall limit ends it early.
            http.download(
                s().https("/drip?size=600"), PATIENT, 2s, [] {}, [](std::string_view) {});
        },
        ThrowsMessage<HttpError>(StrEq("The server did not answer in time.")));
    // Well under the 60 s the drip would take, so the overall limit, not the server, ended the
    // download.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// ---- install_update ----------------------------------------------------------------------

std::vector<std::string> names_in(fs::path const& folder)
{
    // Sorted names of everything in the folder, files and folders alike.
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The whole file as a string, for comparing text content.
std::string content(fs::path const& file)
{
    auto const bytes = fixtures::read_all(file);
    return {bytes.begin(), bytes.end()};
}

// install_update's refusal shape, which has no update member, unlike refused_check.
json refused(std::string error) { return {{"ok", false}, {"error", std::move(error)}}; }

// The manifest and the package both come from u.example, the host every Install updater trusts.
constexpr char const* MANIFEST_URL = "https://u.example/app/korvello/latest.json";
constexpr char const* PACKAGE_URL = "https://u.example/K.dmg";

// Downloads beside an earlier installer, from canned answers on u.example.
class Install : public testing::Test {
  protected:
    // Members are initialised in declaration order, so target_ can use dir_ and updater_ can use
    // http_.
    support::ScratchDir dir_ = fixtures::temp_dir();
    fixtures::FakeDesktop desktop_;
    fs::path target_ = dir_.path() / "Korvello Update.deb";
    fixtures::FakeHttp http_;
    Updater updater_{http_, UpdateSource{MANIFEST_URL, "u.example", release_key().public_key()}};

    Install()
    {
        // The desktop's downloads folder is the test's own, and an earlier installer holding "old"
        // sits at the target, so tests can see whether it was replaced.
        desktop_.downloads = dir_.path();
        fixtures::write_file(target_, {'o', 'l', 'd'});
    }

    // The host offers `package` at `url`, signed with `sig`; the updater checks once.
    void offer(std::string const& url, std::string const& package, std::string const& sig)
    {
        // The same canned host serves the manifest and the package, and the ASSERT stops the test
        // if the check does not offer the link.
        http_.bodies[MANIFEST_URL] = manifest(url, package, sig);
        http_.bodies[url] = package;
        ASSERT_EQ(updater_.check_update().at("update"), true);
    }
    void offer_signed(std::string const& url, std::string const& package)
    {
        // A valid release-key signature of exactly the bytes that are served.
        offer(url, package, release_key().sign(package));
    }
    bool fetched(std::string const& url) const
    {
        // Whether url is among the requests FakeHttp recorded.
        return std::count(http_.requested.begin(), http_.requested.end(), url) != 0;
    }
    void expect_untouched()
    {
        // The earlier installer, alone in the folder and unchanged, and nothing opened.
        EXPECT_EQ(content(target_), "old");
        EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"Korvello Update.deb"}));
        EXPECT_TRUE(desktop_.opened.empty());
    }
};

class InstallLink : public Install, public testing::WithParamInterface<std::string> {};

TEST_P(InstallLink, WithoutAnHttpsLinkMakesNoRequest)
{
    // The check still offers the link, so the refusal comes from install_update's own check that
    // the link is https.
    offer_signed(GetParam(), "dmg");
    EXPECT_EQ(updater_.install_update(desktop_, GetParam()),
              refused("No download link was provided."));
    // The link is refused without any request for it.
    EXPECT_FALSE(fetched(GetParam()));
    expect_untouched();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Links, InstallLink,
                         testing::Values("", "http://u.example/K.dmg", "ftp://u.example/K.dmg",
                                         "file:///etc/passwd", "https://", "https:u.example/K",
                                         " https://u.example/K.dmg", "u.example/K.dmg"));
// clang-format on

TEST_F(Install, UpperCaseSchemeAndHostAreStillTheUpdateServer)
{
    // Scheme and host match case-insensitively: HTTPS and U.Example still count as u.example.
    offer_signed("HTTPS://U.Example/K.dmg", "dmg");
    EXPECT_EQ(updater_.install_update(desktop_, "HTTPS://U.Example/K.dmg").at("ok"), true);
}

TEST_F(Install, OnlyTheLinkTheLastCheckOfferedIsFetched)
{
    // A package the check never offers, served so that only the offer check can stop its fetch.
    http_.bodies["https://u.example/Other.dmg"] = "other";
    auto const not_offered = refused("This download link was not offered by the update check.");
    EXPECT_EQ(updater_.install_update(desktop_, PACKAGE_URL), not_offered);  // no check yet

    offer_signed(PACKAGE_URL, "dmg");
    EXPECT_EQ(updater_.install_update(desktop_, "https://u.example/Other.dmg"), not_offered);
    // A trailing ? makes a different link, so beyond scheme and host case the match is exact.
    EXPECT_EQ(updater_.install_update(desktop_, std::string{PACKAGE_URL} + "?"), not_offered);

    http_.bodies[MANIFEST_URL] = json{{"version", VERSION}}.dump();  // a later check offers nothing
    ASSERT_EQ(updater_.check_update().at("update"), false);
    // A check that offers nothing forgets the link an earlier check offered.
    EXPECT_EQ(updater_.install_update(desktop_, PACKAGE_URL), not_offered);
    EXPECT_FALSE(fetched("https://u.example/Other.dmg"));
    EXPECT_FALSE(fetched(PACKAGE_URL));
    expect_untouched();
}

class InstallForeignHost : public Install, public testing::WithParamInterface<std::string> {};

TEST_P(InstallForeignHost, IsRefusedWithoutARequest)
{
    // The links differ from u.example by a longer host name, a user part before @, a port, the
    // host moved into the path, or no path; each must be refused before any request.
    offer_signed(GetParam(), "dmg");
    EXPECT_EQ(updater_.install_update(desktop_, GetParam()),
              refused("The download link does not point to the update server."));
    EXPECT_FALSE(fetched(GetParam()));
    expect_untouched();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Links, InstallForeignHost,
                         testing::Values("https://dl.example/K.dmg", "https://u.example.evil/K",
                                         "https://u.example@evil.example/K",
                                         "https://u.example:8443/K", "https://evil/u.example/K",
                                         "https://u.example"));
// clang-format on

// ---- signatures --------------------------------------------------------------------------

struct SignatureCase {
    std::string_view label;
    std::string served;                    // the package the server sends
    std::string (*sig)(std::string_view);  // the manifest's signature; empty for none
    bool fetched;                          // worth a request at all
};
void PrintTo(SignatureCase const& c, std::ostream* os) { *os << c.label; }
class Signature : public Install, public testing::WithParamInterface<SignatureCase> {};

constexpr std::string_view SIGNED_PACKAGE = "the genuine package";

TEST_P(Signature, ThatDoesNotVerifyLeavesNothingBehind)
{
    auto const& c = GetParam();
    // Removing the target first means an empty folder afterwards proves nothing, partial or final,
    // was left.
    fs::remove(target_);
    offer(PACKAGE_URL, c.served, c.sig(SIGNED_PACKAGE));
    EXPECT_EQ(updater_.install_update(desktop_, PACKAGE_URL),
              refused("The download could not be verified."));
    // Missing, malformed or short signatures fail before any request; 88 characters is the Base64
    // length of a 64-byte signature, so 80 is too short, while a well-formed but wrong signature
    // is only found wrong after the fetch.
    EXPECT_EQ(fetched(PACKAGE_URL), c.fetched);
    EXPECT_TRUE(names_in(dir_.path()).empty());
    EXPECT_TRUE(desktop_.opened.empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Refused, Signature,
    testing::Values(
        SignatureCase{"Missing", std::string{SIGNED_PACKAGE},
                      [](std::string_view) { return std::string{}; }, false},
        SignatureCase{"ByAnotherKey", std::string{SIGNED_PACKAGE},
                      [](std::string_view p) { return ReleaseKey{}.sign(p); }, true},
        SignatureCase{"OfAnotherPackage", std::string{SIGNED_PACKAGE},
                      [](std::string_view) { return release_key().sign("an older package"); },
                      true},
        SignatureCase{"PackageChangedAfterSigning", "the genuine packagE",
                      [](std::string_view p) { return release_key().sign(p); }, true},
        SignatureCase{"PackageCutShort", "the genuine",
                      [](std::string_view p) { return release_key().sign(p); }, true},
        SignatureCase{"NotBase64", std::string{SIGNED_PACKAGE},
                      [](std::string_view) { return std::string(88, '!'); }, false},
        SignatureCase{"TooShort", std::string{SIGNED_PACKAGE},
                      [](std::string_view p) { return release_key().sign(p).substr(0, 80); },
                      false}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

TEST_F(Install, GoodSignatureReplacesTheEarlierFileAndOpensIt)
{
    // A verified package replaces the earlier file at the same path and is opened from there.
    offer_signed(PACKAGE_URL, std::string{SIGNED_PACKAGE});
    EXPECT_EQ(updater_.install_update(desktop_, PACKAGE_URL),
              (json{{"ok", true}, {"path", target_.string()}, {"opened", true}}));
    EXPECT_EQ(content(target_), SIGNED_PACKAGE);
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"Korvello Update.deb"}));
    EXPECT_EQ(desktop_.opened, (std::vector<fs::path>{target_}));
}

TEST_F(Install, DownloadOverTheSizeCapIsRefused)
{
    std::string const package(5000, 'p');
    offer_signed(PACKAGE_URL, package);
    // The third limit is the byte cap: 4999 is one under the 5000-byte package and is refused,
    // while 5000 fits exactly.
    EXPECT_EQ(updater_.install_update(desktop_, PACKAGE_URL, {PATIENT, PATIENT, 4999}),
              refused("The download is too large to be an update."));
    expect_untouched();
    EXPECT_EQ(updater_.install_update(desktop_, PACKAGE_URL, {PATIENT, PATIENT, 5000}).at("ok"),
              true);
}

TEST_F(Install, CreatesTheDownloadsFolder)
{
    offer_signed(PACKAGE_URL, "dmg");
    // The downloads folder and its parent do not exist yet and must be created.
    desktop_.downloads = dir_.path() / "home" / "Downloads";
    EXPECT_EQ(updater_.install_update(desktop_, PACKAGE_URL).at("ok"), true);
    EXPECT_EQ(content(desktop_.downloads / "Korvello Update.deb"), "dmg");
}

TEST_F(Install, PackageNothingCanOpenIsStillADownloadWithItsPath)
{
    offer_signed(PACKAGE_URL, "deb");
    // Opening fails, yet the file is kept and its path reported with opened false.
    desktop_.open_fails = true;
    EXPECT_EQ(updater_.install_update(desktop_, PACKAGE_URL),
              (json{{"ok", true}, {"path", target_.string()}, {"opened", false}}));
    EXPECT_EQ(content(target_), "deb");  // complete and genuine: the user can open it by hand
}

TEST_F(Install, PartialDownloadsOfAKilledRunAreRemovedAndNothingElse)
{
    auto const keep = std::vector<std::string>{
        ".Korvello Update.deb.0123abc",   // not 8 hex digits
        ".Korvello Update.deb.0123ABCD",  // not ours: we write lower case
        ".Korvello Update.dmg.0123abcd", "Korvello Update.deb", "photo.jpg"};
    fs::remove(target_);
    for (auto const& name : keep) {
        fixtures::write_file(dir_.path() / name, {'k'});
    }
    // Regular files named "." plus the target name plus a dot and 8 lower-case hex digits are
    // removed; the folder with such a name is kept.
    fixtures::write_file(dir_.path() / ".Korvello Update.deb.0123abcd", {'p'});
    fixtures::write_file(dir_.path() / ".Korvello Update.deb.ffffffff", {'p'});
    fs::create_directory(dir_.path() / ".Korvello Update.deb.00000000");  // not a file
    // Only this naming pattern counts: seven digits, upper case, another extension or no dot
    // prefix all stay.
    remove_partial_downloads(dir_.path());
    auto want = keep;
    want.push_back(".Korvello Update.deb.00000000");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in(dir_.path()), want);
    remove_partial_downloads(dir_.path() / "missing");  // no folder, no failure
}

TEST_F(Install, FailureToSaveIsReportedAndTheTargetUntouched)
{
    offer_signed(PACKAGE_URL, "dmg");
    desktop_.downloads = target_;  // a file where the folder should be
    // The error puts the system's reason after a fixed prefix.
    EXPECT_EQ(updater_.install_update(desktop_, PACKAGE_URL),
              refused("Could not save the download: Not a directory."));
    EXPECT_EQ(content(target_), "old");
}

// ---- downloads over the wire -------------------------------------------------------------

// The loopback server is the update server; each case's package is offered by a real check.
class OverTheWire : public WithServers<testing::Test> {
  protected:
    support::ScratchDir dir_ = fixtures::temp_dir();
    fixtures::FakeDesktop desktop_;
    fs::path target_ = dir_.path() / "Korvello Update.deb";
    CurlHttp http_{servers() ? servers()->ca() : fs::path{}};  // SetUp skips without servers

    OverTheWire()
    {
        desktop_.downloads = dir_.path();
        fixtures::write_file(target_, {'o', 'l', 'd'});
    }

    // Serves a manifest describing signed_body for url through the echo path, trusts url's own
    // host and port, checks, then installs.
    json install(std::string const& url, std::string_view signed_body,
                 DownloadLimits const& limits = {PATIENT, PATIENT, MAX_DOWNLOAD})
    {
        Updater updater{http_,
                        UpdateSource{s().https(echo(manifest(url, std::string{signed_body}))),
                                     authority(url), release_key().public_key()}};
        // EXPECT rather than ASSERT, so the install still runs and its reply shows what went
        // wrong.
        EXPECT_EQ(updater.check_update(PATIENT).at("update"), true);
        return updater.install_update(desktop_, url, limits);
    }
};

struct DownloadCase {
    std::string_view label;
    std::size_t size;
};
void PrintTo(DownloadCase const& c, std::ostream* os) { *os << c.label; }
class InstallDownload : public OverTheWire, public testing::WithParamInterface<DownloadCase> {};

TEST_P(InstallDownload, ReplacesTheEarlierFileAndOpensIt)
{
    // The real server serves the pattern at /file, matching what the manifest signed.
    auto const url = s().https("/file?size=" + std::to_string(GetParam().size));
    EXPECT_EQ(install(url, pattern(GetParam().size)),
              (json{{"ok", true}, {"path", target_.string()}, {"opened", true}}));
    EXPECT_EQ(content(target_), pattern(GetParam().size));
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"Korvello Update.deb"}));
    EXPECT_EQ(desktop_.opened, (std::vector<fs::path>{target_}));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Downloads, InstallDownload,
                         testing::Values(DownloadCase{"Whole", 3000000}, DownloadCase{"Empty", 0}),
                         [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

struct FailedDownloadCase {
    std::string_view label;
    std::string (*url)(TestServers const&);
    std::string error;
    // Limits in order: idle time, overall time and byte cap.
    DownloadLimits limits = {PATIENT, PATIENT, MAX_DOWNLOAD};
    bool system_store = false;  // the product's own trust, not the test authority
};
void PrintTo(FailedDownloadCase const& c, std::ostream* os) { *os << c.label; }
class InstallFailure : public OverTheWire,
                       public testing::WithParamInterface<FailedDownloadCase> {};

// Trusts the test authority for the manifest and only the system store for the package.
struct SystemTrustForPackages : HttpClient {
    // The manifest client trusts the test authority; the package client is default-constructed and
    // trusts only the system store.
    CurlHttp manifests{servers()->ca()};
    CurlHttp packages;
    std::string get(std::string const& url, std::chrono::seconds limit) override
    {
        return manifests.get(url, limit);
    }
    void download(std::string const& url, std::chrono::seconds idle, std::chrono::seconds total,
                  std::function<void()> const& on_response,
                  std::function<void(std::string_view)> const& sink) override
    {
        packages.download(url, idle, total, on_response, sink);
    }
};

TEST_P(InstallFailure, LeavesTheEarlierFileIntact)
{
    auto const& c = GetParam();
    auto const url = c.url(s());
    SystemTrustForPackages split;
    // Only the UntrustedCertificate case uses the split client.
    HttpClient& http = c.system_store ? static_cast<HttpClient&>(split) : http_;
    // The package it describes is as large as any of the cases serves.
    Updater updater{http, UpdateSource{s().https(echo(manifest(url, pattern(3000000)))),
                                       authority(url), release_key().public_key()}};
    // The check must offer the link, so each failure comes from the download itself.
    ASSERT_EQ(updater.check_update(PATIENT).at("update"), true);
    EXPECT_EQ(updater.install_update(desktop_, url, c.limits), refused(c.error));
    EXPECT_EQ(content(target_), "old");
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"Korvello Update.deb"}));
    EXPECT_TRUE(desktop_.opened.empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Downloads, InstallFailure,
    testing::Values(
        FailedDownloadCase{"CutOffHalfWay",
                           [](auto const& s) { return s.https("/cut?size=400000"); },
                           "The connection was lost before the download finished."},
        FailedDownloadCase{"StalledHalfWay", [](auto const& s) { return s.https("/stall?size=2"); },
                           "The server did not answer in time.", {1s, PATIENT, MAX_DOWNLOAD}},
        FailedDownloadCase{"NeverAnswers", [](auto const& s) { return s.https("/silent"); },
                           "The server did not answer in time.", {1s, PATIENT, MAX_DOWNLOAD}},
        FailedDownloadCase{"TakesTooLongOverall",
                           [](auto const& s) { return s.https("/drip?size=600"); },
                           "The server did not answer in time.", {PATIENT, 2s, MAX_DOWNLOAD}},
        FailedDownloadCase{"LargerThanTheCap",
                           [](auto const& s) { return s.https("/file?size=3000000"); },
                           "The download is too large to be an update.",
                           {PATIENT, PATIENT, 1000000}},
        FailedDownloadCase{"HttpError", [](auto const& s) { return s.https(echo("gone", 410)); },
                           "The server answered with an error (HTTP 410)."},
        FailedDownloadCase{"RedirectIsNotFollowed",
                           [](auto const& s) { return s.https(redirect(s.https("/file?size=9"))); },
                           "The server gave an unexpected answer (HTTP 302)."},
        FailedDownloadCase{"UntrustedCertificate",
                           [](auto const& s) { return s.https("/file?size=9"); },
                           "The server's certificate could not be verified.",
                           {PATIENT, PATIENT, MAX_DOWNLOAD}, true},
        FailedDownloadCase{"NoServer",
                           [](auto const&) { return std::string{"https://127.0.0.1:1/"}; },
                           "Could not connect to the server."}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

// ---- what a check believes --------------------------------------------------------------

// Records what is asked of the real client, so a test can tell that no download was made.
struct Recording : HttpClient {
    // The real client does the work; only download URLs are recorded.
    CurlHttp inner;
    std::vector<std::string> downloads;
    explicit Recording(fs::path const& ca) : inner(ca) {}
    std::string get(std::string const& url, std::chrono::seconds limit) override
    {
        return inner.get(url, limit);
    }
    void download(std::string const& url, std::chrono::seconds idle, std::chrono::seconds total,
                  std::function<void()> const& on_response,
                  std::function<void(std::string_view)> const& sink) override
    {
        downloads.push_back(url);
        inner.download(url, idle, total, on_response, sink);
    }
};

// The package size served by /file and described by each Release.
constexpr std::size_t PACKAGE_SIZE = 70000;

enum class Outcome {
    installed,        // offered, downloaded, verified, opened
    up_to_date,       // believed, and nothing to offer
    refused,          // the check refuses the manifest: nothing is offered or fetched
    not_the_package,  // offered, but what arrives is not what was signed: fetched, not kept
};

// change alters the genuine release; error is the check's text when outcome is refused.
struct ReleaseCase {
    std::string_view label;
    void (*change)(Release&);  // how this release differs from the genuine one
    Outcome outcome;
    std::string error{};       // the check's, for a refusal
    bool redirected = false;   // the manifest is behind a redirect
    std::string seen_first{};  // a version a genuine manifest offered to an earlier check
};
void PrintTo(ReleaseCase const& c, std::ostream* os) { *os << c.label; }
class ReleaseCheck : public WithServers<testing::TestWithParam<ReleaseCase>> {
  protected:
    support::ScratchDir dir_ = fixtures::temp_dir();
    fixtures::FakeDesktop desktop_;
};

TEST_P(ReleaseCheck, OffersOnlyTheGenuineNewRelease)
{
    auto const& c = GetParam();
    Recording http{s().ca()};
    // The Downloads folder does not exist yet, so its absence afterwards shows nothing was saved.
    desktop_.downloads = dir_.path() / "Downloads";
    auto const package_url = s().https("/file?size=" + std::to_string(PACKAGE_SIZE));
    Release r;
    r.url = package_url;
    r.package = pattern(PACKAGE_SIZE);
    c.change(r);
    auto const path = echo(manifest(r));
    // The fourth UpdateSource member is the file that stores the highest version seen, shared with
    // the earlier check below.
    UpdateSource source{c.redirected ? s().https(redirect(s().https(path))) : s().https(path),
                        authority(package_url), release_key().public_key(),
                        dir_.path() / "data" / "updates.json"};
    if (!c.seen_first.empty()) {
        // An earlier Updater with the same host, key and seen file accepts seen_first, so the file
        // holds it before the case's own check.
        Release earlier;
        earlier.version = c.seen_first;
        earlier.url = package_url;
        earlier.package = pattern(PACKAGE_SIZE);
        ASSERT_EQ(Updater(http, UpdateSource{s().https(echo(manifest(earlier))), source.host,
                                             source.key, source.seen})
                      .check_update(PATIENT)
                      .at("update"),
                  true);
    }
    Updater updater{http, source};
    auto const status = updater.check_update(PATIENT);
    // The install is tried in every case; the switch decides what its reply and the folder must
    // show.
    auto const reply = updater.install_update(desktop_, package_url);

    auto const target = desktop_.downloads / "Korvello Update.deb";
    switch (c.outcome) {
    case Outcome::installed:
        EXPECT_EQ(status, offer(r.version, r.notes, package_url));
        EXPECT_EQ(reply, (json{{"ok", true}, {"path", target.string()}, {"opened", true}}));
        EXPECT_EQ(content(target), pattern(PACKAGE_SIZE));
        // return skips the shared not-offered checks after the switch.
        return;
    case Outcome::up_to_date:
        EXPECT_EQ(status, CURRENT);
        break;
    case Outcome::refused:
        EXPECT_EQ(status, refused_check(c.error));
        break;
    case Outcome::not_the_package:
        EXPECT_EQ(status, offer(r.version, r.notes, package_url));
        EXPECT_EQ(reply, refused("The download could not be verified."));
        // The package was fetched exactly once, then thrown away.
        EXPECT_EQ(http.downloads, (std::vector<std::string>{package_url}));
        EXPECT_TRUE(names_in(desktop_.downloads).empty());
        EXPECT_TRUE(desktop_.opened.empty());
        return;
    }
    // Reached only by up_to_date and refused: nothing was offered, so no download is made and the
    // folder is never created.
    EXPECT_EQ(reply, refused("This download link was not offered by the update check."));
    EXPECT_TRUE(http.downloads.empty());
    EXPECT_FALSE(fs::exists(desktop_.downloads));
    EXPECT_TRUE(desktop_.opened.empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Releases, ReleaseCheck,
    testing::Values(
        ReleaseCase{"Genuine", [](Release&) {}, Outcome::installed},
        ReleaseCase{"GenuineAfterAnOlderOne", [](Release&) {}, Outcome::installed, "", false,
                    std::string{VERSION} + ".0.9"},
        ReleaseCase{"SameVersionAsTheOneSeen", [](Release&) {}, Outcome::installed, "", false,
                    NEXT},
        ReleaseCase{"Unsigned", [](Release& r) { r.key = nullptr; }, Outcome::refused, UNVERIFIED},
        ReleaseCase{"SignedByAnotherKey",
                    [](Release& r) { static ReleaseKey const other; r.key = &other; },
                    Outcome::refused, UNVERIFIED},
        ReleaseCase{"NotesChangedAfterSigning",
                    [](Release& r) {
                        // The notes are part of the signed text, so changing them after signing
                        // fails verification.
                        r.tamper = [](json& d) { d["notes"] = "Get it at evil.example"; };
                    },
                    Outcome::refused, UNVERIFIED},
        ReleaseCase{"VersionChangedAfterSigning",
                    [](Release& r) { r.tamper = [](json& d) { d["version"] = LATER; }; },
                    Outcome::refused, UNVERIFIED},
        ReleaseCase{"Expired", [](Release& r) { r.expires = in_days(-1); }, Outcome::refused,
                    EXPIRED},
        ReleaseCase{"NotNewer", [](Release& r) { r.version = std::string{VERSION}; },
                    Outcome::up_to_date},
        ReleaseCase{"OlderThanTheRunningOne", [](Release& r) { r.version = "0.1"; },
                    Outcome::up_to_date},
        ReleaseCase{"OlderThanOneSeenBefore", [](Release&) {}, Outcome::refused, ROLLED_BACK,
                    false, LATER},
        ReleaseCase{"NoUpdateAfterANewerOneWasSeen",
                    [](Release& r) { r.version = std::string{VERSION}; }, Outcome::refused,
                    ROLLED_BACK, false, NEXT},
        ReleaseCase{"PackageLargerThanSigned", [](Release& r) { r.size_change = -1; },
                    Outcome::not_the_package},
        ReleaseCase{"PackageSmallerThanSigned", [](Release& r) { r.size_change = 1; },
                    Outcome::not_the_package},
        ReleaseCase{"PackageWithAnotherDigest",
                    [](Release& r) { r.digest_of = "another package"; }, Outcome::not_the_package},
        ReleaseCase{"Redirected", [](Release&) {}, Outcome::refused,
                    "The server gave an unexpected answer (HTTP 302).", true}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

TEST(UpdateState, HighestVersionSeenOutlivesTheRunAndIsReplacedWhole)
{
    support::ScratchDir dir = fixtures::temp_dir();
    // Two folder levels that do not exist yet, made by the first check that stores a version.
    auto const seen = dir.path() / "data" / "korvello" / "updates.json";
    fixtures::FakeHttp http;
    // A new Updater for each answer, so only the file carries state between them, as between runs.
    auto const answer = [&](std::string const& version) {
        Release r;
        r.version = version;
        r.url = "https://u.example/K.deb";
        r.package = "p";
        http.bodies[MANIFEST_URL] = manifest(r);
        return Updater{http,
                       UpdateSource{MANIFEST_URL, "u.example", release_key().public_key(), seen}}
            .check_update();
    };
    EXPECT_EQ(answer(NEXT).at("update"), true);  // the folders are made
    EXPECT_EQ(answer(LATER).at("update"), true);
    // The file holds nothing but highest_version, raised from NEXT to LATER.
    EXPECT_EQ(json::parse(content(seen)), (json{{"highest_version", LATER}}));
    // Only updates.json remains, so the replacement leaves no temporary file behind.
    EXPECT_EQ(names_in(seen.parent_path()), (std::vector<std::string>{"updates.json"}));
    EXPECT_EQ(answer(NEXT), refused_check(ROLLED_BACK));  // by a later run
    // A refused check does not lower the stored version.
    EXPECT_EQ(json::parse(content(seen)), (json{{"highest_version", LATER}}));

    fixtures::write_file(seen, {'{'});  // damaged: nothing is known, nothing refused
    EXPECT_EQ(answer(NEXT).at("update"), true);
    // After the damaged file, the accepted version is written anew.
    EXPECT_EQ(json::parse(content(seen)), (json{{"highest_version", NEXT}}));
}

TEST(UpdateState, HighestVersionIsKeptForTheRunWhenItCannotBeWritten)
{
    support::ScratchDir dir = fixtures::temp_dir();
    fixtures::write_file(dir.path() / "data", {'x'});  // a file where the folder should be
    fixtures::FakeHttp http;
    Updater updater{http, UpdateSource{MANIFEST_URL, "u.example", release_key().public_key(),
                                       dir.path() / "data" / "updates.json"}};
    // The folder cannot be made, yet the same Updater refuses NEXT after LATER, so the version
    // seen is also held in memory.
    http.bodies[MANIFEST_URL] = signed_manifest(LATER, "n", "https://u.example/K.deb");
    EXPECT_EQ(updater.check_update().at("update"), true);
    http.bodies[MANIFEST_URL] = signed_manifest(NEXT, "n", "https://u.example/K.deb");
    EXPECT_EQ(updater.check_update(), refused_check(ROLLED_BACK));
}

TEST(SignedText, NamesEachMemberOnItsLineWithTheNotesLast)
{
    // Each member goes on its own line in a fixed order with notes last, so notes may hold line
    // breaks, even one that looks like "version 9.9.9".
    EXPECT_EQ(signed_manifest_text("1.2.0", "https://u.example/K.deb", 1234, std::string(64, 'a'),
                                   1790000000, "Line one.\nversion 9.9.9"),
              "korvello-manifest 1\nversion 1.2.0\nurl https://u.example/K.deb\nsize 1234\n"
              "sha256 " +
                  std::string(64, 'a') +
                  "\nexpires 1790000000\nnotes Line one.\n"
                  "version 9.9.9");
    // A line break before the notes could move one member's text into another's.
    EXPECT_EQ(signed_manifest_text("1.2.0\nurl x", "https://u.example/K.deb", 1, "", 1, ""), "");
    // A carriage return in the url gives an empty text as well, like the line break in the version
    // above.
    EXPECT_EQ(signed_manifest_text("1.2.0", "https://u.example/K\r.deb", 1, "", 1, ""), "");
}

// The release script and the updater agree on what is signed.
TEST(ReleaseScript, MakesAManifestTheUpdaterBelieves)
{
    // Skipped unless bash, openssl and python3 are all found.
    for (auto const* tool : {"bash", "openssl", "python3"}) {
        if (support::find_program(tool).empty()) {
            GTEST_SKIP() << "needs " << tool;
        }
    }
    support::ScratchDir dir = fixtures::temp_dir();
    // Runs the signing script under bash with the parent's environment and a 60 s limit.
    auto const run = [](std::vector<std::string> args) {
        args.insert(args.begin(), {"bash", KORVELLO_SIGN_SCRIPT});
        support::ProcessOptions options;
        options.inherit_environment = true;
        return support::run_process(args, 60s, options);
    };
    // Expects exit status 0 and returns the standard output.
    auto const output = [&](std::vector<std::string> args) {
        auto const result = run(args);
        EXPECT_EQ(result.exit_status, 0) << args[0];
        return result.out;
    };
    auto const key = (dir.path() / "release.pem").string();
    auto public_key = output({"new-key", key});
    ASSERT_FALSE(public_key.empty());
    public_key.pop_back();  // the newline
    auto const package = dir.path() / "korvello.deb";
    // The package holds a line break, a NUL and a percent sign, all of which must be hashed and
    // signed as raw bytes.
    fixtures::write_file(package, {'d', 'e', 'b', '\n', 0, '%'});
    std::string const url = "https://u.example/korvello_9.deb";
    // The notes hold a colon, a percent sign, quotes, a line that looks like a member, a non-ASCII
    // character and a trailing line break, all to survive signing unchanged.
    std::string const notes = "Line one: 100% \"quoted\".\nversion 0\nLine three ✓\n";
    auto const doc =
        json::parse(output({"manifest", key, package.string(), NEXT, url, notes, "7"}));

    fixtures::FakeHttp http;
    http.bodies[MANIFEST_URL] = doc.dump();
    http.bodies[url] = content(package);
    Updater updater{http, UpdateSource{MANIFEST_URL, "u.example", public_key}};
    // The script's manifest must be believed and offered with the notes exactly as given.
    EXPECT_EQ(updater.check_update(), offer(NEXT, notes, url));
    fixtures::FakeDesktop desktop;
    desktop.downloads = dir.path() / "Downloads";
    EXPECT_EQ(updater.install_update(desktop, url).at("ok"), true);

    // Days from now to the stated expiry: just under 7, since time passes between signing and this
    // line.
    auto const days = (doc.at("expires").get<std::int64_t>() - in_days(0)) / 86400.0;
    EXPECT_GT(days, 6.9);
    EXPECT_LE(days, 7.0);
    auto sig = output({"sign", key, package.string()});  // the package's alone, as it always was
    ASSERT_FALSE(sig.empty());
    sig.pop_back();
    // The package signature in the manifest equals the script's separate sign output.
    EXPECT_EQ(sig, doc.at("sig"));
    // A version holding a line break makes the script exit with status 2.
    EXPECT_EQ(run({"manifest", key, package.string(), "1.0\n2", url}).exit_status, 2);
}

TEST_F(OverTheWire, StopRequestAbortsAStalledDownloadAndLeavesNoPart)
{
    auto const start = std::chrono::steady_clock::now();
    json reply;
    {
        // A thread requests a stop 300 ms in, while the stalled download is waiting with 60 s
        // limits.
        std::jthread const stop{[] {
            std::this_thread::sleep_for(300ms);
            support::request_stop();
        }};
        reply = install(s().https("/stall?size=2"), "x");
    }
    // The stop request is process-wide, so it is cleared before any later test runs.
    support::clear_stop_for_tests();
    // Under 2 s means the stop request, not a timeout, ended the download.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(reply, refused("The request was cancelled."));
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"Korvello Update.deb"}));
    EXPECT_EQ(content(target_), "old");
}

}  // namespace
}  // namespace korvello::app
