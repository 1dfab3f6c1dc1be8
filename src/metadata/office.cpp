// Office Open XML: drops the docProps/ parts and every package-level reference to them.
#include "metadata/families.h"

#include "support/zip_rebuild.h"

#include <algorithm>

namespace korvello::metadata {
namespace {

constexpr char const* READ_ERROR = "Could not read this Office document.";
constexpr std::string_view CONTENT_TYPES = "[Content_Types].xml";
constexpr std::string_view PACKAGE_RELS = "_rels/.rels";
// The two parts edited in memory are a few kilobytes in real packages; one larger than
// this is hostile, and holding it whole would defeat the bound on memory.
constexpr std::uint64_t MAX_EDITED_PART = 64 << 20;

// Office treats "docProps\core.xml", as some Windows tools write it, as docProps/core.xml.
bool is_docprops(std::string_view name)
{
    return name.starts_with("docProps/") || name.starts_with("docProps\\");
}

bool is_edited(std::string_view name) { return name == CONTENT_TYPES || name == PACKAGE_RELS; }

// The part's own name; empty for a directory entry, which says nothing to the user.
std::string_view label_for(std::string_view name)
{
    return name.substr(name.find_last_of("/\\") + 1);
}

// Deletes every whole tag that mentions docProps/ between its angle brackets. One pass:
// a tag runs from "<" to the first ">" after it, and any "<" inside a tag that lacks
// docProps/ starts a shorter span that lacks it too.
Bytes without_docprops_refs(Bytes const& xml)
{
    constexpr std::string_view needle = "docProps/";
    std::string_view const text{reinterpret_cast<char const*>(xml.data()), xml.size()};
    Bytes out;
    out.reserve(xml.size());
    std::size_t kept = 0;  // everything before this is copied or deleted
    std::size_t pos = 0;
    while (true) {
        auto const open = text.find('<', pos);
        if (open == std::string_view::npos) {
            break;
        }
        auto const close = text.find('>', open + 1);
        if (close == std::string_view::npos) {
            break;
        }
        if (text.substr(open + 1, close - open - 1).find(needle) != std::string_view::npos) {
            out.insert(out.end(), xml.begin() + kept, xml.begin() + open);
            kept = close + 1;
        }
        pos = close + 1;
    }
    out.insert(out.end(), xml.begin() + kept, xml.end());
    return out;
}

}  // namespace

CleanReport strip_office(Input const& input, int fd)
{
    auto const names = [&] {
        auto const zip = open_zip(input);
        if (!zip) {
            throw ProcessingError(READ_ERROR);
        }
        return support::entry_names(*zip);  // central-directory order
    }();
    if (std::find(names.begin(), names.end(), CONTENT_TYPES) == names.end()) {
        throw UnsupportedFile("Not a recognized Office document.");
    }

    std::vector<std::string> removed;
    try {
        support::ZipRebuild rebuild{[&] { return open_zip(input); }, input_size(input)};
        for (std::size_t i = 0; i < rebuild.names().size(); ++i) {
            auto const& name = rebuild.names()[i];
            if (is_docprops(name)) {
                if (auto const label = label_for(name); !label.empty()) {
                    removed.emplace_back(label);
                }
            } else if (is_edited(name)) {
                rebuild.replace(i, without_docprops_refs(rebuild.read(i, MAX_EDITED_PART)));
            } else {
                rebuild.keep(i);
            }
        }
        rebuild.write(fd);
    } catch (support::ZipRebuild::Damaged const&) {
        // A bomb, a lying size or a bad checksum: a damaged document, not an unexpected fault.
        throw ProcessingError(READ_ERROR);
    } catch (std::system_error const& e) {
        throw OutputError(e.code().value());
    }
    if (removed.empty()) {
        removed.emplace_back("(no document properties found)");
    }
    return CleanReport{"office", std::move(removed)};
}

}  // namespace korvello::metadata
