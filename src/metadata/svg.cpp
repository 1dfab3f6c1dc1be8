// SVG and SVGZ: drops the metadata block, comments, processing instructions and what the
// drawing editors keep for themselves (their namespaced elements and attributes, the title
// and description they stamp in), cuts local paths out of linked pictures, and hands every
// picture embedded as a data URL back to the engine. The drawing itself is left as it was.
#include "metadata/families.h"

#include "metadata/findings.h"
#include "metadata/members.h"
#include "metadata/xml.h"
#include "support/base64.h"
#include "support/text.h"

#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/xmlsave.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <set>

namespace korvello::metadata {
namespace {

constexpr char const* READ_ERROR = "Could not read this drawing.";
constexpr char const* TOO_LARGE = "This drawing is too large to clean safely.";
// Drawings of hundreds of megabytes exist (maps, plots with embedded photos); this is far
// past them, and bounds what a compressed drawing may unpack to.
constexpr std::size_t MAX_SVG = std::size_t{512} << 20;
constexpr int GZIP_WINDOW = 15 + 16;  // zlib's window bits for a gzip wrapper

constexpr char const* SVG_NS = "http://www.w3.org/2000/svg";
constexpr char const* XLINK_NS = "http://www.w3.org/1999/xlink";

// The namespaces that only editors and metadata use, by the label of what they hold; a
// trailing "/" covers every namespace under it.
struct EditorNamespace {
    std::string_view uri;
    std::string_view label;
};
constexpr std::array EDITOR_NAMESPACES{
    EditorNamespace{"http://www.inkscape.org/namespaces/inkscape", "Inkscape data"},
    EditorNamespace{"http://sodipodi.sourceforge.net/DTD/sodipodi-0.dtd", "Sodipodi data"},
    EditorNamespace{"http://ns.adobe.com/", "Adobe Illustrator data"},
    EditorNamespace{"http://www.bohemiancoding.com/sketch/ns", "Sketch data"},
    EditorNamespace{"http://www.serif.com/", "Affinity data"},
    EditorNamespace{"adobe:ns:meta/", "metadata block"},
    EditorNamespace{"http://www.w3.org/1999/02/22-rdf-syntax-ns#", "metadata block"},
    EditorNamespace{"http://purl.org/dc/", "metadata block"},
    EditorNamespace{"http://creativecommons.org/ns#", "metadata block"},
    EditorNamespace{"http://web.resource.org/cc/", "metadata block"},
};

// ---- gzip, for SVGZ

struct Unpacked {
    Bytes xml;
    std::vector<std::string> header;  // what the gzip header said of the original file
};

// Every gzip member of `data`, unpacked, within MAX_SVG.
Unpacked gunzip(ByteView data)
{
    z_stream z{};
    if (inflateInit2(&z, GZIP_WINDOW) != Z_OK) {
        throw std::bad_alloc();
    }
    struct End {
        z_stream& z;
        ~End() { inflateEnd(&z); }
    } const end{z};
    Unpacked out;
    std::array<Bytef, 256> name{}, comment{};
    gz_header header{};
    auto const expect_header = [&] {
        header = {};
        header.name = name.data();
        header.name_max = name.size();
        header.comment = comment.data();
        header.comm_max = comment.size();
        inflateGetHeader(&z, &header);
    };
    expect_header();
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), UINT32_MAX));
    Bytes chunk(64 << 10);
    while (true) {
        z.next_out = chunk.data();
        z.avail_out = static_cast<uInt>(chunk.size());
        auto const status = inflate(&z, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            throw ProcessingError(READ_ERROR);
        }
        auto const n = chunk.size() - z.avail_out;
        if (n > MAX_SVG - out.xml.size()) {
            throw ProcessingError(TOO_LARGE);
        }
        out.xml.insert(out.xml.end(), chunk.data(), chunk.data() + n);
        if (status == Z_STREAM_END) {
            if (header.done == 1) {
                for (auto [said, label] :
                     {std::pair{header.name != nullptr && name[0] != 0, "compressed file's name"},
                      {header.time != 0, "compressed file's time"},
                      {header.comment != nullptr && comment[0] != 0, "compressed file's comment"},
                      {header.extra != nullptr, "compressed file's extra"}}) {
                    if (said && std::find(out.header.begin(), out.header.end(), label) ==
                                    out.header.end()) {
                        out.header.emplace_back(label);
                    }
                }
            }
            if (z.avail_in == 0) {
                break;
            }
            inflateReset(&z);  // a further member, as gzip concatenates them
            expect_header();
        } else if (z.avail_in == 0 && n == 0) {
            throw ProcessingError(READ_ERROR);  // cut short
        }
    }
    return out;
}

// A gzip stream saying nothing of the file: no name, no time, no comment.
Bytes gzip(ByteView data)
{
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, GZIP_WINDOW, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::bad_alloc();
    }
    Bytes out(deflateBound(&z, data.size()));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    auto const status = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (status != Z_STREAM_END) {
        throw std::bad_alloc();
    }
    return out;
}

// ---- Data URLs

std::optional<Bytes> percent_decoded(std::string_view s)
{
    Bytes out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(static_cast<std::uint8_t>(s[i]));
            continue;
        }
        if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            return std::nullopt;
        }
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string{s.substr(i + 1, 2)}, nullptr, 16)));
        i += 2;
    }
    return out;
}

struct DataUrl {
    std::string mime;  // lower case, without parameters
    Bytes data;
};

std::optional<DataUrl> parse_data_url(std::string_view url)
{
    while (!url.empty() && std::isspace(static_cast<unsigned char>(url.front()))) {
        url.remove_prefix(1);
    }
    if (support::ascii_lower(url.substr(0, 5)) != "data:") {
        return std::nullopt;
    }
    auto const comma = url.find(',');
    if (comma == std::string_view::npos) {
        return std::nullopt;
    }
    auto const header = support::ascii_lower(url.substr(5, comma - 5));
    auto const payload = url.substr(comma + 1);
    bool const base64 = header.ends_with(";base64");
    auto data = base64 ? support::decode_base64(payload) : percent_decoded(payload);
    if (!data) {
        return std::nullopt;
    }
    return DataUrl{header.substr(0, header.find(';')), std::move(*data)};
}

// A name the engine knows the picture's type by; its content decides when the type is one
// it does not name.
std::string member_name(std::string const& mime, int number)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> EXTS{{
        {"image/jpeg", "jpg"},
        {"image/jpg", "jpg"},
        {"image/png", "png"},
        {"image/gif", "gif"},
        {"image/webp", "webp"},
        {"image/tiff", "tif"},
        {"image/bmp", "bmp"},
        {"image/avif", "avif"},
        {"image/heic", "heic"},
        {"image/svg+xml", "svg"},
    }};
    std::string_view ext = "bin";
    for (auto const& [type, e] : EXTS) {
        if (mime == type) {
            ext = e;
        }
    }
    return "picture " + std::to_string(number) + "." + std::string{ext};
}

// The type of a clean picture: the image cleaner may save one it cannot write in its own
// format as PNG.
std::string mime_of(Bytes const& data, std::string const& given)
{
    if (starts_with(data, "\x89PNG")) {
        return "image/png";
    }
    if (starts_with(data, "\xFF\xD8\xFF")) {
        return "image/jpeg";
    }
    return given;
}

// ---- The drawing

std::string_view label_of_namespace(std::string_view uri)
{
    for (auto const& ns : EDITOR_NAMESPACES) {
        if (ns.uri.ends_with('/') ? uri.starts_with(ns.uri) : uri == ns.uri) {
            return ns.label;
        }
    }
    return {};
}

std::string trimmed(std::string const& s)
{
    auto const first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

std::string content_of(xmlNode* node)
{
    XmlString const value{xmlNodeGetContent(node)};
    return std::string{text(value.get())};
}

// A description an editor stamps on every drawing it writes, not one written by a person.
bool is_editor_stamp(xmlNode* desc)
{
    auto const said = trimmed(content_of(desc));
    return said.starts_with("Created with ") || said.starts_with("Generator: ");
}

class Cleaner {
  public:
    explicit Cleaner(xmlDoc* doc) : doc_(doc) {}

    std::vector<std::string> clean()
    {
        auto* root = xmlDocGetRootElement(doc_);
        collect_labels(root);
        for (auto* node = doc_->children; node;) {
            auto* next = node->next;
            if (node->type == XML_DTD_NODE) {
                clean_dtd(reinterpret_cast<xmlDtd*>(node));
            } else if (node != root) {
                drop_if_aside(node);
            }
            node = next;
        }
        clean_element(root);
        drop_editor_title(root);
        drop_unused_entities();
        std::vector<std::string> removed;
        for (auto const& label : found_) {
            removed.push_back(label);
        }
        removed.insert(removed.end(), members_.begin(), members_.end());
        return removed;
    }

  private:
    // A namespace's URI, through the entity Illustrator names it with ("&ns_ai;").
    std::string uri_of(xmlNs const* ns) const
    {
        std::string uri{text(ns ? ns->href : nullptr)};
        if (uri.size() > 2 && uri.front() == '&' && uri.back() == ';') {
            auto const* entity = xmlGetDocEntity(doc_, x(uri.substr(1, uri.size() - 2).c_str()));
            if (entity && entity->content) {
                return std::string{text(entity->content)};
            }
        }
        return uri;
    }

    void found(std::string_view label) { found_.emplace(label); }

    // Comments and processing instructions outside the drawing or in it.
    bool drop_if_aside(xmlNode* node)
    {
        if (node->type == XML_COMMENT_NODE) {
            found("comments");
        } else if (node->type == XML_PI_NODE) {
            found("processing instructions");
        } else {
            return false;
        }
        remove_node(node);
        return true;
    }

    void clean_dtd(xmlDtd* dtd)
    {
        for (auto* node = dtd->children; node;) {
            auto* next = node->next;
            drop_if_aside(node);
            node = next;
        }
    }

    // Titles and descriptions that label the drawing for assistive technology.
    void collect_labels(xmlNode* node)
    {
        for (; node; node = node->next) {
            if (node->type != XML_ELEMENT_NODE) {
                continue;
            }
            for (auto const* name : {"aria-labelledby", "aria-describedby"}) {
                XmlString const ids{xmlGetNoNsProp(node, x(name))};
                std::string list{text(ids.get())};
                for (std::size_t at = 0; at < list.size();) {
                    auto const start = list.find_first_not_of(" \t\r\n", at);
                    if (start == std::string::npos) {
                        break;
                    }
                    auto const stop = std::min(list.find_first_of(" \t\r\n", start), list.size());
                    labels_.insert(list.substr(start, stop - start));
                    at = stop;
                }
            }
            collect_labels(node->children);
        }
    }
    bool labels_the_drawing(xmlNode* node) const
    {
        XmlString const id{xmlGetNoNsProp(node, x("id"))};
        return id && labels_.count(std::string{text(id.get())}) != 0;
    }

    void clean_element(xmlNode* element)
    {
        clean_attributes(element);
        for (auto* node = element->children; node;) {
            auto* next = node->next;
            if (drop_if_aside(node) || node->type != XML_ELEMENT_NODE) {
                node = next;
                continue;
            }
            auto const uri = uri_of(node->ns);
            auto const name = text(node->name);
            if (auto const label = label_of_namespace(uri); !label.empty()) {
                found(label);
                remove_node(node);
            } else if (uri == SVG_NS && name == "metadata") {
                found("metadata block");
                remove_node(node);
            } else if (uri == SVG_NS && name == "desc" && is_editor_stamp(node) &&
                       !labels_the_drawing(node)) {
                found("editor's description");
                stamped_ = true;
                remove_node(node);
            } else {
                clean_element(node);
            }
            node = next;
        }
        clean_namespace_declarations(element);
    }

    // An editor that stamps its description (Sketch) names the drawing after its artboard or
    // file beside it: that title is the editor's too.
    void drop_editor_title(xmlNode* root)
    {
        if (!stamped_) {
            return;
        }
        for (auto* node = root->children; node;) {
            auto* next = node->next;
            if (node->type == XML_ELEMENT_NODE && uri_of(node->ns) == SVG_NS &&
                text(node->name) == "title" && !labels_the_drawing(node)) {
                found("editor's title");
                remove_node(node);
            }
            node = next;
        }
    }

    void clean_attributes(xmlNode* element)
    {
        for (auto* attr = element->properties; attr;) {
            auto* next = attr->next;
            if (auto const label = label_of_namespace(uri_of(attr->ns)); !label.empty()) {
                found(label);
                xmlRemoveProp(attr);
            } else if (text(attr->name) == "href" && (!attr->ns || uri_of(attr->ns) == XLINK_NS)) {
                clean_link(element, attr);
            }
            attr = next;
        }
    }

    // A picture in a data URL is cleaned as a file of its own; a link to the author's disk
    // keeps only the file's name.
    void clean_link(xmlNode* element, xmlAttr* attr)
    {
        XmlString const value{xmlNodeListGetString(doc_, attr->children, 1)};
        std::string const url{text(value.get())};
        if (auto data = parse_data_url(url)) {
            auto const name = member_name(data->mime, ++pictures_);
            auto clean = clean_member(name, data->data);
            if (!clean) {
                members_.push_back(name + ": kept as is");
                return;
            }
            append_member_labels(members_, name, clean->report);
            append_member_findings(findings_, name, clean->report);
            if (clean->report.already_clean || inspecting()) {
                return;  // left byte for byte as it was
            }
            auto const replaced = "data:" + mime_of(clean->data, data->mime) + ";base64," +
                                  support::encode_base64(clean->data);
            xmlSetNsProp(element, attr->ns, attr->name, x(replaced.c_str()));
            return;
        }
        auto const local = url.starts_with("file:") || url.starts_with("/") ||
                           (url.size() > 2 && std::isalpha(static_cast<unsigned char>(url[0])) &&
                            url[1] == ':' && (url[2] == '\\' || url[2] == '/'));
        if (local) {
            auto const name = url.substr(url.find_last_of("/\\") + 1);
            xmlSetNsProp(element, attr->ns, attr->name, x(name.c_str()));
            found("local file paths");
        }
    }

    // Declarations of the namespaces whose every element and attribute went.
    void clean_namespace_declarations(xmlNode* element)
    {
        xmlNs** link = &element->nsDef;
        while (*link) {
            auto* ns = *link;
            if (!label_of_namespace(uri_of(ns)).empty()) {
                *link = ns->next;
                ns->next = nullptr;
                xmlFreeNs(ns);
            } else {
                link = &ns->next;
            }
        }
    }

    // Entities that only what went used are declared no more, so no name in them stays
    // behind. The internal subset is rebuilt with the rest when it holds nothing else.
    void drop_unused_entities()
    {
        auto* dtd = doc_->intSubset;
        if (!dtd) {
            return;
        }
        std::vector<xmlEntity*> declared;
        for (auto* node = dtd->children; node; node = node->next) {
            if (node->type != XML_ENTITY_DECL) {
                return;
            }
            declared.push_back(reinterpret_cast<xmlEntity*>(node));
        }
        std::set<std::string> used;
        collect_references(xmlDocGetRootElement(doc_), used);
        // Entities used by used entities, to a fixed point.
        for (bool grew = true; grew;) {
            grew = false;
            for (auto* entity : declared) {
                if (used.count(std::string{text(entity->name)})) {
                    grew |= references_in(text(entity->content), used);
                }
            }
        }
        if (std::all_of(declared.begin(), declared.end(), [&](xmlEntity* e) {
                return used.count(std::string{text(e->name)}) != 0;
            })) {
            return;
        }
        found("unused entities");
        struct Kept {
            std::string name;
            int type;
            std::optional<std::string> external, system, content;
        };
        auto const optional_text = [](xmlChar const* s) {
            return s ? std::optional<std::string>{text(s)} : std::nullopt;
        };
        std::vector<Kept> kept;
        for (auto* e : declared) {
            if (used.count(std::string{text(e->name)})) {
                kept.push_back({std::string{text(e->name)}, e->etype, optional_text(e->ExternalID),
                                optional_text(e->SystemID), optional_text(e->content)});
            }
        }
        std::string const name{text(dtd->name)};
        auto const external = optional_text(dtd->ExternalID);
        auto const system = optional_text(dtd->SystemID);
        xmlUnlinkNode(reinterpret_cast<xmlNode*>(dtd));
        doc_->intSubset = nullptr;
        xmlFreeDtd(dtd);
        auto const c = [](std::optional<std::string> const& s) {
            return s ? x(s->c_str()) : nullptr;
        };
        if (!xmlCreateIntSubset(doc_, x(name.c_str()), c(external), c(system))) {
            throw std::bad_alloc();
        }
        for (auto const& k : kept) {
            xmlAddDocEntity(doc_, x(k.name.c_str()), k.type, c(k.external), c(k.system),
                            c(k.content));
        }
        relink_references(xmlDocGetRootElement(doc_));
    }

    // Adds the names of the entities `s` refers to; whether any was new.
    static bool references_in(std::string_view s, std::set<std::string>& used)
    {
        bool grew = false;
        for (std::size_t at = s.find('&'); at != std::string_view::npos; at = s.find('&', at + 1)) {
            auto const end = s.find(';', at);
            if (end == std::string_view::npos) {
                break;
            }
            grew |= used.emplace(s.substr(at + 1, end - at - 1)).second;
        }
        return grew;
    }

    void collect_references(xmlNode* node, std::set<std::string>& used) const
    {
        for (; node; node = node->next) {
            if (node->type == XML_ENTITY_REF_NODE) {
                used.emplace(text(node->name));
                continue;
            }
            if (node->type != XML_ELEMENT_NODE) {
                continue;
            }
            for (auto* ns = node->nsDef; ns; ns = ns->next) {
                references_in(text(ns->href), used);
            }
            for (auto* attr = node->properties; attr; attr = attr->next) {
                collect_references(attr->children, used);
            }
            collect_references(node->children, used);
        }
    }

    // Entity references point at their declaration, which the new subset replaced.
    void relink_references(xmlNode* node)
    {
        for (; node; node = node->next) {
            if (node->type == XML_ENTITY_REF_NODE) {
                auto* entity = reinterpret_cast<xmlNode*>(xmlGetDocEntity(doc_, node->name));
                node->children = node->last = entity;
                continue;
            }
            if (node->type == XML_ELEMENT_NODE) {
                for (auto* attr = node->properties; attr; attr = attr->next) {
                    relink_references(attr->children);
                }
                relink_references(node->children);
            }
        }
    }

    xmlDoc* doc_;
    std::set<std::string> found_;
    std::vector<std::string> members_;
    Findings findings_;  // the pictures'

  public:
    std::vector<Finding> take_findings() { return findings_.take(); }
    std::set<std::string> labels_;
    bool stamped_ = false;
    int pictures_ = 0;
};

// No network, no external DTD or entity loaded, no entity substituted: a reference stays a
// reference, and libxml2 refuses entities that expand past its amplification bound.
XmlDoc parse_svg(Bytes const& data)
{
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
    XmlDoc doc{xmlReadMemory(reinterpret_cast<char const*>(data.data()),
                             static_cast<int>(data.size()), nullptr, nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)};
    auto* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!root || text(root->name) != "svg") {
        throw ProcessingError(READ_ERROR);
    }
    return doc;
}

int write_to(void* context, char const* buffer, int len)
{
    auto* out = static_cast<Bytes*>(context);
    out->insert(out->end(), buffer, buffer + len);
    return len;
}

// The drawing in its own encoding, with an XML declaration only when it had one.
Bytes serialize(xmlDoc* doc, bool declaration)
{
    Bytes out;
    auto* save = xmlSaveToIO(write_to, nullptr, &out,
                             doc->encoding ? reinterpret_cast<char const*>(doc->encoding) : "UTF-8",
                             declaration ? 0 : XML_SAVE_NO_DECL);
    if (!save) {
        throw std::bad_alloc();
    }
    auto const status = xmlSaveDoc(save, doc);
    xmlSaveClose(save);
    if (status < 0) {
        throw ProcessingError(READ_ERROR);
    }
    return out;
}

bool has_declaration(Bytes const& data)
{
    ByteView view{data};
    if (starts_with(view, "\xEF\xBB\xBF")) {
        view = view.subspan(3);
    }
    return starts_with(view, "<?xml");
}

}  // namespace

CleanReport strip_svg(Input const& in, int out)
{
    auto const original = read_input(in, MAX_SVG, TOO_LARGE);
    // By its content: some tools save uncompressed drawings as .svgz.
    bool const compressed = starts_with(original, "\x1F\x8B");
    auto unpacked = compressed ? gunzip(original) : Unpacked{original, {}};
    if (unpacked.xml.size() > static_cast<std::size_t>(INT32_MAX)) {
        throw ProcessingError(TOO_LARGE);
    }
    auto const doc = parse_svg(unpacked.xml);
    Cleaner cleaner{doc.get()};
    auto removed = cleaner.clean();
    auto found = cleaner.take_findings();
    if (std::all_of(removed.begin(), removed.end(), is_kept_label) && unpacked.header.empty()) {
        if (!inspecting()) {
            write_output(out, original);  // nothing to take: the drawing stays byte for byte
        }
        removed.insert(removed.begin(), "(no metadata found)");
        return CleanReport{"svg", std::move(removed), true, std::move(found)};
    }
    if (!inspecting()) {
        auto xml = serialize(doc.get(), has_declaration(unpacked.xml));
        write_output(out, compressed ? gzip(xml) : xml);
    }
    removed.insert(removed.begin(), unpacked.header.begin(), unpacked.header.end());
    auto report = report_of("svg", std::move(removed), "(no metadata found)");
    report.found = std::move(found);
    return report;
}

}  // namespace korvello::metadata
