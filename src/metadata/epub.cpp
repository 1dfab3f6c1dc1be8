// EPUB 2 and 3: the package documents (OPF) lose their creators, contributors, publisher,
// rights, dates, sources and the making tools' own fields, keeping the title, the language
// and what reading systems need (the cover, the layout, the modification time, fixed);
// the book's identifier, which ties every copy of one book together, becomes a fresh random
// UUID wherever it appears; the reading lists and store receipts that tools leave beside
// the book go; pictures and media are cleaned by the engine.
#include "metadata/families.h"

#include "metadata/package.h"
#include "metadata/registry.h"
#include "metadata/xml.h"
#include "support/text.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <set>

namespace korvello::metadata {
namespace {

constexpr char const* READ_ERROR = "Could not read this EPUB.";
constexpr char const* TOO_LARGE = "This EPUB is too large to clean safely.";
constexpr char const* ENCRYPTED = "This EPUB is encrypted, so it cannot be cleaned.";
constexpr char const* NOT_EPUB = "Not a recognized EPUB.";
constexpr char const* NOTHING = "(no book metadata found)";
constexpr std::string_view CONTAINER = "META-INF/container.xml";
// EPUB 3 requires a modification time; every copy gets the ZIP epoch.
constexpr char const* FIXED_MODIFIED = "1980-01-01T00:00:00Z";

namespace ns {
constexpr char const* OPF = "http://www.idpf.org/2007/opf";
constexpr char const* DC = "http://purl.org/dc/elements/1.1/";
constexpr char const* NCX = "http://www.daisy.org/z3986/2005/ncx/";
constexpr char const* CONTAINER = "urn:oasis:names:tc:opendocument:xmlns:container";
constexpr char const* XENC = "http://www.w3.org/2001/04/xmlenc#";
}  // namespace ns

struct Found {
    std::set<std::string> labels;  // of the OPF and NCX fields removed
    bool identifier = false;
    // The identifier replaced was one of the kind this cleaner writes. Each copy still gets a
    // fresh one, but a book that held nothing else, a clean copy, is clean already.
    bool identifier_like_ours = false;
    bool page_fields = false;
    bool signatures = false;
    std::vector<std::string> files;  // removed whole

    void add_labels(std::vector<std::string>& removed) const
    {
        // In a fixed order, whatever order the book gave them.
        for (char const* label : {"authors", "contributors", "publisher", "rights", "dates",
                                  "source", "tool metadata", "metadata records"}) {
            if (labels.count(label)) {
                removed.emplace_back(label);
            }
        }
        bool const nothing_else = labels.empty() && !page_fields && !signatures && files.empty();
        if (identifier && !(identifier_like_ours && nothing_else)) {
            removed.emplace_back("book identifier");
        }
        if (page_fields) {
            removed.emplace_back("page metadata");
        }
        if (signatures) {
            removed.emplace_back("digital signatures");
        }
        removed.insert(removed.end(), files.begin(), files.end());
    }
};

// A fresh version 4 UUID, "urn:uuid:…" without the prefix.
std::string random_uuid()
{
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium could not start");
    }
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

// The UUID inside an identifier ("urn:uuid:…", "uuid:…" or bare), lower-cased; empty when
// it holds none. Only a UUID is replaced inside the book's pages, where an ISBN may be text.
std::string uuid_in(std::string_view id)
{
    auto const colon = id.rfind(':');
    auto const tail = colon == std::string_view::npos ? id : id.substr(colon + 1);
    if (tail.size() != 36) {
        return {};
    }
    std::string out;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        auto const c = static_cast<unsigned char>(tail[i]);
        bool const dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !std::isxdigit(c)) {
            return {};
        }
        out += support::ascii_lower(static_cast<char>(c));
    }
    return out;
}

// Every occurrence of `from` in `data`, in either case, becomes `to` (of the same length).
bool replace_all(Bytes& data, std::string const& from, std::string const& to)
{
    bool changed = false;
    for (auto const& needle : {from, support::ascii_upper(from)}) {
        auto it = data.begin();
        while ((it = std::search(it, data.end(), needle.begin(), needle.end())) != data.end()) {
            std::copy(to.begin(), to.end(), it);
            it += static_cast<std::ptrdiff_t>(to.size());
            changed = true;
        }
    }
    return changed;
}

// Drops from a page's head every <meta name="…"> but the viewport, which lays a fixed page
// out: authors, generators, dates. Tags are edited as bytes: pages may declare a document
// type, which the XML reader here refuses, and a byte edit leaves the rest as it was.
bool without_page_fields(Bytes& page)
{
    std::string_view const text{reinterpret_cast<char const*>(page.data()), page.size()};
    auto const head_end = text.find("</head");
    if (head_end == std::string_view::npos) {
        return false;
    }
    Bytes out;
    std::size_t kept = 0;
    for (auto open = text.find("<meta", 0); open < head_end; open = text.find("<meta", open + 1)) {
        auto const close = text.find('>', open);
        if (close == std::string_view::npos || close > head_end) {
            break;
        }
        auto const tag = text.substr(open, close - open);
        bool const named = tag.find(" name=") != std::string_view::npos ||
                           tag.find("\tname=") != std::string_view::npos ||
                           tag.find("\nname=") != std::string_view::npos;
        if (named && tag.find("name=\"viewport\"") == std::string_view::npos &&
            tag.find("name='viewport'") == std::string_view::npos) {
            out.insert(out.end(), page.begin() + kept, page.begin() + open);
            kept = close + 1;
        }
    }
    if (kept == 0) {
        return false;
    }
    out.insert(out.end(), page.begin() + kept, page.end());
    page = std::move(out);
    return true;
}

bool is_page(std::string_view name)
{
    auto const ext = _ext(name);
    return ext == "xhtml" || ext == "html" || ext == "htm";
}

// Text the identifier may be repeated in: pages, navigation, overlays, other XML. Not
// pictures, drawings among them, which their own cleaner takes.
bool may_hold_identifier(std::string_view name)
{
    auto const ext = _ext(name);
    return is_page(name) || ext == "xml" || ext == "ncx" || ext == "opf" || ext == "smil";
}

// What the OPF's metadata keeps of its <meta> elements: EPUB 2's cover, and EPUB 3's
// properties that lay the book out, play its media, describe its accessibility or its
// series, or refine its title.
bool keeps_property(std::string_view property)
{
    for (std::string_view prefix : {"rendition:", "media:", "schema:", "a11y:"}) {
        if (property.starts_with(prefix)) {
            return true;
        }
    }
    for (std::string_view kept :
         {"belongs-to-collection", "collection-type", "group-position", "title-type", "display-seq",
          "file-as", "alternate-script", "dcterms:modified"}) {
        if (property == kept) {
            return true;
        }
    }
    return false;
}

// The label for a removed Dublin Core element, or null for one the book keeps.
char const* dc_label(std::string_view local)
{
    if (local == "creator") {
        return "authors";
    }
    if (local == "contributor") {
        return "contributors";
    }
    if (local == "publisher" || local == "rights" || local == "source") {
        return local == "publisher" ? "publisher" : local == "rights" ? "rights" : "source";
    }
    if (local == "date") {
        return "dates";
    }
    return nullptr;
}

char const* property_label(std::string_view property)
{
    if (property.starts_with("dcterms:")) {
        auto const term = property.substr(8);
        if (term == "creator") {
            return "authors";
        }
        if (term == "contributor") {
            return "contributors";
        }
        if (term == "publisher" || term == "rights") {
            return term == "publisher" ? "publisher" : "rights";
        }
        if (term == "created" || term == "date" || term == "issued" || term == "dateCopyrighted" ||
            term == "available" || term == "modified") {
            return "dates";
        }
    }
    return "tool metadata";
}

// The metadata of one package document. `old_ids` gathers the identifiers it replaced.
class Metadata {
  public:
    Metadata(Found& found, Findings& findings, std::string const& uuid)
        : found_(found), findings_(findings), uuid_(uuid)
    {
    }

    bool clean(xmlNode* package, std::set<std::string>& old_ids)
    {
        auto const unique = attribute(package, "unique-identifier");
        for (auto* metadata : children_of(package)) {
            if (is(metadata, ns::OPF, "metadata")) {
                walk(metadata, unique, old_ids);
                drop_refinements(metadata);
            }
        }
        return changed_;
    }

  private:
    void remove(xmlNode* node, char const* label)
    {
        found_.labels.insert(label);
        note(node, label);
        if (auto const id = attribute(node, "id"); !id.empty()) {
            gone_ids_.insert("#" + id);
        }
        remove_node(node);
        changed_ = true;
    }

    // The value a removed field held, as its label's finding: who and when by name, the
    // making tools' fields counted.
    void note(xmlNode* node, std::string_view label)
    {
        auto const value = content_of(node);
        if (label == "authors" || label == "contributors" || label == "publisher") {
            findings_.add(label, Group::People,
                          label == "authors"        ? "Author"
                          : label == "contributors" ? "Person"
                                                    : "Company",
                          value);
        } else if (label == "dates") {
            // EPUB 2 names the event; EPUB 3's property says it.
            auto const event = attribute(node, "event") + attribute(node, "property");
            findings_.add(label, Group::Times,
                          event.find("modif") != std::string::npos ? "Modified" : "Created",
                          shown_time(value));
        } else if (label == "rights") {
            findings_.add(label, Group::Other, "Rights", value);
        } else if (text(node->name) == "identifier") {
            findings_.identifier(label);
        } else {
            findings_.others(label, 1, "properties");
        }
    }

    // The metadata's children, and those of the wrappers (dc-metadata, x-metadata) of
    // books from OEB 1.2's time.
    void walk(xmlNode* parent, std::string const& unique, std::set<std::string>& old_ids)
    {
        for (auto* c = parent->children; c;) {
            auto* const next = c->next;
            if (c->type == XML_COMMENT_NODE || c->type == XML_PI_NODE) {
                remove_node(c);
                changed_ = true;
            } else if (c->type == XML_ELEMENT_NODE) {
                element(c, unique, old_ids);
            }
            c = next;
        }
    }

    void element(xmlNode* node, std::string const& unique, std::set<std::string>& old_ids)
    {
        std::string_view const local = text(node->name);
        if (node->ns && text(node->ns->href) == ns::DC) {
            if (local == "identifier") {
                identifier(node, unique, old_ids);
            } else if (auto const* label = dc_label(local)) {
                remove(node, label);
            }
            return;
        }
        if (local == "meta") {
            auto const property = attribute(node, "property");
            auto const name = attribute(node, "name");
            if (property == "dcterms:modified") {
                if (auto const was = content_of(node); was != FIXED_MODIFIED) {
                    findings_.add("dates", Group::Times, "Modified", shown_time(was));
                    xmlNodeSetContent(node, x(FIXED_MODIFIED));
                    found_.labels.insert("dates");
                    changed_ = true;
                }
            } else if (!property.empty() ? !keeps_property(property) : name != "cover") {
                remove(node, property.empty() ? "tool metadata" : property_label(property));
            }
            return;
        }
        if (local == "link") {
            // Records of the book elsewhere (MARC, ONIX, XMP) and signatures of it.
            auto const rel = attribute(node, "rel");
            if (rel.find("record") != std::string::npos ||
                rel.find("signature") != std::string::npos) {
                remove(node, "metadata records");
            }
            return;
        }
        walk(node, unique, old_ids);
    }

    // The book's own identifier becomes the fresh UUID; the others (ISBN, a tool's own ids)
    // go, since the copy is not the edition they name.
    void identifier(xmlNode* node, std::string const& unique, std::set<std::string>& old_ids)
    {
        auto const was = content_of(node);
        if (attribute(node, "id") != unique || unique.empty()) {
            old_ids.insert(was);
            remove(node, "tool metadata");
            found_.identifier = true;
            return;
        }
        auto const now = "urn:uuid:" + uuid_;
        old_ids.insert(was);
        // "urn:uuid:", then a version 4 UUID in lower case.
        found_.identifier_like_ours =
            was.starts_with("urn:uuid:") && uuid_in(was) == was.substr(9) && was[23] == '4';
        xmlNodeSetContent(node, x(now.c_str()));
        for (auto* attr = node->properties; attr;) {
            auto* const next = attr->next;
            if (text(attr->name) == "scheme") {  // EPUB 2's opf:scheme, an ISBN's say
                xmlRemoveProp(attr);
            }
            attr = next;
        }
        gone_ids_.insert("#" + unique);  // its identifier-type refinement no longer holds
        found_.identifier = true;
        changed_ = true;
    }

    // EPUB 3's refinements (a creator's role, an identifier's type) go with what they refine.
    void drop_refinements(xmlNode* metadata)
    {
        bool again = true;
        while (again) {  // a refinement may refine a refinement
            again = false;
            for (auto* c : children_of(metadata)) {
                auto const refines = attribute(c, "refines");
                if (!refines.empty() && gone_ids_.count(refines)) {
                    if (auto const id = attribute(c, "id"); !id.empty()) {
                        again |= gone_ids_.insert("#" + id).second;
                    }
                    remove_node(c);
                    changed_ = true;
                }
            }
        }
    }

    Found& found_;
    Findings& findings_;
    std::string const& uuid_;
    std::set<std::string> gone_ids_;
    bool changed_ = false;
};

class Book {
  public:
    Book(support::ZipRebuild& rebuild, Input const& input) : entries_(rebuild), input_(input) {}

    std::vector<std::string> clean(Findings& findings)
    {
        findings_ = &findings;
        auto const& names = entries_.names();
        for (std::size_t i = 0; i < names.size(); ++i) {
            drop_by_name(i);
        }
        refuse_encrypted();
        auto const container = find(CONTAINER);  // there: the book was checked for it
        auto const doc = parse(*container);
        std::set<std::string> old_ids;
        for (auto* rootfiles : children_of(xmlDocGetRootElement(doc.get()))) {
            for (auto* rootfile : is(rootfiles, ns::CONTAINER, "rootfiles")
                                      ? children_of(rootfiles)
                                      : std::vector<xmlNode*>{}) {
                if (auto const opf = find(resolve("", attribute(rootfile, "full-path")));
                    opf && is(rootfile, ns::CONTAINER, "rootfile") && !cleaned_.count(*opf)) {
                    clean_package_document(*opf, old_ids);
                }
            }
        }
        if (cleaned_.empty()) {
            throw UnsupportedFile(NOT_EPUB);
        }
        replace_identifiers(old_ids);
        std::vector<std::string> removed;
        found_.add_labels(removed);
        if (std::find(removed.begin(), removed.end(), "book identifier") != removed.end()) {
            findings.identifier("book identifier");
        }

        // Pictures and media, and whatever else the engine knows by name.
        entries_.clean_members(
            input_,
            [&](std::string const& name) {
                return !name.ends_with('/') && format_for_ext(_ext(name)) != nullptr;
            },
            removed, findings);
        entries_.write_out("mimetype");
        return removed;
    }

  private:
    std::optional<std::size_t> find(std::string_view name) const { return entries_.find(name); }
    XmlDoc parse(std::size_t i) const { return entries_.parse(i, READ_ERROR); }

    // What readers and stores leave beside the book: calibre's reading positions, Apple's
    // purchase record (the buyer's name and account) and artwork; signatures of the book,
    // which name the signer and would not hold for the copy.
    void drop_by_name(std::size_t i)
    {
        auto const& name = entries_.names()[i];
        if (name == "META-INF/calibre_bookmarks.txt" || name.starts_with("iTunesMetadata") ||
            name == "iTunesArtwork") {
            entries_.drop(i);
            found_.files.push_back(name.substr(name.rfind('/') + 1));
        } else if (name == "META-INF/signatures.xml") {
            entries_.drop(i);
            found_.signatures = true;
        }
    }

    // Encrypted resources (a store's protection, or fonts obfuscated with the identifier as
    // their key) cannot be read, nor survive a new identifier.
    void refuse_encrypted()
    {
        if (find("META-INF/rights.xml")) {
            throw ProcessingError(ENCRYPTED);
        }
        if (auto const i = find("META-INF/encryption.xml")) {
            auto const doc = parse(*i);
            if (!children_of(xmlDocGetRootElement(doc.get())).empty()) {
                throw ProcessingError(ENCRYPTED);
            }
        }
    }

    void clean_package_document(std::size_t i, std::set<std::string>& old_ids)
    {
        cleaned_.insert(i);
        auto const doc = parse(i);
        auto* package = xmlDocGetRootElement(doc.get());
        if (!is(package, ns::OPF, "package")) {
            throw ProcessingError(READ_ERROR);
        }
        if (Metadata{found_, *findings_, uuid_}.clean(package, old_ids)) {
            entries_.replace(i, serialize(doc.get()));
        }
        // The NCX of EPUB 2 (kept in EPUB 3 for older readers) repeats the identifier and
        // may name the author.
        auto const folder = folder_of(entries_.names()[i]);
        for (auto* section : children_of(package)) {
            for (auto* item : is(section, ns::OPF, "manifest") ? children_of(section)
                                                               : std::vector<xmlNode*>{}) {
                if (attribute(item, "media-type") == "application/x-dtbncx+xml") {
                    if (auto const ncx = find(resolve(folder, attribute(item, "href")));
                        ncx && !cleaned_.count(*ncx)) {
                        clean_ncx(*ncx);
                    }
                }
            }
        }
    }

    void clean_ncx(std::size_t i)
    {
        cleaned_.insert(i);
        auto const doc = parse(i);
        bool changed = false;
        for (auto* section : children_of(xmlDocGetRootElement(doc.get()))) {
            if (is(section, ns::NCX, "docAuthor")) {
                remove_node(section);
                found_.labels.insert("authors");
                changed = true;
                continue;
            }
            if (!is(section, ns::NCX, "head")) {
                continue;
            }
            for (auto* meta : children_of(section)) {
                auto const name = attribute(meta, "name");
                if (name == "dtb:uid") {
                    xmlSetProp(meta, x("content"), x(("urn:uuid:" + uuid_).c_str()));
                    changed = true;
                } else if (!name.starts_with("dtb:") || name == "dtb:generator") {
                    remove_node(meta);
                    found_.labels.insert("tool metadata");
                    changed = true;
                }
            }
        }
        if (changed) {
            entries_.replace(i, serialize(doc.get()));
        }
    }

    // The old UUIDs wherever else the book repeats them (its navigation, a page), and the
    // pages' own author and generator fields.
    void replace_identifiers(std::set<std::string> const& old_ids)
    {
        std::vector<std::string> uuids;
        for (auto const& id : old_ids) {
            if (auto const u = uuid_in(id); !u.empty() && u != uuid_) {
                uuids.push_back(u);
            }
        }
        auto const& names = entries_.names();
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (entries_.dropped(i) || cleaned_.count(i) || !may_hold_identifier(names[i]) ||
                (uuids.empty() && !is_page(names[i]))) {
                continue;
            }
            auto data = entries_.rebuild().read(i, MAX_EDITED_PART);
            bool changed = false;
            for (auto const& u : uuids) {
                changed |= replace_all(data, u, uuid_);
            }
            if (is_page(names[i]) && without_page_fields(data)) {
                changed = found_.page_fields = true;
            }
            if (changed) {
                entries_.replace(i, std::move(data));
            }
        }
    }

    Entries entries_;
    Input const& input_;
    std::set<std::size_t> cleaned_;  // package documents and NCX, edited as XML
    std::string const uuid_ = random_uuid();
    Found found_;
    Findings* findings_ = nullptr;  // the book's, while it is cleaned
};

}  // namespace

CleanReport strip_epub(Input const& input, int fd)
{
    Findings findings;
    return clean_package(
        input, fd, {"epub", READ_ERROR, TOO_LARGE, NOTHING},
        [](std::vector<std::string> const& names) {
            if (std::find(names.begin(), names.end(), CONTAINER) == names.end()) {
                throw UnsupportedFile(NOT_EPUB);
            }
        },
        [&](support::ZipRebuild& rebuild) {
            return Book{rebuild, input}.clean(findings);
        },
        findings);
}

}  // namespace korvello::metadata
