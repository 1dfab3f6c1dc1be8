// The few libxml2 reads and edits the document cleaners share. Parsing never touches the
// network, never loads a DTD and never expands an entity.
#pragma once

#include "metadata/metadata.h"
#include "support/fd.h"

#include <libxml/tree.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvello::metadata {

using XmlDoc = std::unique_ptr<xmlDoc, support::Deleter<&xmlFreeDoc>>;
// xmlFree is a variable, not a function.
struct XmlFree {
    void operator()(xmlChar* p) const noexcept { xmlFree(p); }
};
using XmlString = std::unique_ptr<xmlChar, XmlFree>;

// Empty for data that is not well-formed XML, is larger than `limit`, or declares a
// document type (the parts these cleaners edit may not, so one that does is refused rather
// than half-trusted). `huge` lifts libxml2's bound on one text node, for a flat document
// whose pictures are inline; the missing DTD keeps entity expansion out either way.
XmlDoc try_parse_xml(ByteView data, std::uint64_t limit, bool huge = false);

// The document as UTF-8, with its XML declaration.
Bytes serialize(xmlDoc* doc);

std::string_view text(xmlChar const* s);
inline xmlChar const* x(char const* s) { return reinterpret_cast<xmlChar const*>(s); }

// Whether `node` is the element `local` of namespace `uri`, `attr` the attribute.
bool is(xmlNode const* node, char const* uri, std::string_view local);
bool is(xmlAttr const* attr, char const* uri, std::string_view local);

std::string attribute(xmlNode* node, char const* name);
std::string attribute_value(xmlNode* node, xmlAttr* attr);
std::string content_of(xmlNode* node);
std::vector<xmlNode*> children_of(xmlNode* node);
void remove_node(xmlNode* node);

// Every person named as an author, numbered "Author 1", "Author 2"… in order of first
// appearance across a document.
class Authors {
  public:
    std::string const& neutral(std::string const& name);

  private:
    std::map<std::string, std::string> names_;
};

// "comments (2 authors)".
std::string authors_label(char const* what, std::size_t n);

// A link target on the author's own machine or network share: file: URLs, absolute paths.
bool is_local_path(std::string_view target);
// What is left of a path once its folders go: its last name.
std::string file_name_of(std::string_view path);

}  // namespace korvello::metadata
