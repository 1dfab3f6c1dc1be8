/*
 * Wraps the libxml2 calls the metadata cleaners share: parsing bytes into an owned document,
 * dumping one back to UTF-8, and small reads and edits on its nodes. Each string libxml2 allocates
 * is held in an XmlString until it has been copied into a std::string. Authors keeps its map
 * across calls, so one Authors must serve a whole document for its numbering to hold.
 */
#include "metadata/xml.h"
#include "support/text.h"

#include <libxml/parser.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace korvello::metadata {

XmlDoc try_parse_xml(ByteView data, std::uint64_t limit, bool huge)
{
    static std::once_flag init;
    // libxml2's global setup runs once per process, before the first parse, however many threads
    // parse at once.
    std::call_once(init, [] { xmlInitParser(); });
    if (data.size() > limit) {
        return {};
    }
    XmlDoc doc{xmlReadMemory(
        reinterpret_cast<char const*>(data.data()), static_cast<int>(data.size()), nullptr, nullptr,
        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | (huge ? XML_PARSE_HUGE : 0))};
    // An internal or external subset means the data declared a document type, so it is refused, as
    // is a document with no root element; the XmlDoc frees it on return.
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
    // Owns the dumped buffer, so it is freed after the copy below, or if that copy throws.
    XmlString const owner{out};
    return Bytes(out, out + size);
}

std::string_view text(xmlChar const* s)
{
    return s ? std::string_view{reinterpret_cast<char const*>(s)} : std::string_view{};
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

std::string attribute_value(xmlNode* node, xmlAttr* attr)
{
    XmlString const v{xmlNodeListGetString(node->doc, attr->children, 1)};
    return std::string{text(v.get())};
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

void remove_node(xmlNode* node)
{
    xmlUnlinkNode(node);
    xmlFreeNode(node);
}

std::string const& Authors::neutral(std::string const& name)
{
    // The label is numbered by the map's size after insertion, so the third distinct name becomes
    // "Author 3"; a repeated name gets its stored label back.
    auto const [it, added] = names_.try_emplace(name);
    if (added) {
        it->second = "Author " + std::to_string(names_.size());
    }
    return it->second;
}

std::string authors_label(char const* what, std::size_t n)
{
    return std::string(what) + " (" + std::to_string(n) + (n == 1 ? " author)" : " authors)");
}

bool is_local_path(std::string_view target)
{
    bool const drive = target.size() >= 3 && std::isalpha(static_cast<unsigned char>(target[0])) &&
                       target[1] == ':' && (target[2] == '\\' || target[2] == '/');
    return support::ascii_lower(target.substr(0, 5)) == "file:" || target.starts_with('/') ||
           target.starts_with('\\') || drive;
}

std::string file_name_of(std::string_view path)
{
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) {
        path.remove_suffix(1);
    }
    // When there is no separator, npos + 1 wraps to 0 and the whole path is kept; the colon also
    // drops a drive, so "C:x" gives "x".
    return std::string(path.substr(path.find_last_of("/\\:") + 1));
}

}  // namespace korvello::metadata
