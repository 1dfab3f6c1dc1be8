// What the cleaners of ZIP packages (Office, OpenDocument, EPUB) share: the bounds on
// what they edit in memory, their members handed back to the engine on the shared pool,
// and the frame that opens the package, rebuilds it and words its failures.
#pragma once

#include "metadata/findings.h"
#include "metadata/members.h"
#include "metadata/metadata.h"
#include "metadata/xml.h"
#include "metadata/zip_members.h"
#include "support/zip_rebuild.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvello::metadata {

// The parts edited in memory are a few megabytes in real packages; one larger than this
// is hostile, and holding it whole would defeat the bound on memory.
inline constexpr std::uint64_t MAX_EDITED_PART = 64 << 20;

// The entry a link inside the package names: `target` from the folder `base` ("word/",
// empty for the top), or from the top when it begins with "/"; ".." climbs no higher.
std::string resolve(std::string_view base, std::string_view target);
// "word/" for "word/document.xml", empty for a name at the top.
std::string folder_of(std::string_view part);

// Cleans the entries `members` (index and name) of the package through the engine, on the
// shared pool with the calling thread taking its share, under the document's deadline.
// Appends each member's labels to `removed` ("name: kept as is" for a type no cleaner
// takes) and their findings to `findings`, and returns the clean contents in the order of
// `members`, none for those kept (and none while inspecting). A member's failure is the
// document's.
std::vector<std::optional<Bytes>>
clean_package_members(Input const& input,
                      std::vector<std::pair<std::size_t, std::string>> const& members,
                      std::vector<std::string>& removed, Findings& findings);

// The report of a container whose labels are `removed`: one whose only labels are members
// kept as they are is clean already, and lists `nothing` first.
CleanReport container_report(std::string type, std::vector<std::string> removed,
                             std::string_view nothing, std::vector<Finding> found = {});

// What becomes of each entry of a package being rebuilt: dropped, replaced, or copied as
// it stands (the default).
class Entries {
  public:
    explicit Entries(support::ZipRebuild& rebuild);

    support::ZipRebuild& rebuild() const noexcept { return rebuild_; }
    std::vector<std::string> const& names() const noexcept { return rebuild_.names(); }
    std::optional<std::size_t> find(std::string_view name) const;
    // The entry read whole (within MAX_EDITED_PART) and parsed; ProcessingError(`unreadable`)
    // when it is no XML.
    XmlDoc parse(std::size_t i, char const* unreadable) const;

    void drop(std::size_t i) { actions_.at(i).drop = true; }
    bool dropped(std::size_t i) const { return actions_.at(i).drop; }
    void replace(std::size_t i, Bytes content, bool stored = false);
    bool replaced(std::size_t i) const { return actions_.at(i).content.has_value(); }
    std::optional<Bytes>& content(std::size_t i) { return actions_.at(i).content; }

    // Cleans every entry that is neither dropped nor replaced and that `is_member` takes
    // through the engine (clean_package_members), putting in the clean ones.
    void clean_members(Input const& input, std::function<bool(std::string const&)> const& is_member,
                       std::vector<std::string>& removed, Findings& findings);

    // Lays the new package out: `first`, when the package has it, first and stored (an
    // OpenDocument or EPUB `mimetype`, whose content shows at a fixed offset), then the rest
    // in their order. Nothing while inspecting.
    void write_out(std::string_view first = {});

  private:
    struct Action {
        bool drop = false;
        std::optional<Bytes> content;  // none: kept as it is
        bool stored = false;
    };
    support::ZipRebuild& rebuild_;
    std::vector<Action> actions_;
    std::map<std::string, std::size_t> index_;
};

// The sentences of one package family.
struct PackageWords {
    std::string type;        // the report's: "office"
    char const* unreadable;  // a package that is damaged or no ZIP at all
    char const* too_large;   // past the rebuild's bounds
    char const* nothing;     // the placeholder of a copy that was clean already
};

// Opens the input as a ZIP, lets `check` refuse it from its entry names (in
// central-directory order), has `clean` lay out the new package and return its labels,
// and writes it into `fd` (nothing while inspecting), reporting as container_report does
// with what `clean` put in `findings`. Members of members share one budget with their
// siblings.
CleanReport
clean_package(Input const& input, int fd, PackageWords const& words,
              std::function<void(std::vector<std::string> const&)> const& check,
              std::function<std::vector<std::string>(support::ZipRebuild&)> const& clean,
              Findings& findings);

}  // namespace korvello::metadata
