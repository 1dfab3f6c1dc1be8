/*
 * Tests the translation layer. They check that `fill` places arguments into patterns, that `shown`
 * turns the engine's English texts into several languages with their plural forms, and that
 * `page_language` hands the page only translated entries. A pseudo catalogue proves that every
 * text the engine writes is in the template. The korvello-clean binary, run in a bare environment,
 * must speak the user's language while its JSON stays English. Each language-dependent test holds
 * an `InLanguage` for its whole body, so catalogues and locale are set before the first lookup.
 */
#include "app/l10n.h"

#include "fixtures/formats.h"
#include "fixtures/images.h"
#include "fixtures/office.h"
#include "fixtures/scoped.h"
#include "fixtures/strip.h"
#include "metadata/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace korvello::app {
namespace {

// The build's catalogues in `language` for this test, and the C locale after it.
class InLanguage {
  public:
    // `language_` is built before the body runs, so LANGUAGE already holds `language` when
    // `start_translations` loads the catalogues.
    explicit InLanguage(char const* language) : language_{"LANGUAGE", language}
    {
        start_translations(KORVELLO_LOCALE_DIR);
        std::setlocale(LC_ALL, "en_US.UTF-8");
    }
    // Every holder puts the C locale back, so the next test starts from C whatever language this
    // one used.
    ~InLanguage() { std::setlocale(LC_ALL, "C"); }
    // Copying is refused because a copy would restore the locale and the environment a second time
    // when it was destroyed.
    InLanguage(InLanguage const&) = delete;
    InLanguage& operator=(InLanguage const&) = delete;

  private:
    fixtures::ScopedEnv language_;
};

struct FillCase {
    std::string label, pattern;
    std::vector<std::string> args;
    std::string expected;
};
// Each case is a pattern, its arguments and the exact string `fill` must return.
class Fill : public testing::TestWithParam<FillCase> {};

TEST_P(Fill, PutsTheArgumentsWhereThePatternSays)
{
    auto const& c = GetParam();
    EXPECT_EQ(fill(c.pattern, c.args), c.expected);
}

// Cases: "%2$s، %1$s" with {"one","two"} takes the second argument first and gives "two، one". An
// argument that runs out gives an empty string. Text put in is not scanned again, so "%s %d"
// survives. A trailing lone "%" is kept.
INSTANTIATE_TEST_SUITE_P(
    Patterns, Fill,
    testing::Values(FillCase{"InOrder", "%s -> %s: %d", {"a", "b", "3"}, "a -> b: 3"},
                    FillCase{"Reordered", "%2$s، %1$s", {"one", "two"}, "two، one"},
                    FillCase{"Percent", "%d%% of %s", {"5", "x"}, "5% of x"},
                    FillCase{"MissingArgumentIsEmpty", "%s and %s", {"a"}, "a and "},
                    FillCase{"ArgumentsAreNotPatterns", "%s!", {"%s %d"}, "%s %d!"},
                    FillCase{"LoneSignStays", "100%", {}, "100%"}),
    [](auto const& test) { return test.param.label; });

struct ShownCase {
    std::string label, language, english, expected;
};
class Shown : public testing::TestWithParam<ShownCase> {};

TEST_P(Shown, TranslatesTheEnginesTextsWhereTheyAreShown)
{
    auto const& c = GetParam();
    // The holder must outlive the `shown` call below, since the lookup reads the catalogue it
    // loaded.
    InLanguage in{c.language.c_str()};
    EXPECT_EQ(shown(c.english), c.expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Texts, Shown, testing::Values(
    ShownCase{"Label", "de", "GPS location", "GPS-Standort"},
    ShownCase{"CountOfOne", "de", "EXIF (1 tags)", "EXIF (1 Eintrag)"},
    ShownCase{"CountOfMany", "de", "EXIF (12 tags)", "EXIF (12 Einträge)"},
    ShownCase{"PolishFew", "pl", "comments (3 authors)", "komentarze (3 autorów)"},
    ShownCase{"RussianFew", "ru", "EXIF (22 tags)", "EXIF (22 тега)"},
    ShownCase{"ArabicTwo", "ar", "EXIF (2 tags)", "EXIF (2 وسمان)"},
    ShownCase{"MemberLabel", "de", "word/media/a.png: GPS location", "word/media/a.png: GPS-Standort"},
    ShownCase{"ReasonInsideAReason", "de",
              "Could not clean word/media/b.png inside this file: Could not read this image file.",
              "word/media/b.png in dieser Datei konnte nicht bereinigt werden: Diese Bilddatei "
              "konnte nicht gelesen werden."},
    ShownCase{"AttachmentKeptAsIs", "fr", "attachment notes.txt: kept as is",
              "pièce jointe notes.txt : conservé tel quel"},
    ShownCase{"FindingName", "ja", "Latitude, longitude", "緯度、経度"},
    ShownCase{"FindingCount", "pl", "and 3 other tags", "i 3 inne znaczniki"},
    ShownCase{"ReadBackNamesWhatWasLeft", "de", "The copy still held GPS location; it was not saved.",
              "Die Kopie enthielt noch GPS-Standort; sie wurde nicht gespeichert."},
    ShownCase{"PagesKept", "ru", "3 pages kept", "сохранены 3 страницы"},
    ShownCase{"UnknownTextStays", "de", "text:Software", "text:Software"},
    ShownCase{"EnglishStaysAsTheEngineWroteIt", "en", "EXIF (1 tags)", "EXIF (1 tags)"},
    ShownCase{"NoCatalogueNoChange", "en", "Could not clean a.png inside this file: x",
              "Could not clean a.png inside this file: x"}),
    [](auto const& test) { return test.param.label; });
// clang-format on

TEST(PageLanguage, HandsOverTheLanguageItsDirectionAndOnlyTranslatedEntries)
{
    // Each entry is a singular, or a singular followed by its plural; the middle one has no
    // translation in any catalogue.
    auto const messages = nlohmann::json::parse(R"([["Choose files…"], ["Not in any catalogue"],
        ["%d file cleaned", "%d files cleaned"]])");
    {
        InLanguage in{"ar"};
        auto const page = page_language(messages);
        EXPECT_EQ(page.lang, "ar");
        EXPECT_EQ(page.dir, "rtl");
        auto const& c = page.catalogue;
        EXPECT_EQ(c.at("messages").at("Choose files…"), "اختر الملفات…");
        EXPECT_FALSE(c.at("messages").contains("Not in any catalogue"));
        // Plural entries carry a `forms` list and an `index` table that maps a count to a position
        // in that list.
        auto const& plural = c.at("plurals").at("%d file cleaned");
        auto const form = [&](int n) {
            // For example, form(5) reads index[5] to get a form number, then returns forms at that
            // number.
            return plural.at("forms").at(plural.at("index").at(n).get<int>()).get<std::string>();
        };
        EXPECT_EQ(form(2), "نُظِّف %d ملفان");
        EXPECT_EQ(form(5), "نُظِّفت %d ملفات");
        EXPECT_EQ(form(111), form(11));  // the rule's period of 100
        EXPECT_THAT(c.at("templates"),
                    testing::Contains(nlohmann::json{"Could not clean %s inside this file: %s"}));
    }
    {
        InLanguage in{"pt_BR"};
        // The underscore locale name is handed to the page in hyphenated form.
        EXPECT_EQ(page_language(messages).lang, "pt-BR");
        EXPECT_EQ(page_language(messages).dir, "ltr");
    }
    InLanguage in{"en"};
    auto const english = page_language(messages);
    EXPECT_EQ(english.lang, "en");
    // In English nothing is translated, so the page gets an empty catalogue, not empty sections.
    EXPECT_EQ(english.catalogue, nlohmann::json::object());
}

// What the engine writes that is a name rather than words: a part or file name (with its
// folder: "Object 1/meta.xml"), a PNG
// text key, a video tag's own key in its own case. These are shown as they are.
bool is_a_name(std::string const& label)
{
    // Matches a file name with an extension, optionally after a "prefix: ". It also matches a
    // "text:" key, or one of a few bare tag keys, in any letter case.
    static std::regex const name{
        R"(^((.+: )?[\w .()/-]+\.\w+|text:\w.*|make|model|encoder|title|artist|author|comment)$)",
        std::regex::icase};
    // Lowercase "comment" alone counts as words and must be translated, while "Comment" or
    // "COMMENT" pass as a tag's own key.
    return std::regex_match(label, name) && label != "comment";
}

// Every label and reason the engine gives for a dirty file of every format, and for the
// same files cut short, is one the template has: the pseudo catalogue marks it.
TEST(ShownTexts, EveryTextTheEngineWritesIsInTheTemplate)
{
    std::set<std::string> texts;
    for (auto const& format : metadata::file_formats()) {
        for (auto const ext : metadata::split_words(format.exts)) {
            auto const dirty = fixtures::dirty_file(format, ext);
            if (dirty.empty()) {
                continue;
            }
            auto const name = "f." + std::string{ext};
            // The whole file, half of it and its first 24 bytes, to collect the reasons given for
            // cut-short files as well as the labels.
            for (auto const size : {dirty.size(), dirty.size() / 2, std::size_t{24}}) {
                // `std::min` keeps the view inside the data when the fixture is shorter than 24
                // bytes.
                metadata::ByteView const bytes{dirty.data(), std::min(size, dirty.size())};
                try {
                    for (auto const& label : fixtures::strip_metadata(name, bytes).report.removed) {
                        texts.insert(label);
                    }
                } catch (std::runtime_error const& e) {
                    // A failed strip contributes its message, which is a text the engine shows.
                    texts.insert(e.what());
                }
            }
        }
    }
    try {
        // Empty bytes under a .txt name, to collect the unsupported-type sentence.
        fixtures::strip_metadata("notes.txt", metadata::ByteView{});
    } catch (std::runtime_error const& e) {
        texts.insert(e.what());
    }
    // Guards against a run that gathered almost nothing and would pass without checking anything.
    ASSERT_GT(texts.size(), 20u);
    InLanguage in{"en@pseudo"};
    for (auto const& text : texts) {
        if (!is_a_name(text)) {
            // The pseudo catalogue marks each text it knows with "⟦"; a text without the mark is
            // missing from the template.
            EXPECT_THAT(shown(text), testing::HasSubstr("⟦")) << text;
        }
    }
}

struct Run {
    int status = -1;
    std::string out, err;
};

// korvello-clean with `args` in the environment `env` alone.
Run clean_command(std::vector<std::string> args, std::vector<std::string> env)
{
    auto const dir = fixtures::temp_dir();
    auto const out = dir.path() / "out";
    auto const err = dir.path() / "err";
    // `args` is taken by value so the binary can be put first and `data()` can give the non-const
    // pointers that `execve` needs.
    args.insert(args.begin(), KORVELLO_CLEAN_BINARY);
    pid_t const pid = ::fork();
    // The child sends stdout and stderr to files, then execs with `env` as its whole environment;
    // 127 means the exec itself failed.
    if (pid == 0) {
        ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        std::vector<char*> argv, envp;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ostringstream o, e;
    o << std::ifstream{out}.rdbuf();
    e << std::ifstream{err}.rdbuf();
    // A run ended by a signal reports -1, not an exit code.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, o.str(), e.str()};
}

TEST(CommandLine, SpeaksTheUsersLanguageButItsJsonStaysEnglish)
{
    auto const dir = fixtures::temp_dir();
    auto const notes = (dir.path() / "notes.txt").string();
    fixtures::write_file(notes, fixtures::bytes("plain text"));
    // Only LANG and PATH are set, so nothing from the test's own environment changes the language.
    std::vector<std::string> const german{"LANG=de_DE.UTF-8", "PATH=/usr/bin:/bin"};

    auto const refused = clean_command({notes}, german);
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err,
                testing::StartsWith("notes.txt: Nicht unterstützter Dateityp. Unterstützt: "));

    auto const usage = clean_command({"--bogus"}, german);
    // A bad option exits with 2, not the 1 of a refused file, and prints the usage text in German.
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err,
              "korvello-clean: unbekannte Option --bogus\n"
              "Aufruf: korvello-clean [--json] [-v] [--show] [-j N] [--] DATEI|ORDNER...\n"
              "»korvello-clean --help« gibt weitere Informationen.\n");
    EXPECT_THAT(clean_command({"--help"}, german).out,
                testing::HasSubstr("  --json     ein JSON-Objekt mit einem Eintrag je Datei"));

    // What a file held: the group, the name and the label in German, the value as found.
    auto const report = (dir.path() / "report.docx").string();
    fixtures::write_file(report, fixtures::marked_docx());
    auto const shown_found = clean_command({"--show", report}, german);
    EXPECT_EQ(shown_found.status, 0) << shown_found.err;
    // The group and the label come out in German, while the marker value is printed exactly as the
    // file held it.
    EXPECT_THAT(shown_found.out,
                testing::HasSubstr(std::string("  Personen: Autor des Kommentars: ") +
                                   fixtures::OFFICE_MARKER +
                                   " Commenter (Kommentare (2 Autoren))"));

    auto const json = clean_command({"--json", notes}, german);
    EXPECT_EQ(json.status, 1);
    auto const record = nlohmann::json::parse(json.out).at("results").at(0);
    // `rfind(prefix, 0) == 0` is a starts-with check: the JSON error keeps the English sentence
    // under a German LANG.
    EXPECT_EQ(record.at("error").get<std::string>().rfind("Unsupported file type. Supported: ", 0),
              0u)
        << record;

    // Without a catalogue for the language, the English as it stands.
    auto const english = clean_command({notes}, {"LANG=C", "PATH=/usr/bin:/bin"});
    EXPECT_THAT(english.err, testing::StartsWith("notes.txt: Unsupported file type. Supported: "));
}

}  // namespace
}  // namespace korvello::app
