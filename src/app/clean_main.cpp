// korvello-clean [--json] [-v] [--show] [-j N] FILE|FOLDER...: cleans each file as a picked
// file is cleaned, copy beside it, on every core; a folder stands for the files under it the
// engine would clean, walked without following links. --show only prints what each holds.
#include "app/api.h"
#include "app/l10n.h"
#include "app/startup.h"
#include "metadata/video.h"
#include "support/stop.h"
#include "support/text.h"

#include <signal.h>

#include <charconv>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
// x265 3.5 keeps about a kilobyte from every encoder it opens past its close, and libnuma the
// CPU map x265 asks it for; no caller can free either. LeakSanitizer reads this list in
// sanitizer builds.
extern "C" char const* __lsan_default_suppressions()
{
    return "leak:libx265.so\nleak:libnuma.so\n";
}
#endif

namespace {

using namespace korvello::app;

// The command line has no dialog, no file manager and no network.
struct NoDesktop : Desktop {
    std::vector<std::filesystem::path> pick_files() override { return {}; }
    std::filesystem::path downloads_dir() override { return xdg_download_dir(); }
    void reveal(std::filesystem::path const&) override {}
    void open(std::filesystem::path const&) override {}
    std::vector<std::filesystem::path> take_dropped() override { return {}; }
};
struct NoHttp : HttpClient {
    std::string get(std::string const&, std::chrono::seconds) override
    {
        throw HttpError("offline");
    }
    void download(std::string const&, std::chrono::seconds, std::chrono::seconds,
                  std::function<void()> const&,
                  std::function<void(std::string_view)> const&) override
    {
        throw HttpError("offline");
    }
};

volatile std::sig_atomic_t interrupted = 0;

// Ends the process by the signal that interrupted it, as the shell expects.
void die_by_interrupt() noexcept
{
    ::signal(interrupted, SIG_DFL);
    ::raise(interrupted);
}

// Ctrl-C or a polite kill: the work in progress stops (its copy and its tools go with it)
// and the process then ends by the same signal. Work that cannot look at the request (one
// long library call) gets a moment and is then ended with the process: the kernel closes
// the unnamed copies, which vanish, and the tools die with their parent. A second signal
// ends it at once.
void stop_on_signals()
{
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    action.sa_handler = [](int) { die_by_interrupt(); };
    ::sigaction(SIGALRM, &action, nullptr);
    action.sa_handler = [](int signal) {
        if (interrupted != 0) {
            die_by_interrupt();
        }
        interrupted = signal;
        korvello::support::request_stop();
        korvello::support::end_process_within(std::chrono::milliseconds{1500});
    };
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

std::string usage()
{
    return tr("usage: korvello-clean [--json] [-v] [--show] [-j N] [--] FILE|FOLDER...") + '\n';
}

int usage_error(std::string const& why)
{
    std::cerr << "korvello-clean: " << why << '\n'
              << usage() << tr("Try 'korvello-clean --help' for more information.") << '\n';
    return 2;
}

int help()
{
    // TRANSLATORS: keep the options as they are and the lines within 80 columns.
    std::cout << usage()
              << tr("Saves a copy of each FILE without its hidden metadata, beside the original;\n"
                    "a FOLDER stands for the files under it that Korvello cleans.\n"
                    "\n"
                    "  --json     print one JSON object with a record for each file\n"
                    "  -v         print what each file held under its line: who, where, when\n"
                    "             and with what, with their values\n"
                    "  --show     print what each file holds and write nothing\n"
                    "  -j N       clean N files at once (default: one per core)\n"
                    "  --help     print this help and exit\n"
                    "  --version  print the version and exit\n"
                    "\n"
                    "Exit status: 0 if every file was cleaned, 1 if one was not, 2 for a command\n"
                    "line that was not understood.\n");
    return 0;
}

// `text` safe to print as one line: control characters (C0, DEL, C1), bidirectional
// controls and line separators escaped as \n, \x1b, \u202e; a byte that is not UTF-8 as
// \xff; a backslash doubled, so the escapes cannot be forged.
std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    char hex[16];
    while (!text.empty()) {
        auto const [cp, len] = korvello::support::decode_utf8(text);
        if (len == 0) {
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[0]));
            out += hex;
            text.remove_prefix(1);
            continue;
        }
        if (cp == '\\') {
            out += "\\\\";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(cp));
            out += hex;
        } else if ((cp >= 0x80 && cp <= 0x9F) || korvello::support::is_bidi_control(cp) ||
                   cp == 0x2028 || cp == 0x2029) {
            std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(cp));
            out += hex;
        } else {
            out.append(text.substr(0, len));
        }
        text.remove_prefix(len);
    }
    return out;
}

// A file's line in the user's language; the engine's reasons and labels are translated
// here, where they are shown.
std::string line_for(CleanResult const& r)
{
    if (!r.error.empty()) {
        // TRANSLATORS: a file's name, then why it was not cleaned.
        return fill(tr("%s: %s"), {r.name, shown(r.error)});
    }
    bool const inspected = r.out.empty();  // --show writes nothing
    if (r.already_clean) {
        // TRANSLATORS: a file's name (for --show, which writes no copy).
        return inspected ? fill(tr("%s (already clean)"), {r.name})
                         // TRANSLATORS: a file's name, then its copy's.
                         : fill(tr("%s -> %s (already clean)"), {r.name, r.out});
    }
    std::string removed;
    for (std::size_t i = 0; i < r.removed.size(); ++i) {
        // TRANSLATORS: between the labels of what was removed from one file.
        removed += (i ? tr(", ") : "") + shown(r.removed[i]);
    }
    // TRANSLATORS: a file's name, its copy's, then what was removed.
    return inspected ? fill(tr("%s: %s"), {r.name, removed})
                     : fill(tr("%s -> %s: %s"), {r.name, r.out, removed});
}

// A group's name on the command line, in the user's language.
std::string group_title(korvello::metadata::Group group)
{
    using korvello::metadata::Group;
    switch (group) {
    case Group::Location:
        // TRANSLATORS: the groups of what a file held, as `korvello-clean -v` lists them.
        return tr("location");
    case Group::People:
        return tr("people");
    case Group::Device:
        return tr("device");
    case Group::Times:
        return tr("times");
    case Group::Other:
        break;
    }
    return tr("other");
}

// The findings under a file's line, one a line: "  location: Latitude, longitude:
// 51.50135, -0.14189 (GPS location)".
void print_found(CleanResult const& r)
{
    for (auto const& f : r.found) {
        // The engine's words in the user's language; a value stays as found, a count
        // ("and 31 other tags") is words too.
        std::string line = "  " + group_title(f.group) + ": ";
        line += f.name.empty() ? shown(f.value) : shown(f.name) + ": " + f.value;
        std::cout << printable(line + " (" + shown(f.label) + ")") << '\n';
    }
}

// A row for scripts: the page's record, and the copy's path byte for byte in hex, as the
// name in `out` may not be UTF-8 (it then holds U+FFFD in place of each bad byte).
nlohmann::json record_for(CleanResult const& r)
{
    auto record = to_json(r);
    if (r.error.empty() && !r.out.empty()) {
        static constexpr char DIGITS[] = "0123456789abcdef";
        std::string hex;
        for (unsigned char const c : r.out) {
            hex += DIGITS[c >> 4];
            hex += DIGITS[c & 0xF];
        }
        record["out_bytes"] = hex;
    }
    return record;
}

}  // namespace

int main(int argc, char** argv)
{
    keep_freed_memory_for_reuse();
    start_translations(locale_dir(running_program()));
    bool json_out = false;
    bool verbose = false;
    auto work = Work::Clean;
    bool options_done = false;
    unsigned workers = 0;  // one per core
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (!options_done && (arg == "--help" || arg == "-h")) {
            return help();
        } else if (!options_done && arg == "--version") {
            std::cout << "korvello-clean " << VERSION << '\n';
            return 0;
        } else if (!options_done && arg == "--json") {
            json_out = true;
        } else if (!options_done && (arg == "-v" || arg == "--verbose")) {
            verbose = true;
        } else if (!options_done && arg == "--show") {
            work = Work::Inspect;
        } else if (!options_done && arg.starts_with("-j")) {
            std::string_view count = arg.size() > 2 ? std::string_view{arg}.substr(2)
                                     : i + 1 < argc ? std::string_view{argv[++i]}
                                                    : std::string_view{};
            auto const [end, error] =
                std::from_chars(count.data(), count.data() + count.size(), workers);
            if (count.empty() || error != std::errc{} || end != count.data() + count.size() ||
                workers == 0 || workers > 256) {
                return usage_error(tr("-j takes a number of files from 1 to 256"));
            }
        } else if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            return usage_error(fill(tr("unknown option %s"), {printable(arg)}));
        } else {
            args.push_back(arg);
        }
    }
    if (args.empty()) {
        return usage_error(tr("no file given"));
    }
    if (json_out) {
        // Scripts match the records' texts: the system's reasons in them stay English too.
        std::setlocale(LC_MESSAGES, "C");
    }
    put_first_on_path(_res("bin"));  // the window's tools are this command's tools
    korvello::metadata::remove_stale_scratch();
    stop_on_signals();
    NoDesktop desktop;
    NoHttp http;
    // One per core is the process's shared pool, where Office documents clean their members.
    std::optional<korvello::support::WorkerPool> own_pool;
    auto& pool = workers == 0 ? korvello::support::WorkerPool::shared() : own_pool.emplace(workers);
    Api api{desktop, http, UpdateSource{}, pool};
    nlohmann::json results = nlohmann::json::array();
    bool all_clean = true;
    auto const report = [&](CleanResult const& r) {
        if (r.name.empty()) {
            return;  // stopped before it was done
        }
        all_clean = all_clean && r.error.empty();
        if (json_out) {
            results.push_back(record_for(r));
        } else {
            // Each line as its file is done; a failure is an error line.
            (r.error.empty() ? std::cout : std::cerr) << printable(line_for(r)) << std::endl;
            if (r.error.empty() && (verbose || work == Work::Inspect)) {
                print_found(r);
                std::cout.flush();
            }
        }
    };
    // Files in a row are cleaned together; each folder is walked on its own, in turn, and
    // ends with what it skipped.
    std::vector<std::filesystem::path> files;
    auto const clean_files = [&] {
        api.clean_paths(
            files, [&](std::size_t, CleanResult r) { report(r); }, {}, {}, work);
        files.clear();
    };
    for (auto const& arg : args) {
        if (interrupted != 0) {
            break;
        }
        std::error_code ec;
        if (!std::filesystem::is_directory(arg, ec)) {
            files.emplace_back(arg);
            continue;
        }
        clean_files();
        auto const skipped = api.clean_folder(arg, std::nullopt, report, {}, {}, work);
        if (skipped.any()) {
            std::cerr << describe(skipped) << std::endl;
        }
    }
    clean_files();
    if (json_out) {
        // A name need not be UTF-8: U+FFFD stands in for each bad byte (out_bytes has them).
        std::cout << nlohmann::json{{"results", results}}.dump(
                         -1, ' ', false, nlohmann::json::error_handler_t::replace)
                  << '\n';
    }
    if (interrupted != 0) {
        std::cout.flush();
        die_by_interrupt();
    }
    return all_clean ? 0 : 1;
}
