// OpenDocument, as LibreOffice writes it: a ZIP package (odt, ods, odp, odg, odf and the
// templates) or one flat XML file (fodt, fods, fodp, fodg). The document properties
// (meta.xml, or office:meta), the thumbnail, the user interface settings and the
// signatures go; the printer and mail-merge source go from the settings; comment and
// change authors become "Author 1", "Author 2"…, their dates go (a change's required date
// becomes the ZIP epoch); editing-session ids go; links to the author's disk keep only the
// file's name; pictures and embedded files are cleaned by the engine.
#include "metadata/families.h"

#include "metadata/codec/bytes.h"
#include "metadata/package.h"
#include "metadata/registry.h"
#include "metadata/xml.h"
#include "support/base64.h"

#include <algorithm>
#include <set>

namespace korvello::metadata {
namespace {

constexpr char const* READ_ERROR = "Could not read this OpenDocument file.";
constexpr char const* TOO_LARGE = "This OpenDocument file is too large to clean safely.";
constexpr char const* PROTECTED =
    "This OpenDocument file is password-protected, so it cannot be cleaned.";
constexpr char const* NOTHING = "(no document properties found)";
constexpr std::string_view MANIFEST = "META-INF/manifest.xml";
// A flat document holds its pictures inline, so it is read whole; a real one is a few
// megabytes, and this is as much as one edited part of a package may unpack to.
constexpr std::uint64_t MAX_FLAT = MAX_EDITED_PART;
// A required date, that of a tracked change: the ZIP epoch, as every entry's time is.
constexpr char const* FIXED_TIME = "1980-01-01T00:00:00";

namespace ns {
constexpr char const* OFFICE = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
constexpr char const* META = "urn:oasis:names:tc:opendocument:xmlns:meta:1.0";
constexpr char const* CONFIG = "urn:oasis:names:tc:opendocument:xmlns:config:1.0";
constexpr char const* MANIFEST = "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0";
constexpr char const* DRAW = "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0";
constexpr char const* DC = "http://purl.org/dc/elements/1.1/";
constexpr char const* XLINK = "http://www.w3.org/1999/xlink";
constexpr char const* OFFICEOOO = "http://openoffice.org/2009/office";
constexpr char const* LOEXT =
    "urn:org:documentfoundation:names:experimental:office:xmlns:loext:1.0";
}  // namespace ns

struct Found {
    std::set<std::string> comment_authors;
    std::set<std::string> change_authors;
    bool properties = false;  // office:meta of a flat document
    bool printer = false;
    bool data_source = false;
    bool rsids = false;
    bool local_paths = false;
    bool signatures = false;
    bool ui_settings = false;
    std::vector<std::string> thumbnails;

    void add_labels(std::vector<std::string>& removed, Findings& findings) const
    {
        if (properties) {
            removed.emplace_back("document properties");
        }
        removed.insert(removed.end(), thumbnails.begin(), thumbnails.end());
        if (!comment_authors.empty()) {
            removed.push_back(authors_label("comments", comment_authors.size()));
            for (auto const& name : comment_authors) {
                findings.add(removed.back(), Group::People, "Comment author", name);
            }
        }
        if (!change_authors.empty()) {
            removed.push_back(authors_label("tracked changes", change_authors.size()));
            for (auto const& name : change_authors) {
                findings.add(removed.back(), Group::People, "Revision author", name);
            }
        }
        std::pair<bool, char const*> const flags[] = {
            {printer, "printer settings"},      {data_source, "mail merge data source"},
            {rsids, "editing session ids"},     {local_paths, "local file paths in links"},
            {signatures, "digital signatures"}, {ui_settings, "user interface settings"},
        };
        for (auto const& [set, label] : flags) {
            if (set) {
                removed.emplace_back(label);
            }
        }
    }
};

// What the document properties (office:meta) say, under `label`: who wrote and printed it,
// when, with what; the rest counted.
void find_properties(xmlNode* meta, std::string const& label, Findings& findings)
{
    // clang-format off
    struct Known { char const* ns; std::string_view local; Group group; char const* name; bool time; };
    static constexpr Known KNOWN[] = {
        {ns::META, "initial-creator", Group::People, "Author",         false},
        {ns::DC,   "creator",         Group::People, "Last edited by", false},
        {ns::META, "printed-by",      Group::People, "Person",         false},
        {ns::META, "generator",       Group::Device, "Software",       false},
        {ns::META, "creation-date",   Group::Times,  "Created",        true},
        {ns::DC,   "date",            Group::Times,  "Modified",       true},
        {ns::META, "print-date",      Group::Times,  "Printed",        true},
        {ns::META, "editing-duration", Group::Times, "Editing time",   false},
        {ns::DC,   "title",           Group::Other,  "Title",          false},
        {ns::DC,   "subject",         Group::Other,  "Subject",        false},
        {ns::DC,   "description",     Group::Other,  "Description",    false},
        {ns::META, "keyword",         Group::Other,  "Keywords",       false},
    };
    // clang-format on
    std::size_t others = 0;
    for (auto* child : children_of(meta)) {
        if (child->type != XML_ELEMENT_NODE) {
            continue;
        }
        auto const value = content_of(child);
        if (is(child, ns::META, "user-defined")) {
            findings.add(label, Group::Other, attribute(child, "name"), value);
            continue;
        }
        if (is(child, ns::META, "template")) {
            findings.add(label, Group::Location, "Template", attribute(child, "href"));
            continue;
        }
        auto const known = std::find_if(std::begin(KNOWN), std::end(KNOWN),
                                        [&](auto const& k) { return is(child, k.ns, k.local); });
        if (known == std::end(KNOWN)) {
            others += 1;
            continue;
        }
        findings.add(label, known->group, known->name, known->time ? shown_time(value) : value);
    }
    findings.others(label, others, "properties");
}

// Settings that name the author's printer, their mail-merge database, or an editing
// session; the rest lay the document out and stay.
bool is_printer_item(std::string_view name)
{
    return name == "PrinterName" || name == "PrinterSetup" || name == "PrintFaxName" ||
           name == "PrinterPaperFromSetup";
}
bool is_data_source_item(std::string_view name) { return name.starts_with("CurrentDatabase"); }
bool is_rsid_item(std::string_view name) { return name == "Rsid" || name == "RsidRoot"; }

// A link outside the package keeps only the file's name, beside the document: an absolute
// path, a file: URL, or a relative one that climbs through the author's folders.
std::optional<std::string> without_folders(std::string_view href)
{
    if (is_local_path(href) ||
        (href.starts_with("../") && href.find('/', 3) != std::string_view::npos)) {
        return "../" + file_name_of(href);
    }
    return std::nullopt;
}

// Makes the elements of one XML part, or of a flat document, say nothing of who wrote them
// or when. Inline pictures are gathered for the engine.
class PartCleaner {
  public:
    PartCleaner(Authors& authors, Found& found, Findings& findings)
        : authors_(authors), found_(found), findings_(findings)
    {
    }

    bool clean(xmlNode* root)
    {
        changed_ = false;
        walk(root);
        return changed_;
    }

    // office:binary-data elements, in document order.
    std::vector<xmlNode*> const& binaries() const { return binaries_; }

  private:
    void walk(xmlNode* node)
    {
        if (drop_element(node)) {
            return;
        }
        clean_attributes(node);
        if (is(node, ns::OFFICE, "binary-data")) {
            binaries_.push_back(node);
            return;
        }
        for (auto* child : children_of(node)) {
            walk(child);
        }
    }

    bool drop(xmlNode* node, bool& flag)
    {
        // LibreOffice writes the printer and data source settings empty when there are
        // none: they go, but were not found.
        flag |= !is(node, ns::CONFIG, "config-item") || !content_of(node).empty();
        changed_ = true;
        remove_node(node);
        return true;
    }

    bool drop_element(xmlNode* node)
    {
        if (is(node, ns::OFFICE, "meta")) {
            find_properties(node, "document properties", findings_);
            return drop(node, found_.properties);
        }
        if (is(node, ns::CONFIG, "config-item")) {
            auto const name = attribute(node, "name");
            if (is_printer_item(name)) {
                return drop(node, found_.printer);
            }
            if (is_data_source_item(name)) {
                return drop(node, found_.data_source);
            }
            if (is_rsid_item(name)) {
                return drop(node, found_.rsids);
            }
            return false;
        }
        bool const change = node->parent && is(node->parent, ns::OFFICE, "change-info");
        if (is(node, ns::DC, "creator")) {
            // A name that is neutral already (a copy cleaned before) counts as no one.
            auto const name = content_of(node);
            auto const& out = authors_.neutral(name);
            if (out != name) {
                (change ? found_.change_authors : found_.comment_authors).insert(name);
                xmlNodeSetContent(node, x(out.c_str()));
                changed_ = true;
            }
            return false;
        }
        if (is(node, ns::DC, "date")) {
            if (!change) {
                changed_ = true;
                remove_node(node);
                return true;
            }
            if (content_of(node) != FIXED_TIME) {
                xmlNodeSetContent(node, x(FIXED_TIME));
                changed_ = true;
            }
            return false;
        }
        if (is(node, ns::META, "creator-initials") || is(node, ns::LOEXT, "sender-initials")) {
            changed_ = true;
            remove_node(node);
            return true;
        }
        return false;
    }

    void clean_attributes(xmlNode* node)
    {
        for (auto* attr = node->properties; attr;) {
            auto* const next = attr->next;
            if (is(attr, ns::OFFICEOOO, "rsid") || is(attr, ns::OFFICEOOO, "paragraph-rsid")) {
                xmlRemoveProp(attr);
                changed_ = found_.rsids = true;
            } else if (is(attr, ns::XLINK, "href")) {
                if (auto const clean = without_folders(attribute_value(node, attr))) {
                    xmlSetNsProp(node, attr->ns, attr->name, x(clean->c_str()));
                    changed_ = found_.local_paths = true;
                }
            }
            attr = next;
        }
    }

    Authors& authors_;
    Found& found_;
    Findings& findings_;
    std::vector<xmlNode*> binaries_;
    bool changed_ = false;
};

// ---- Packages

std::string_view last_name(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// The XML parts of the document and of each object embedded in it ("Object 1/content.xml").
bool is_edited_part(std::string_view name)
{
    auto const last = last_name(name);
    return last == "content.xml" || last == "styles.xml" || last == "settings.xml";
}

// Files the engine cleans: pictures and media, embedded OLE objects ("Object 2", which it
// names as kept), and whatever else it knows by name.
bool is_member(std::string_view name)
{
    if (name.empty() || name.ends_with('/') || name.starts_with("META-INF/") ||
        name == "mimetype" || name.ends_with(".xml") || name.ends_with(".rdf")) {
        return false;
    }
    if (name.starts_with("Pictures/") || name.starts_with("Media/") ||
        (name.starts_with("Object ") && name.find('/') == std::string_view::npos)) {
        return true;
    }
    return !name.starts_with("ObjectReplacements/") && format_for_ext(_ext(name)) != nullptr;
}

// The document's properties and its objects' (meta.xml), the thumbnail, toolbars and menus
// the author set up, and the signatures, which name the signer and could not hold for a
// changed document anyway.
bool removed_whole(std::string_view name)
{
    return last_name(name) == "meta.xml" || name.starts_with("Thumbnails/") ||
           name.starts_with("Configurations2/") ||
           (name.starts_with("META-INF/") && name.ends_with("signatures.xml"));
}

class Package {
  public:
    Package(support::ZipRebuild& rebuild, Input const& input) : entries_(rebuild), input_(input) {}

    std::vector<std::string> clean(Findings& findings)
    {
        findings_ = &findings;
        std::vector<std::string> removed;
        for (std::size_t i = 0; i < entries_.names().size(); ++i) {
            drop_by_name(i, removed);
        }
        auto const manifest = *entries_.find(MANIFEST);  // there: the package was checked
        auto const manifest_doc = entries_.parse(manifest, READ_ERROR);
        refuse_encrypted(xmlDocGetRootElement(manifest_doc.get()));
        clean_parts();
        clean_manifest(manifest, manifest_doc.get());
        found_.add_labels(removed, findings);
        entries_.clean_members(
            input_, [](std::string const& name) { return is_member(name); }, removed, findings);
        entries_.write_out("mimetype");
        return removed;
    }

  private:
    void drop_by_name(std::size_t i, std::vector<std::string>& removed)
    {
        auto const& name = entries_.names()[i];
        if (!removed_whole(name)) {
            return;
        }
        entries_.drop(i);
        bool const folder = name.ends_with('/');
        if (last_name(name) == "meta.xml") {
            removed.push_back(name);
            find_package_properties(i, name);
        } else if (name.starts_with("Thumbnails/")) {
            if (!folder) {
                found_.thumbnails.emplace_back(last_name(name));
            }
        } else if (name.starts_with("Configurations2/")) {
            found_.ui_settings |= !folder;
        } else {
            found_.signatures = true;
        }
    }

    // A meta.xml that is no XML says nothing, and goes all the same.
    void find_package_properties(std::size_t i, std::string const& label)
    {
        auto const doc =
            try_parse_xml(entries_.rebuild().read(i, MAX_EDITED_PART), MAX_EDITED_PART);
        auto* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
        for (auto* meta : root ? children_of(root) : std::vector<xmlNode*>{}) {
            if (is(meta, ns::OFFICE, "meta")) {
                find_properties(meta, label, *findings_);
            }
        }
    }

    static void refuse_encrypted(xmlNode* root)
    {
        for (auto* entry : children_of(root)) {
            for (auto* c : children_of(entry)) {
                if (is(c, ns::MANIFEST, "encryption-data")) {
                    throw ProcessingError(PROTECTED);
                }
            }
        }
    }

    void clean_parts()
    {
        PartCleaner cleaner{authors_, found_, *findings_};
        auto const& names = entries_.names();
        for (std::size_t i = 0; i < names.size(); ++i) {  // authors numbered in archive order
            if (!entries_.dropped(i) && is_edited_part(names[i])) {
                auto const doc = entries_.parse(i, READ_ERROR);
                if (cleaner.clean(xmlDocGetRootElement(doc.get()))) {
                    entries_.replace(i, serialize(doc.get()));
                }
            }
        }
    }

    // The manifest lists exactly what the package holds: entries that went leave it, with
    // the folders that went whole.
    void clean_manifest(std::size_t i, xmlDoc* doc)
    {
        bool changed = false;
        for (auto* entry : children_of(xmlDocGetRootElement(doc))) {
            XmlString const path{xmlGetNsProp(entry, x("full-path"), x(ns::MANIFEST))};
            if (is(entry, ns::MANIFEST, "file-entry") && removed_whole(text(path.get()))) {
                remove_node(entry);
                changed = true;
            }
        }
        if (changed) {
            entries_.replace(i, serialize(doc));
        }
    }

    Entries entries_;
    Input const& input_;
    Authors authors_;
    Found found_;
    Findings* findings_ = nullptr;  // the document's, while it is cleaned
};

// ---- Flat documents

// A name for an inline picture, from its signature, so the engine picks its cleaner; an
// OLE object's says it is none the engine knows.
std::string picture_name(ByteView data, std::size_t n, bool object)
{
    struct Signature {
        std::size_t offset;
        std::string_view bytes;
        char const* ext;
    };
    static constexpr Signature SIGNATURES[] = {
        {0, "\xFF\xD8\xFF", "jpg"}, {0, "\x89PNG", "png"},    {0, "GIF8", "gif"},
        {8, "WEBP", "webp"},        {0, {"II*\0", 4}, "tif"}, {0, {"MM\0*", 4}, "tif"},
        {0, "BM", "bmp"},
    };
    char const* ext = "bin";
    for (auto const& s : SIGNATURES) {
        if (!object && bytes_at(data, s.offset, s.bytes)) {
            ext = s.ext;
            break;
        }
    }
    return (object ? "object" : "image") + std::to_string(n) + "." + ext;
}

CleanReport strip_flat(Input const& input, int fd)
{
    auto const data = read_input(input, MAX_FLAT, TOO_LARGE);
    // libxml2's bound on one text node is lifted for the inline pictures; entities stay
    // out because no document type may be declared at all, checked before parsing.
    std::string_view const view{reinterpret_cast<char const*>(data.data()), data.size()};
    if (view.find("<!DOCTYPE") != std::string_view::npos) {
        throw ProcessingError(READ_ERROR);
    }
    auto const doc = try_parse_xml(data, MAX_FLAT, true);
    auto* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!root) {
        throw ProcessingError(READ_ERROR);
    }
    if (!is(root, ns::OFFICE, "document")) {
        throw UnsupportedFile("Not a recognized OpenDocument file.");
    }
    Authors authors;
    Found found;
    Findings findings;
    PartCleaner cleaner{authors, found, findings};
    bool changed = cleaner.clean(root);
    std::vector<std::string> removed;
    found.add_labels(removed, findings);
    std::size_t n = 0;
    for (auto* binary : cleaner.binaries()) {
        bool const object = binary->parent && is(binary->parent, ns::DRAW, "object-ole");
        auto const decoded = support::decode_base64(content_of(binary));
        if (!decoded) {
            throw ProcessingError(READ_ERROR);
        }
        auto const& content = *decoded;
        auto const name = picture_name(content, ++n, object);
        auto clean = clean_member(name, content);
        if (!clean) {
            removed.push_back(name + ": kept as is");
            continue;
        }
        append_member_labels(removed, name, clean->report);
        append_member_findings(findings, name, clean->report);
        if (!clean->report.already_clean && !inspecting()) {
            xmlNodeSetContent(binary, x(support::encode_base64(clean->data).c_str()));
            changed = true;
        }
    }
    if (!inspecting()) {
        write_output(fd, changed ? serialize(doc.get()) : data);
    }
    return container_report("opendocument", std::move(removed), NOTHING, findings.take());
}

}  // namespace

CleanReport strip_opendocument(Input const& input, int fd)
{
    Bytes head(2);
    if (support::pread_full(input.fd, head.data(), head.size(), 0) == 2 &&
        starts_with(head, "PK")) {
        Findings findings;
        return clean_package(
            input, fd, {"opendocument", READ_ERROR, TOO_LARGE, NOTHING},
            [](std::vector<std::string> const& names) {
                if (std::find(names.begin(), names.end(), MANIFEST) == names.end()) {
                    throw UnsupportedFile("Not a recognized OpenDocument file.");
                }
            },
            [&](support::ZipRebuild& rebuild) {
                return Package{rebuild, input}.clean(findings);
            },
            findings);
    }
    return strip_flat(input, fd);
}

}  // namespace korvello::metadata
