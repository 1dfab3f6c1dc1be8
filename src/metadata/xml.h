// Owners and small helpers for the cleaners that edit XML through libxml2.
#pragma once

#include "support/fd.h"

#include <libxml/tree.h>

#include <memory>
#include <string_view>

namespace korvello::metadata::xml {

using Doc = std::unique_ptr<xmlDoc, support::Deleter<&xmlFreeDoc>>;
// xmlFree is a variable, not a function.
struct Free {
    void operator()(xmlChar* p) const noexcept { xmlFree(p); }
};
using String = std::unique_ptr<xmlChar, Free>;

inline std::string_view text(xmlChar const* s)
{
    return s ? std::string_view{reinterpret_cast<char const*>(s)} : std::string_view{};
}
inline xmlChar const* x(char const* s) { return reinterpret_cast<xmlChar const*>(s); }

inline void remove_node(xmlNode* node)
{
    xmlUnlinkNode(node);
    xmlFreeNode(node);
}

}  // namespace korvello::metadata::xml
