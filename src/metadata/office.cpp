// Office Open XML: drops the docProps/ parts and every package-level reference to them, the
// parts that only say who worked on the document and where (people, printers, custom XML no
// control shows, the thumbnail), makes comment and revision authors neutral, cuts local
// paths out of links, and hands every picture and embedded package back to the engine.
#include "metadata/families.h"

#include "metadata/members.h"
#include "metadata/xml.h"
#include "metadata/zip_members.h"
#include "support/stop.h"
#include "support/zip_rebuild.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <variant>

namespace korvello::metadata {
namespace {

constexpr char const* READ_ERROR = "Could not read this Office document.";
constexpr char const* TOO_LARGE = "This Office document is too large to clean safely.";
constexpr std::string_view CONTENT_TYPES = "[Content_Types].xml";
constexpr std::string_view PACKAGE_RELS = "_rels/.rels";
// The parts edited in memory are a few megabytes in real packages; one larger than this
// is hostile, and holding it whole would defeat the bound on memory.
constexpr std::uint64_t MAX_EDITED_PART = 64 << 20;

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
    return name.substr(name.find_last_of("/\\") + 1);
}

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

// ---- XML through libxml2

using XmlDoc = xml::Doc;
using XmlString = xml::String;
using xml::remove_node;
using xml::text;
using xml::x;

// No network, no DTD loaded or kept, no entity expanded: OOXML parts may not carry a DTD,
// so one that does is refused outright rather than half-trusted.
XmlDoc try_parse_xml(Bytes const& data);
XmlDoc parse_xml(Bytes const& data)
{
    auto doc = try_parse_xml(data);
    if (!doc) {
        throw ProcessingError(READ_ERROR);
    }
    return doc;
}

// Empty for a part that is not well-formed XML, or is too large to edit.
XmlDoc try_parse_xml(Bytes const& data)
{
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
    if (data.size() > MAX_EDITED_PART) {
        return {};
    }
    XmlDoc doc{xmlReadMemory(reinterpret_cast<char const*>(data.data()),
                             static_cast<int>(data.size()), nullptr, nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)};
    if (!doc || doc->intSubset || doc->extSubset || !xmlDocGetRootElement(doc.get())) {
        return {};
    }
    return doc;
}

Bytes serialize(xmlDoc* doc)
{
    xmlChar* out = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc, &out, &size, "UTF-8");
    if (!out) {
        throw std::bad_alloc();
    }
    XmlString const owner{out};
    return Bytes(out, out + size);
}

bool is(xmlNode const* node, char const* uri, std::string_view local)
{
    return node->type == XML_ELEMENT_NODE && node->ns && text(node->ns->href) == uri &&
           text(node->name) == local;
}
bool is(xmlAttr const* attr, char const* uri, std::string_view local)
{
    return attr->ns && text(attr->ns->href) == uri && text(attr->name) == local;
}

std::string attribute(xmlNode* node, char const* name)
{
    XmlString const value{xmlGetProp(node, x(name))};
    return std::string{text(value.get())};
}

std::string content_of(xmlNode* node)
{
    XmlString const value{xmlNodeGetContent(node)};
    return std::string{text(value.get())};
}

std::vector<xmlNode*> children_of(xmlNode* node)
{
    std::vector<xmlNode*> out;
    for (auto* c = node->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) {
            out.push_back(c);
        }
    }
    return out;
}

// ---- What the package says, gathered across its parts

// Every person named as an author, in order of first appearance across the package.
class Authors {
  public:
    std::string const& neutral(std::string const& name)
    {
        auto const [it, added] = names_.try_emplace(name);
        if (added) {
            it->second = "Author " + std::to_string(names_.size());
        }
        return it->second;
    }

  private:
    std::map<std::string, std::string> names_;
};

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

    void add_labels(std::vector<std::string>& removed) const
    {
        auto const authors = [](char const* what, std::size_t n) {
            return std::string(what) + " (" + std::to_string(n) +
                   (n == 1 ? " author)" : " authors)");
        };
        if (!comment_authors.empty()) {
            removed.push_back(authors("comments", comment_authors.size()));
        }
        if (!change_authors.empty()) {
            removed.push_back(authors("tracked changes", change_authors.size()));
        }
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
        if (drop_element(node)) {
            return;
        }
        clean_attributes(node);
        for (auto* child : children_of(node)) {
            walk(child);
        }
    }

    // A name that is neutral already (a copy cleaned before) counts as no one.
    std::string const& neutral(std::string const& name, std::set<std::string>& seen)
    {
        auto const& out = authors_.neutral(name);
        if (out != name) {
            seen.insert(name);
            changed_ = true;
        }
        return out;
    }

    void set(xmlNode* node, xmlAttr* attr, std::string const& value, std::string const& was)
    {
        if (value != was) {
            xmlSetNsProp(node, attr->ns, attr->name, x(value.c_str()));
            changed_ = true;
        }
    }

    bool drop(xmlNode* node, bool& flag)
    {
        flag = true;
        changed_ = true;
        remove_node(node);
        return true;
    }

    // Excel writes the saved-in folder as the only choice of an mc:AlternateContent.
    static bool only_holds_abs_path(xmlNode* node)
    {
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
            return drop(node, found_.rsids);
        }
        if (node->ns && text(node->name) == "docId") {
            return drop(node, found_.document_ids);  // w:, w14: and w15:docId link copies
        }
        if (is(node, ns::XR, "revisionPtr")) {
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
            return drop(node, found_.saved_in);
        }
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
        bool const comment = is(node, ns::W, "comment");
        bool const person = is(node, ns::THREADED, "person");
        bool const cm_author = is(node, ns::P, "cmAuthor");
        bool const modern_author = is(node, ns::P188, "author");
        for (auto* attr = node->properties; attr;) {
            auto* const next = attr->next;
            std::string_view const local = text(attr->name);
            auto const value = [&] {
                XmlString const v{xmlNodeListGetString(node->doc, attr->children, 1)};
                return std::string{text(v.get())};
            };
            bool remove = false;
            if (attr->ns && text(attr->ns->href) == ns::W) {
                if (local == "author") {
                    auto const was = value();
                    set(node, attr,
                        neutral(was, comment ? found_.comment_authors : found_.change_authors),
                        was);
                } else if (local.starts_with("rsid")) {
                    remove = found_.rsids = true;
                } else if (local == "initials" || local == "date") {
                    remove = true;
                }
            } else if (local == "dateUtc" && attr->ns) {
                remove = true;
            } else if (!attr->ns && (person || cm_author || modern_author)) {
                auto const was = value();
                if (local == "displayName" || local == "name") {
                    set(node, attr, neutral(was, found_.comment_authors), was);
                } else if (local == "initials" || local == "userId") {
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

// The part a relationship target names, from the folder of its source part.
std::string resolve(std::string_view base, std::string_view target)
{
    std::string const path = target.starts_with('/') ? std::string(target.substr(1))
                                                     : std::string(base) + std::string(target);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto const end = std::min(path.find('/', start), path.size());
        auto const piece = path.substr(start, end - start);
        if (piece == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!piece.empty() && piece != ".") {
            parts.push_back(piece);
        }
        start = end + 1;
    }
    std::string out;
    for (auto const& p : parts) {
        out += (out.empty() ? "" : "/") + p;
    }
    return out;
}

// "word/_rels/document.xml.rels" describes "word/document.xml"; "_rels/.rels" the package.
bool is_rels(std::string_view name) { return name.ends_with(".rels"); }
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
std::string folder_of(std::string_view part)
{
    auto const slash = part.rfind('/');
    return slash == std::string_view::npos ? std::string{} : std::string(part.substr(0, slash + 1));
}
std::string rels_of(std::string_view part)
{
    auto const folder = folder_of(part);
    return folder + "_rels/" + std::string(part.substr(folder.size())) + ".rels";
}

// A link target on the author's own machine or network share: file: URLs, absolute paths.
bool is_local_path(std::string_view target)
{
    auto const lower = [&](std::size_t n) {
        std::string s(target.substr(0, n));
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        return s;
    };
    bool const drive = target.size() >= 3 && std::isalpha(static_cast<unsigned char>(target[0])) &&
                       target[1] == ':' && (target[2] == '\\' || target[2] == '/');
    return lower(5) == "file:" || target.starts_with('/') || target.starts_with('\\') || drive;
}
std::string file_name_of(std::string_view path)
{
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) {
        path.remove_suffix(1);
    }
    return std::string(path.substr(path.find_last_of("/\\:") + 1));
}

// Parts removed whole: who edited it, which printer, the editing logs.
bool is_dropped_by_name(std::string_view name, Found& found)
{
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

// Custom XML item ids are GUIDs, which Word writes in either case.
std::string upper_case(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// The storeItemIDs that content controls bind to, upper-cased.
void collect_bindings(xmlNode* node, std::set<std::string>& ids)
{
    for (; node; node = node->next) {
        if (is(node, ns::W, "dataBinding")) {
            for (auto* a = node->properties; a; a = a->next) {
                if (is(a, ns::W, "storeItemID")) {
                    XmlString const v{xmlNodeListGetString(node->doc, a->children, 1)};
                    std::string id{text(v.get())};
                    ids.insert(upper_case(std::move(id)));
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
    Package(support::ZipRebuild& rebuild, Input const& input) : rebuild_(rebuild), input_(input)
    {
        auto const& names = rebuild.names();
        actions_.resize(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            index_.emplace(names[i], i);
        }
    }

    std::vector<std::string> clean()
    {
        auto const& names = rebuild_.names();
        std::vector<std::string> removed;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (is_docprops(names[i])) {
                drop(i);
                if (auto const label = label_for(names[i]); !label.empty()) {
                    removed.emplace_back(label);
                }
            } else if (is_dropped_by_name(names[i], found_)) {
                drop(i);
            }
        }
        read_package_parts();
        parse_parts();
        drop_unbound_custom_xml();
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (is_rels(names[i]) && !actions_[i].drop && dropped_.count(source_of(names[i]))) {
                drop(i);  // the relationships of a part that goes
            }
        }
        clean_relationships();
        clean_parts();
        clean_content_types();
        found_.add_labels(removed);
        clean_members_into(removed);
        for (std::size_t i = 0; i < names.size(); ++i) {
            auto& a = actions_[i];
            if (a.drop) {
                continue;
            }
            if (a.content) {
                rebuild_.replace(i, std::move(*a.content), a.stored);
            } else {
                rebuild_.keep(i);
            }
        }
        return removed;
    }

  private:
    struct Action {
        bool drop = false;
        std::optional<Bytes> content;  // none: kept as it is
        bool stored = false;
    };
    struct Part {
        std::size_t entry;
        XmlDoc doc;
    };

    void drop(std::size_t i)
    {
        actions_[i].drop = true;
        dropped_.insert(rebuild_.names()[i]);
    }
    std::optional<std::size_t> find(std::string const& name) const
    {
        auto const it = index_.find(name);
        return it == index_.end() ? std::nullopt : std::optional{it->second};
    }

    // The two package parts keep the byte edit that drops their docProps/ references; the
    // package thumbnail may live elsewhere, and goes too.
    void read_package_parts()
    {
        for (auto const name : {CONTENT_TYPES, PACKAGE_RELS}) {
            if (auto const i = find(std::string(name))) {
                actions_[*i].content = without_docprops_refs(rebuild_.read(*i, MAX_EDITED_PART));
            }
        }
        // Past the byte edit, a package part that is no XML is left as that edit made it.
        if (auto const i = find(std::string(PACKAGE_RELS))) {
            auto const doc = try_parse_xml(*actions_[*i].content);
            for (auto* rel :
                 doc ? children_of(xmlDocGetRootElement(doc.get())) : std::vector<xmlNode*>{}) {
                if (attribute(rel, "Type") == THUMBNAIL_REL &&
                    attribute(rel, "TargetMode") != "External") {
                    auto const part = resolve("", attribute(rel, "Target"));
                    if (auto const t = find(part); t && !actions_[*t].drop) {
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
            if (!actions_[i].drop && needs_edit(names[i])) {
                parse(i);
            }
        }
    }
    Part& parse(std::size_t i)
    {
        auto& part = parts_[i];  // ordered by entry: authors are numbered in archive order
        part.entry = i;
        part.doc = parse_xml(rebuild_.read(i, MAX_EDITED_PART));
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
            if (!name.starts_with("customXml/") || is_rels(name) ||
                name.find("itemProps") != std::string::npos) {
                continue;
            }
            auto const rels = find(rels_of(name));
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
                    bindings_.count(upper_case(std::string{text(id.get())}))) {
                    keep.insert({name, names[*rels], props_name, rels_of(props_name)});
                }
            }
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i].starts_with("customXml/") && !keep.count(names[i]) && !actions_[i].drop) {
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
            if (!is_rels(names[i]) || actions_[i].drop) {
                continue;
            }
            bool const package = names[i] == PACKAGE_RELS;
            auto const doc = package ? try_parse_xml(*actions_[i].content)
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
                if (attribute(rel, "Type").ends_with("/attachedTemplate")) {
                    lost = found_.template_path = true;
                } else if (!external) {
                    lost = dropped_.count(resolve(base, target)) != 0;
                } else if (is_local_path(target)) {
                    xmlSetProp(rel, x("Target"), x(file_name_of(target).c_str()));
                    changed = found_.local_paths = true;
                }
                if (lost) {
                    lost_ids_[source].insert(attribute(rel, "Id"));
                    remove_node(rel);
                    changed = true;
                }
            }
            if (changed) {
                actions_[i].content = serialize(doc.get());
            }
            if (!lost_ids_[source].empty()) {
                if (auto const s = find(source); s && !actions_[*s].drop && !parts_.count(*s)) {
                    parse(*s);  // a worksheet whose printer settings went, say
                }
            }
        }
    }

    void clean_parts()
    {
        std::set<std::string> const none;
        for (auto& [i, part] : parts_) {
            auto const lost = lost_ids_.find(rebuild_.names()[i]);
            PartCleaner cleaner{authors_, found_, lost == lost_ids_.end() ? none : lost->second};
            if (cleaner.clean(xmlDocGetRootElement(part.doc.get()))) {
                actions_[i].content = serialize(part.doc.get());
            }
            part.doc.reset();
        }
    }

    // The content types of parts that went, beyond the docProps/ ones the byte edit took.
    void clean_content_types()
    {
        auto const i = find(std::string(CONTENT_TYPES));
        if (!i || std::all_of(dropped_.begin(), dropped_.end(), is_docprops)) {
            return;
        }
        auto const doc = parse_xml(*actions_[*i].content);
        bool changed = false;
        for (auto* type : children_of(xmlDocGetRootElement(doc.get()))) {
            if (is(type, ns::TYPES, "Override") &&
                dropped_.count(resolve("", attribute(type, "PartName")))) {
                remove_node(type);
                changed = true;
            }
        }
        if (changed) {
            actions_[*i].content = serialize(doc.get());
        }
    }

    void clean_members_into(std::vector<std::string>& removed)
    {
        auto const& names = rebuild_.names();
        std::vector<std::pair<std::size_t, std::string>> members;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (!actions_[i].drop && is_member(names[i])) {
                members.emplace_back(i, names[i]);
            }
        }
        auto results = clean_zip_members(input_, members, "a document");
        for (std::size_t m = 0; m < members.size(); ++m) {
            auto const& [i, name] = members[m];
            auto& result = results[m];
            if (result.error) {
                std::rethrow_exception(result.error);
            }
            if (!result.clean) {
                removed.push_back(name + ": kept as is");
                continue;
            }
            append_member_labels(removed, name, result.clean->report);
            actions_[i].content = std::move(result.clean->data);
            actions_[i].stored = store_clean_member(name);
        }
    }

    support::ZipRebuild& rebuild_;
    Input const& input_;
    std::vector<Action> actions_;
    std::map<std::string, std::size_t> index_;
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
    // Members of members share one budget with their siblings.
    auto context = MemberContext::current();
    if (!context.spent) {
        context.spent = std::make_shared<std::atomic<std::uint64_t>>(0);
    }
    MemberScope const scope{context};

    std::vector<std::string> removed;
    try {
        // Opened once: the rebuild reads its directory from this archive, and opens more
        // readers only for the threads that copy its entries.
        auto zip = open_zip(input);
        if (!zip) {
            throw ProcessingError(READ_ERROR);
        }
        auto const names = support::entry_names(*zip);  // central-directory order
        if (std::find(names.begin(), names.end(), CONTENT_TYPES) == names.end()) {
            throw UnsupportedFile("Not a recognized Office document.");
        }

        support::ZipRebuild rebuild{[&] { return zip ? std::move(zip) : open_zip(input); },
                                    input_size(input)};
        removed = Package{rebuild, input}.clean();
        rebuild.write(fd);
    } catch (support::ZipTooLarge const&) {
        throw ProcessingError(TOO_LARGE);
    } catch (support::ZipRebuild::Damaged const&) {
        // A bomb, a lying size or a bad checksum: a damaged document, not an unexpected fault.
        throw ProcessingError(READ_ERROR);
    } catch (OutputError const&) {
        throw;
    } catch (std::system_error const& e) {
        throw OutputError(e.code().value());
    }
    // Members kept as they are were not cleaned, but nothing was removed from them either.
    if (!removed.empty() && std::all_of(removed.begin(), removed.end(), [](auto const& label) {
            return label.ends_with(": kept as is");
        })) {
        removed.insert(removed.begin(), "(no document properties found)");
        return CleanReport{"office", std::move(removed), true};
    }
    return report_of("office", std::move(removed), "(no document properties found)");
}

}  // namespace korvello::metadata
