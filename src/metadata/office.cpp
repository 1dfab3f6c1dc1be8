// Office Open XML: drops the docProps/ parts and every package-level reference to them, the
// parts that only say who worked on the document and where (people, printers, custom XML no
// control shows, the thumbnail), makes comment and revision authors neutral, cuts local
// paths out of links, and hands every picture and embedded package back to the engine.
#include "metadata/families.h"

#include "metadata/findings.h"
#include "metadata/package.h"
#include "metadata/xml.h"
#include "support/text.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace korvello::metadata {
namespace {

// Also passed to clean_package, and thrown by parse_xml for any part that must parse.
constexpr char const* READ_ERROR = "Could not read this Office document.";
constexpr char const* TOO_LARGE = "This Office document is too large to clean safely.";
// Its presence is what marks a ZIP as an Office package.
constexpr std::string_view CONTENT_TYPES = "[Content_Types].xml";
constexpr std::string_view PACKAGE_RELS = "_rels/.rels";

namespace ns {
constexpr char const* W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr char const* R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr char const* RELS = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr char const* TYPES = "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr char const* SML = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr char const* X15AC = "http://schemas.microsoft.com/office/spreadsheetml/2010/11/ac";
constexpr char const* XR = "http://schemas.microsoft.com/office/spreadsheetml/2014/revision";
constexpr char const* THREADED =
    "http://schemas.microsoft.com/office/spreadsheetml/2018/threadedcomments";
constexpr char const* P = "http://schemas.openxmlformats.org/presentationml/2006/main";
constexpr char const* P188 = "http://schemas.microsoft.com/office/powerpoint/2018/8/main";
constexpr char const* MC = "http://schemas.openxmlformats.org/markup-compatibility/2006";
constexpr char const* DS = "http://schemas.openxmlformats.org/officeDocument/2006/customXml";
}  // namespace ns

constexpr std::string_view THUMBNAIL_REL =
    "http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail";
// A modern comment's creation time is required; it becomes the ZIP epoch.
constexpr char const* FIXED_TIME = "1980-01-01T00:00:00.000";

// Office treats "docProps\core.xml", as some Windows tools write it, as docProps/core.xml.
bool is_docprops(std::string_view name)
{
    return name.starts_with("docProps/") || name.starts_with("docProps\\");
}

// The part's own name; empty for a directory entry, which says nothing to the user.
std::string_view label_for(std::string_view name)
{
    // With no separator, find_last_of gives npos and npos + 1 wraps to 0, so the whole name is
    // kept; "docProps/core.xml" gives "core.xml" and "docProps/" gives "".
    return name.substr(name.find_last_of("/\\") + 1);
}

// Media folders of the three applications, or an "embeddings/" folder right under the first
// folder: "word/embeddings/oleObject1.bin" is a member, "a/b/embeddings/x" is not.
bool is_member(std::string_view name)
{
    if (name.empty() || name.ends_with('/')) {
        return false;
    }
    for (std::string_view dir : {"word/media/", "xl/media/", "ppt/media/"}) {
        if (name.starts_with(dir)) {
            return true;
        }
    }
    auto const slash = name.find('/');
    return slash != std::string_view::npos && name.substr(slash).starts_with("/embeddings/");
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
    // A tag such as an Override naming "/docProps/core.xml" is cut from its "<" to its ">"; text
    // up to the tag is copied first.
    std::size_t kept = 0;  // everything before this is copied or deleted
    std::size_t pos = 0;
    while (true) {
        auto const open = text.find('<', pos);
        if (open == std::string_view::npos) {
            break;
        }
        auto const close = text.find('>', open + 1);
        if (close == std::string_view::npos) {
            // A "<" with no ">" after it ends the scan; the rest is copied as it is.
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

// ---- XML through libxml2

XmlDoc parse_xml(Bytes const& data)
{
    // For parts that must be XML; the overload below returns an empty document instead of
    // throwing, for parts that may be anything.
    auto doc = try_parse_xml(data, MAX_EDITED_PART);
    if (!doc) {
        throw ProcessingError(READ_ERROR);
    }
    return doc;
}
XmlDoc try_parse_xml(Bytes const& data) { return metadata::try_parse_xml(data, MAX_EDITED_PART); }

// ---- What the package says, gathered across its parts

// The labels authors' findings go under until their count names the label.
constexpr char const* COMMENTS = "comments";
constexpr char const* CHANGES = "tracked changes";

struct Found {
    std::set<std::string> comment_authors;
    std::set<std::string> change_authors;
    bool people = false;
    bool printer = false;
    bool custom_xml = false;
    bool template_path = false;
    bool saved_in = false;
    bool local_paths = false;
    bool rsids = false;
    bool document_ids = false;
    bool app_version = false;
    bool revision_log = false;
    std::vector<std::string> thumbnails;  // outside docProps/, which reports its own
    Findings findings;

    // Adds the labels, and gives the authors' findings theirs.
    void add_labels(std::vector<std::string>& removed)
    {
        // The author findings were filed under COMMENTS and CHANGES; relabel moves them to the
        // counted label just pushed.
        auto const authors = authors_label;
        if (!comment_authors.empty()) {
            removed.push_back(authors(COMMENTS, comment_authors.size()));
            findings.relabel(COMMENTS, removed.back());
        }
        if (!change_authors.empty()) {
            removed.push_back(authors(CHANGES, change_authors.size()));
            findings.relabel(CHANGES, removed.back());
        }
        // This order is the order the labels appear in the report.
        std::pair<bool, char const*> const flags[] = {
            {people, "people list"},
            {printer, "printer settings"},
            {template_path, "template path"},
            {saved_in, "saved-in folder"},
            {custom_xml, "custom XML"},
            {local_paths, "local file paths in links"},
            {rsids, "editing session ids"},
            {document_ids, "document ids"},
            {app_version, "application version"},
            {revision_log, "revision log"},
        };
        for (auto const& [set, label] : flags) {
            if (set) {
                removed.emplace_back(label);
            }
        }
        removed.insert(removed.end(), thumbnails.begin(), thumbnails.end());
    }
};

// Makes one part's elements say nothing of who wrote them or when. `lost_ids` are the
// relationship ids of this part that were removed; references to them go too. True when
// anything changed.
class PartCleaner {
  public:
    // Holds references into the Package, so a cleaner must not outlive it.
    PartCleaner(Authors& authors, Found& found, std::set<std::string> const& lost_ids)
        : authors_(authors), found_(found), lost_ids_(lost_ids)
    {
    }

    bool clean(xmlNode* root)
    {
        walk(root);
        return changed_;
    }

  private:
    void walk(xmlNode* node)
    {
        // A dropped element's children are not walked.
        if (drop_element(node)) {
            return;
        }
        clean_attributes(node);
        // children_of returns a list taken before the loop, so a child that removes itself does
        // not disturb the walk.
        for (auto* child : children_of(node)) {
            walk(child);
        }
    }

    // A name that is neutral already (a copy cleaned before) counts as no one.
    std::string const& neutral(std::string const& name, std::set<std::string>& seen)
    {
        // A name that maps to itself is left alone and adds no finding; which set was passed
        // decides whether it counts as a comment or a change author.
        auto const& out = authors_.neutral(name);
        if (out != name) {
            seen.insert(name);
            bool const comment = &seen == &found_.comment_authors;
            found_.findings.add(comment ? COMMENTS : CHANGES, Group::People,
                                comment ? "Comment author" : "Revision author", name);
            changed_ = true;
        }
        return out;
    }

    void set(xmlNode* node, xmlAttr* attr, std::string const& value, std::string const& was)
    {
        // Writing only on a difference keeps an already neutral copy reported as unchanged.
        if (value != was) {
            xmlSetNsProp(node, attr->ns, attr->name, x(value.c_str()));
            changed_ = true;
        }
    }

    // Returns true so walk stops at the removed node.
    bool drop(xmlNode* node, bool& flag)
    {
        flag = true;
        changed_ = true;
        remove_node(node);
        return true;
    }

    void find_saved_in(xmlNode* node)
    {
        // Recurses so an absPath inside an AlternateContent still gives its url.
        if (is(node, ns::X15AC, "absPath")) {
            found_.findings.add("saved-in folder", Group::Location, "Saved in",
                                attribute(node, "url"));
        }
        for (auto* child : children_of(node)) {
            find_saved_in(child);
        }
    }

    // Excel writes the saved-in folder as the only choice of an mc:AlternateContent.
    static bool only_holds_abs_path(xmlNode* node)
    {
        // False for an AlternateContent with no grandchildren, or with any grandchild that is not
        // an absPath.
        if (!is(node, ns::MC, "AlternateContent")) {
            return false;
        }
        bool found = false;
        for (auto* choice : children_of(node)) {
            for (auto* c : children_of(choice)) {
                if (!is(c, ns::X15AC, "absPath")) {
                    return false;
                }
                found = true;
            }
        }
        return found;
    }

    // Elements that exist only to name a session, a copy, a folder or a program.
    bool drop_element(xmlNode* node)
    {
        if (is(node, ns::W, "rsids")) {
            // The count is the number of child elements, one per rsid.
            found_.findings.identifier("editing session ids", children_of(node).size());
            return drop(node, found_.rsids);
        }
        // A docId in any namespace goes.
        if (node->ns && text(node->name) == "docId") {
            found_.findings.identifier("document ids");
            return drop(node, found_.document_ids);  // w:, w14: and w15:docId link copies
        }
        if (is(node, ns::XR, "revisionPtr")) {
            found_.findings.identifier("document ids");
            return drop(node, found_.document_ids);
        }
        if (is(node, ns::W, "attachedTemplate")) {
            return drop(node, found_.template_path);
        }
        if (is(node, ns::W, "printerSettings")) {
            return drop(node, found_.printer);
        }
        if (is(node, ns::SML, "fileVersion")) {
            return drop(node, found_.app_version);
        }
        if (is(node, ns::X15AC, "absPath") || only_holds_abs_path(node)) {
            find_saved_in(node);
            return drop(node, found_.saved_in);
        }
        // Names in a spreadsheet's comment author list are made neutral in place; "tc={" entries
        // stand for threaded comments and are kept.
        if (is(node, ns::SML, "author") && is(node->parent, ns::SML, "authors") &&
            !content_of(node).starts_with("tc={")) {  // a threaded comment's id, no name
            auto const name = content_of(node);
            if (auto const& out = neutral(name, found_.comment_authors); out != name) {
                xmlNodeSetContent(node, x(out.c_str()));
            }
        }
        return false;
    }

    void clean_attributes(xmlNode* node)
    {
        // Worked out once per element, for every attribute below.
        bool const comment = is(node, ns::W, "comment");
        bool const person = is(node, ns::THREADED, "person");
        bool const cm_author = is(node, ns::P, "cmAuthor");
        bool const modern_author = is(node, ns::P188, "author");
        for (auto* attr = node->properties; attr;) {
            // Taken before xmlRemoveProp frees the attribute.
            auto* const next = attr->next;
            std::string_view const local = text(attr->name);
            auto const value = [&] { return attribute_value(node, attr); };
            bool remove = false;
            // A w:author on a w:comment counts as a comment author; on any other element, such as
            // a revision mark, as a change author.
            if (attr->ns && text(attr->ns->href) == ns::W) {
                if (local == "author") {
                    auto const was = value();
                    set(node, attr,
                        neutral(was, comment ? found_.comment_authors : found_.change_authors),
                        was);
                } else if (local.starts_with("rsid")) {
                    // Every w:rsid* attribute goes and sets the rsids flag.
                    remove = found_.rsids = true;
                } else if (local == "initials" || local == "date") {
                    // Initials and dates both go, but only a date becomes a finding.
                    if (local == "date") {
                        found_.findings.add(comment ? COMMENTS : CHANGES, Group::Times,
                                            comment ? "Comment date" : "Revision date",
                                            shown_time(value()));
                    }
                    remove = true;
                }
            } else if (local == "dateUtc" && attr->ns) {
                remove = true;
            } else if (!attr->ns && (person || cm_author || modern_author)) {
                auto const was = value();
                if (local == "displayName" || local == "name") {
                    set(node, attr, neutral(was, found_.comment_authors), was);
                } else if (local == "initials" || local == "userId") {
                    if (local == "userId" && !was.empty()) {
                        found_.findings.add(COMMENTS, Group::People, "Account", was);
                    }
                    set(node, attr, "", was);
                } else if (local == "providerId") {
                    set(node, attr, "None", was);
                }
            } else if (!attr->ns && local == "dT" && is(node, ns::THREADED, "threadedComment")) {
                remove = true;
            } else if (!attr->ns && local == "dt" && is(node, ns::P, "cm")) {
                remove = true;
            } else if (!attr->ns && local == "created" && node->ns &&
                       text(node->ns->href) == ns::P188) {
                set(node, attr, FIXED_TIME, value());
            } else if (attr->ns && text(attr->ns->href) == ns::R && lost_ids_.count(value())) {
                remove = true;
            }
            if (remove) {
                xmlRemoveProp(attr);
                changed_ = true;
            }
            attr = next;
        }
    }

    Authors& authors_;
    Found& found_;
    std::set<std::string> const& lost_ids_;
    bool changed_ = false;
};

// ---- Package structure

// "word/_rels/document.xml.rels" describes "word/document.xml"; "_rels/.rels" the package.
bool is_rels(std::string_view name) { return name.ends_with(".rels"); }
// "word/_rels/document.xml.rels": at is 5, the name after "_rels/" is "document.xml.rels", cut to
// "document.xml", giving "word/document.xml". For "_rels/.rels" the result is "", the package.
// Callers pass only names that end in ".rels", which remove_suffix relies on.
std::string source_of(std::string_view rels)
{
    auto const at = rels.rfind("_rels/");
    if (at == std::string_view::npos) {
        return {};
    }
    auto name = rels.substr(at + 6);
    name.remove_suffix(5);  // ".rels"
    return std::string(rels.substr(0, at)) + std::string(name);
}
// The inverse of source_of: the part's folder, "_rels/", then the part's own name with ".rels".
std::string rels_of(std::string_view part)
{
    auto const folder = folder_of(part);
    return folder + "_rels/" + std::string(part.substr(folder.size())) + ".rels";
}

// Parts removed whole: who edited it, which printer, the editing logs.
bool is_dropped_by_name(std::string_view name, Found& found)
{
    // Each branch returns the assigned true, setting the flag and reporting the drop at once.
    if (name.find("/printerSettings/") != std::string_view::npos) {
        return found.printer = true;
    }
    if (name == "word/people.xml" || name == "word/_rels/people.xml.rels") {
        return found.people = true;
    }
    // Excel's shared-workbook log and PowerPoint's co-authoring log name every editor.
    if (name.starts_with("xl/revisions/") || name.starts_with("ppt/changesInfos/")) {
        return found.revision_log = true;
    }
    if (name == "ppt/revisionInfo.xml") {
        return found.rsids = true;  // the ids and times of PowerPoint's editing sessions
    }
    return false;
}

// Parts whose elements may name authors, sessions or folders; the rest are copied as they
// are unless a relationship they use goes.
bool needs_edit(std::string_view name)
{
    // All XML under word/ is edited; in the other two only the listed parts. Prefixes match parts
    // like "xl/comments1.xml".
    if (!name.ends_with(".xml")) {
        return false;
    }
    if (name.starts_with("word/")) {
        return true;
    }
    for (std::string_view prefix :
         {"xl/workbook.xml", "xl/comments", "xl/threadedComments/", "xl/persons/",
          "ppt/commentAuthors.xml", "ppt/comments/", "ppt/authors.xml"}) {
        if (name.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

// The storeItemIDs that content controls bind to, upper-cased: they are GUIDs, which Word
// writes in either case.
void collect_bindings(xmlNode* node, std::set<std::string>& ids)
{
    // Walks siblings in the loop and recurses only into elements' children.
    for (; node; node = node->next) {
        if (is(node, ns::W, "dataBinding")) {
            for (auto* a = node->properties; a; a = a->next) {
                if (is(a, ns::W, "storeItemID")) {
                    XmlString const v{xmlNodeListGetString(node->doc, a->children, 1)};
                    ids.insert(support::ascii_upper(text(v.get())));
                }
            }
        }
        if (node->type == XML_ELEMENT_NODE) {
            collect_bindings(node->children, ids);
        }
    }
}

// ---- The package as a whole

class Package {
  public:
    Package(support::ZipRebuild& rebuild, Input const& input)
        : rebuild_(rebuild), entries_(rebuild), input_(input)
    {
    }

    // The order matters: drops by name fill dropped_; parse_parts gathers the bindings that
    // drop_unbound_custom_xml needs; only then is dropped_ complete, so the relationship parts of
    // dropped parts can go; clean_relationships records lost ids that clean_parts removes; and the
    // labels come last, once every flag is set.
    std::vector<std::string> clean()
    {
        auto const& names = rebuild_.names();
        std::vector<std::string> removed;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (is_docprops(names[i])) {
                drop(i);
                if (auto const label = label_for(names[i]); !label.empty()) {
                    removed.emplace_back(label);
                    // What a part says never stops its removal.
                    best_effort([&] { find_properties(i, removed.back()); });
                }
            } else if (is_dropped_by_name(names[i], found_)) {
                // Only the people part itself is read for findings, before it is dropped.
                if (names[i] == "word/people.xml") {
                    best_effort([&] { find_people(i); });
                }
                drop(i);
            }
        }
        read_package_parts();
        parse_parts();
        drop_unbound_custom_xml();
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (is_rels(names[i]) && !entries_.dropped(i) && dropped_.count(source_of(names[i]))) {
                drop(i);  // the relationships of a part that goes
            }
        }
        clean_relationships();
        clean_parts();
        clean_content_types();
        found_.add_labels(removed);
        entries_.clean_members(
            input_, [](std::string const& name) { return is_member(name); }, removed,
            found_.findings);
        entries_.write_out();
        return removed;
    }

    Findings take_findings() { return std::move(found_.findings); }

  private:
    struct Part {
        std::size_t entry;
        XmlDoc doc;
    };

    // Remembered by name too, since relationship targets and content types are matched by name.
    void drop(std::size_t i)
    {
        entries_.drop(i);
        dropped_.insert(rebuild_.names()[i]);
    }
    std::optional<std::size_t> find(std::string const& name) const { return entries_.find(name); }

    // What a document properties part says: the package's core and extended properties and
    // the custom ones. A part that is no XML says nothing.
    void find_properties(std::size_t i, std::string const& label)
    {
        // The label is the part's file name, so ".xml" tells which parts are parsed.
        if (!label.ends_with(".xml")) {
            return;
        }
        auto const doc = try_parse_xml(rebuild_.read(i, MAX_EDITED_PART));
        auto* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
        if (!root) {
            return;
        }
        // clang-format off
        struct Known { std::string_view local; Group group; char const* name; bool time; };
        static constexpr Known KNOWN[] = {
            {"creator",        Group::People, "Author",         false},
            {"lastModifiedBy", Group::People, "Last edited by", false},
            {"Company",        Group::People, "Company",        false},
            {"Manager",        Group::People, "Manager",        false},
            {"Application",    Group::Device, "Software",       false},
            {"AppVersion",     Group::Device, "Software version", false},
            {"created",        Group::Times,  "Created",        true},
            {"modified",       Group::Times,  "Modified",       true},
            {"lastPrinted",    Group::Times,  "Printed",        true},
            {"HyperlinkBase",  Group::Location, "Link base",    false},
            {"Template",       Group::Other,  "Template",       false},
            {"title",          Group::Other,  "Title",          false},
            {"subject",        Group::Other,  "Subject",        false},
            {"description",    Group::Other,  "Description",    false},
            {"keywords",       Group::Other,  "Keywords",       false},
            {"category",       Group::Other,  "Category",       false},
            {"revision",       Group::Other,  "Revision",       false},
        };
        // clang-format on
        std::size_t others = 0;
        for (auto* child : children_of(root)) {
            if (child->type != XML_ELEMENT_NODE) {
                continue;
            }
            auto const local = text(child->name);
            auto const value = content_of(child);
            // Each custom property is a finding under its own name.
            if (local == "property") {  // custom.xml: a name and a typed value
                found_.findings.add(label, Group::Other, attribute(child, "name"), value);
                continue;
            }
            if (local == "TotalTime") {
                found_.findings.add(label, Group::Times, "Editing time", value + " minutes");
                continue;
            }
            if (local == "identifier") {
                found_.findings.identifier(label);
                continue;
            }
            auto const known = std::find_if(std::begin(KNOWN), std::end(KNOWN),
                                            [&](auto const& k) { return k.local == local; });
            if (known == std::end(KNOWN)) {
                // Unknown elements with text are not listed; only their count is reported.
                others += !value.empty();
                continue;
            }
            found_.findings.add(label, known->group, known->name,
                                known->time ? shown_time(value) : value);
        }
        found_.findings.others(label, others, "properties");
    }

    // Word's people part: each person who commented or edited, and their account.
    void find_people(std::size_t i)
    {
        // A part that does not parse gives no root and so no findings.
        auto const doc = try_parse_xml(rebuild_.read(i, MAX_EDITED_PART));
        auto* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
        for (auto* person : root ? children_of(root) : std::vector<xmlNode*>{}) {
            for (auto* attr = person->properties; attr; attr = attr->next) {
                if (text(attr->name) == "author") {
                    XmlString const v{xmlNodeListGetString(person->doc, attr->children, 1)};
                    found_.findings.add("people list", Group::People, "Person", text(v.get()));
                }
            }
            for (auto* info : children_of(person)) {
                for (auto* attr = info->properties; attr; attr = attr->next) {
                    if (text(attr->name) == "userId") {
                        XmlString const v{xmlNodeListGetString(info->doc, attr->children, 1)};
                        found_.findings.add("people list", Group::People, "Account", text(v.get()));
                    }
                }
            }
        }
    }

    // The two package parts keep the byte edit that drops their docProps/ references; the
    // package thumbnail may live elsewhere, and goes too.
    void read_package_parts()
    {
        // Both parts get the byte edit whether or not they are XML.
        for (auto const name : {CONTENT_TYPES, PACKAGE_RELS}) {
            if (auto const i = find(std::string(name))) {
                entries_.replace(*i, without_docprops_refs(rebuild_.read(*i, MAX_EDITED_PART)));
            }
        }
        // Past the byte edit, a package part that is no XML is left as that edit made it.
        if (auto const i = find(std::string(PACKAGE_RELS))) {
            // Read from the edited content, not the archive.
            auto const doc = try_parse_xml(*entries_.content(*i));
            for (auto* rel :
                 doc ? children_of(xmlDocGetRootElement(doc.get())) : std::vector<xmlNode*>{}) {
                // Only a thumbnail inside the package goes; its target is resolved from the
                // package root. One already dropped, such as docProps/thumbnail, is not labelled
                // twice.
                if (attribute(rel, "Type") == THUMBNAIL_REL &&
                    attribute(rel, "TargetMode") != "External") {
                    auto const part = resolve("", attribute(rel, "Target"));
                    if (auto const t = find(part); t && !entries_.dropped(*t)) {
                        drop(*t);
                        found_.thumbnails.emplace_back(label_for(part));
                    }
                }
            }
        }
    }

    void parse_parts()
    {
        auto const& names = rebuild_.names();
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (!entries_.dropped(i) && needs_edit(names[i])) {
                parse(i);
            }
        }
    }
    Part& parse(std::size_t i)
    {
        // parts_ is keyed by entry index, so clean_parts walks parts in archive order and authors
        // are numbered in that order.
        auto& part = parts_[i];  // ordered by entry: authors are numbered in archive order
        part.entry = i;
        // An edited part that is not XML fails the whole clean with READ_ERROR.
        part.doc = parse_xml(rebuild_.read(i, MAX_EDITED_PART));
        // Only Word parts hold the content controls whose bindings keep custom XML.
        if (rebuild_.names()[i].starts_with("word/")) {
            collect_bindings(xmlDocGetRootElement(part.doc.get()), bindings_);
        }
        return part;
    }

    // A custom XML item stays when a content control shows its data, with its properties
    // and their relationships; every other item goes, and what else lives under customXml/.
    void drop_unbound_custom_xml()
    {
        auto const& names = rebuild_.names();
        std::set<std::string> keep;
        for (std::size_t i = 0; i < names.size(); ++i) {
            auto const& name = names[i];
            // Only the items themselves are checked; their property and relationship parts are
            // kept or dropped with them.
            if (!name.starts_with("customXml/") || is_rels(name) ||
                name.find("itemProps") != std::string::npos) {
                continue;
            }
            auto const rels = find(rels_of(name));
            // With no bindings nothing is kept, so every entry under customXml/ goes.
            if (!rels || bindings_.empty()) {
                continue;
            }
            auto const doc = parse_xml(rebuild_.read(*rels, MAX_EDITED_PART));
            for (auto* rel : children_of(xmlDocGetRootElement(doc.get()))) {
                auto const props_name = resolve(folder_of(name), attribute(rel, "Target"));
                auto const props = find(props_name);
                if (!props) {
                    continue;
                }
                auto const props_doc = parse_xml(rebuild_.read(*props, MAX_EDITED_PART));
                auto* root = xmlDocGetRootElement(props_doc.get());
                XmlString const id{xmlGetNsProp(root, x("itemID"), x(ns::DS))};
                if (is(root, ns::DS, "datastoreItem") &&
                    bindings_.count(support::ascii_upper(text(id.get())))) {
                    // Keeps the item, its relationships, its properties part and that part's
                    // relationships.
                    keep.insert({name, names[*rels], props_name, rels_of(props_name)});
                }
            }
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Everything else under customXml/, including the property parts of unbound items,
            // goes.
            if (names[i].starts_with("customXml/") && !keep.count(names[i]) &&
                !entries_.dropped(i)) {
                drop(i);
                found_.custom_xml = true;
            }
        }
    }

    // Relationships to parts that went go with them, as does the attached template; links
    // to the author's disk keep only the file's name.
    void clean_relationships()
    {
        auto const& names = rebuild_.names();
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (!is_rels(names[i]) || entries_.dropped(i)) {
                continue;
            }
            bool const package = names[i] == PACKAGE_RELS;
            // The package relationships come from the byte-edited content and may fail to parse;
            // any other relationship part must be XML.
            auto const doc = package ? try_parse_xml(*entries_.content(i))
                                     : parse_xml(rebuild_.read(i, MAX_EDITED_PART));
            if (!doc) {
                continue;
            }
            auto const source = source_of(names[i]);
            auto const base = folder_of(source);
            bool changed = false;
            for (auto* rel : children_of(xmlDocGetRootElement(doc.get()))) {
                if (!is(rel, ns::RELS, "Relationship")) {
                    continue;
                }
                auto const target = attribute(rel, "Target");
                bool const external = attribute(rel, "TargetMode") == "External";
                bool lost = false;
                // The attached template's relationship goes whether its target is internal or
                // external.
                if (attribute(rel, "Type").ends_with("/attachedTemplate")) {
                    found_.findings.add("template path", Group::Location, "Template", target);
                    lost = found_.template_path = true;
                } else if (!external) {
                    // An internal relationship is lost when its target part was dropped.
                    lost = dropped_.count(resolve(base, target)) != 0;
                } else if (is_local_path(target)) {
                    found_.findings.add("local file paths in links", Group::Location, "Linked file",
                                        target);
                    // A link to the author's disk is kept, but only with the file's name.
                    xmlSetProp(rel, x("Target"), x(file_name_of(target).c_str()));
                    changed = found_.local_paths = true;
                }
                if (lost) {
                    // Keyed by source part; for the package relationships the source is "".
                    lost_ids_[source].insert(attribute(rel, "Id"));
                    remove_node(rel);
                    changed = true;
                }
            }
            if (changed) {
                entries_.replace(i, serialize(doc.get()));
            }
            if (!lost_ids_[source].empty()) {
                // A source part not yet parsed is parsed now, so the references to its lost ids
                // can be removed in clean_parts.
                if (auto const s = find(source); s && !entries_.dropped(*s) && !parts_.count(*s)) {
                    parse(*s);  // a worksheet whose printer settings went, say
                }
            }
        }
    }

    void clean_parts()
    {
        // The lost ids of any part that lost no relationship.
        std::set<std::string> const none;
        for (auto& [i, part] : parts_) {
            auto const lost = lost_ids_.find(rebuild_.names()[i]);
            PartCleaner cleaner{authors_, found_, lost == lost_ids_.end() ? none : lost->second};
            if (cleaner.clean(xmlDocGetRootElement(part.doc.get()))) {
                entries_.replace(i, serialize(part.doc.get()));
            }
            // Each document is freed once written back, so parsed parts do not all stay in memory.
            part.doc.reset();
        }
    }

    // The content types of parts that went, beyond the docProps/ ones the byte edit took.
    void clean_content_types()
    {
        auto const i = find(std::string(CONTENT_TYPES));
        // When nothing or only docProps/ parts went, the byte edit already removed their content
        // types.
        if (!i || std::all_of(dropped_.begin(), dropped_.end(), is_docprops)) {
            return;
        }
        auto const doc = parse_xml(*entries_.content(*i));
        bool changed = false;
        for (auto* type : children_of(xmlDocGetRootElement(doc.get()))) {
            // PartName is resolved from the package root to match the names in dropped_.
            if (is(type, ns::TYPES, "Override") &&
                dropped_.count(resolve("", attribute(type, "PartName")))) {
                remove_node(type);
                changed = true;
            }
        }
        if (changed) {
            entries_.replace(*i, serialize(doc.get()));
        }
    }

    support::ZipRebuild& rebuild_;
    Entries entries_;
    Input const& input_;
    std::set<std::string> dropped_;
    std::map<std::size_t, Part> parts_;
    std::set<std::string> bindings_;
    std::map<std::string, std::set<std::string>> lost_ids_;  // by source part
    Authors authors_;
    Found found_;
};

}  // namespace

CleanReport strip_office(Input const& input, int fd)
{
    // Filled inside the package callback, once the package has been cleaned.
    Findings findings;
    return clean_package(
        input, fd, {"office", READ_ERROR, TOO_LARGE, "(no document properties found)"},
        [](std::vector<std::string> const& names) {
            // A ZIP without the content types part is not Office, and no cleaner takes it as such.
            if (std::find(names.begin(), names.end(), CONTENT_TYPES) == names.end()) {
                throw UnsupportedFile("Not a recognized Office document.");
            }
        },
        [&](support::ZipRebuild& rebuild) {
            Package package{rebuild, input};
            auto removed = package.clean();
            findings = package.take_findings();
            return removed;
        },
        findings);
}

}  // namespace korvello::metadata
