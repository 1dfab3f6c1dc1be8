// What a file says of who made it, where, when and with what: the facts behind a report's
// labels, with their values, as a cleaner finds them. A cleaner adds a fact with one call:
//     findings.add("core.xml", Group::People, "Author", value);
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvello::metadata {

enum class Group { Location, People, Device, Times, Other };
// "location", "people", "device", "times", "other": the group's name on the bridge.
char const* group_name(Group group);

struct Finding {
    std::string label;  // the report label it belongs to, with its place for a member's
    Group group = Group::Other;
    std::string name;   // what it is: "Author", "Latitude, longitude"; empty for a count
    std::string value;  // as found, made safe to show (see shown_value)
    bool operator==(Finding const&) const = default;
};

// A value as people may see it: at most MAX_VALUE_CHARS characters ("…" when cut), line
// breaks and tabs as spaces, other control and bidirectional characters as U+FFFD, as are
// bytes that are not UTF-8; surrounding spaces trimmed.
inline constexpr std::size_t MAX_VALUE_CHARS = 160;
std::string shown_value(std::string_view value);

// One file's findings as a cleaner gathers them. Values are listed up to MAX_PER_NAME for a
// name under a label; identifiers and whatever else a label carries are counted.
class Findings {
  public:
    static constexpr std::size_t MAX_PER_NAME = 5;

    // A fact with its value; an empty value, or one already listed, adds nothing.
    void add(std::string_view label, Group group, std::string_view name, std::string_view value);
    // An identifier that links copies (a document id, a UUID, an editing-session id): counted.
    void identifier(std::string_view label, std::size_t count = 1);
    // Things a label carries that say nothing of who, where or when: "and 31 other tags".
    void others(std::string_view label, std::size_t count, std::string_view what = "tags");
    // A member's findings, each label prefixed with its place ("word/media/image1.jpeg: ").
    void add_member(std::string_view place, std::vector<Finding> const& found);
    // Gives `label` to the findings filed under `provisional` (a finder's "EXIF" becomes the
    // report's "EXIF (10 tags)").
    void relabel(std::string_view provisional, std::string const& label);

    bool empty() const { return list_.empty() && counts_.empty(); }
    // The findings in the order found, each label's counts after its facts.
    std::vector<Finding> take();

  private:
    struct Counts {
        std::size_t identifiers = 0;
        std::map<std::string, std::size_t> others;  // by what they are
        std::size_t more = 0;                       // values past MAX_PER_NAME
    };
    std::vector<Finding> list_;
    std::map<std::pair<std::string, std::string>, std::size_t> per_name_;
    std::vector<std::pair<std::string, Counts>> counts_;  // by label, in order of first count
    Counts& counts(std::string_view label);
};

// PDF, XMP and EXIF times in one form: "2024-05-01 14:03:22 +02:00" (as much as was given).
// Anything that does not parse is returned as it is.
std::string shown_time(std::string_view value);

}  // namespace korvello::metadata
