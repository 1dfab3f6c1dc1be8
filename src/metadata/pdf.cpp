// PDF: drops the document information dictionary and the catalog's XMP stream, then writes
// the whole document anew; the writer keeps only what the new trailer still reaches.
#include "metadata/families.h"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvello::metadata {
namespace {

// Receives the writer's output in our own buffer, sparing the copy a qpdf Buffer would cost.
class AppendTo : public Pipeline {
  public:
    explicit AppendTo(Bytes& out) : Pipeline("clean copy", nullptr), out_(out) {}
    void write(unsigned char const* data, size_t len) override
    {
        out_.insert(out_.end(), data, data + len);
    }
    void finish() override {}

  private:
    Bytes& out_;
};

// Makes the page tree a tree. A /Kids entry that leads to a /Pages node already walked (an
// ancestor of its own, or a node of another branch) sends readers round forever or makes
// them refuse the file, as qpdf does. Such an entry holds no page the walk has not met, so
// it is dropped, and the nodes walked after it count their pages anew. The walk keeps its
// own stack: a hostile tree is as deep as it likes.
void break_page_tree_loops(QPDF& pdf)
{
    struct Node {
        QPDFObjectHandle node, kids;
        int next = 0;           // the next entry of `kids` to look at
        long long pages = 0;    // leaves below the entries already looked at
    };
    std::set<QPDFObjGen> walked;  // /Pages nodes and /Kids arrays, by their object
    auto first_visit = [&](QPDFObjectHandle const& obj) {
        return !obj.isIndirect() || walked.insert(obj.getObjGen()).second;
    };
    std::vector<Node> path;
    bool dropped = false;
    auto enter = [&](QPDFObjectHandle node) {
        auto kids = node.getKey("/Kids");
        if (!kids.isArray()) {
            kids = QPDFObjectHandle::newArray();
        } else if (!first_visit(kids)) {  // another node's entries: all walked already
            kids = QPDFObjectHandle::newArray();
            node.replaceKey("/Kids", kids);
            dropped = true;
        }
        path.push_back({std::move(node), std::move(kids)});
    };
    auto root = pdf.getRoot().getKey("/Pages");
    if (!root.isDictionary()) {
        return;
    }
    first_visit(root);
    enter(root);
    while (!path.empty()) {
        auto& top = path.back();
        if (top.next < top.kids.getArrayNItems()) {
            auto kid = top.kids.getArrayItem(top.next);
            if (!kid.isDictionary()) {
                ++top.next;
            } else if (!kid.hasKey("/Kids")) {
                ++top.next;
                ++top.pages;
            } else if (!first_visit(kid)) {
                top.kids.eraseItem(top.next);
                dropped = true;
            } else {
                ++top.next;
                enter(std::move(kid));  // `top` is not used again
            }
            continue;
        }
        auto done = std::move(path.back());
        path.pop_back();
        if (dropped) {
            done.node.replaceKey("/Count", QPDFObjectHandle::newInteger(done.pages));
        }
        if (!path.empty()) {
            path.back().pages += done.pages;
        }
    }
}

void open_quietly(QPDF& pdf, Bytes const& data)
{
    pdf.setSuppressWarnings(true);  // qpdf reports repairs on stderr otherwise; we print nothing
    try {
        pdf.processMemoryFile("input.pdf", reinterpret_cast<char const*>(data.data()),
                              data.size());
        pdf.getRoot();  // a file without a usable catalog is no document qpdf can write
        break_page_tree_loops(pdf);
    } catch (std::exception const&) {
        throw ProcessingError("Could not read this PDF (it may be encrypted or corrupt).");
    }
}

// Info keys are PDF names, bytes that need not be UTF-8, while a label is text that crosses
// JSON: a byte that does not start a valid sequence becomes U+FFFD.
std::string as_label(std::string_view name)
{
    std::string label;
    for (std::size_t i = 0; i < name.size();) {
        auto const at = [&](std::size_t k) { return static_cast<unsigned char>(name[i + k]); };
        auto const lead = at(0);
        std::size_t const len = lead < 0x80                   ? 1
                                : lead >= 0xC2 && lead <= 0xDF ? 2
                                : lead >= 0xE0 && lead <= 0xEF ? 3
                                : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                               : 0;
        bool valid = len > 0 && i + len <= name.size();
        for (std::size_t k = 1; valid && k < len; ++k) {
            valid = (at(k) & 0xC0) == 0x80;
        }
        if (valid && len > 2) {  // no overlong forms, surrogates or code points past U+10FFFF
            valid = !(lead == 0xE0 && at(1) < 0xA0) && !(lead == 0xED && at(1) > 0x9F) &&
                    !(lead == 0xF0 && at(1) < 0x90) && !(lead == 0xF4 && at(1) > 0x8F);
        }
        if (valid) {
            label.append(name.substr(i, len));
            i += len;
        } else {
            label += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return label;
}

// Lists the keys of a non-empty Info dictionary and detaches it from the trailer; `detached`
// gets the object it was, so the write can check that nothing else still carries it.
void remove_info(QPDF& pdf, std::vector<std::string>& removed, std::vector<QPDFObjGen>& detached)
{
    auto trailer = pdf.getTrailer();
    auto info = trailer.getKey("/Info");
    if (!info.isDictionary()) {
        return;
    }
    auto const keys = info.getKeys();
    if (keys.empty()) {
        return;
    }
    for (auto const& key : keys) {
        removed.push_back(as_label(std::string_view{key}.substr(1)));
    }
    if (info.isIndirect()) {
        detached.push_back(info.getObjGen());
    }
    trailer.removeKey("/Info");
}

void remove_catalog_xmp(QPDF& pdf, std::vector<std::string>& removed,
                        std::vector<QPDFObjGen>& detached)
{
    auto root = pdf.getRoot();
    if (!root.hasKey("/Metadata")) {
        return;
    }
    removed.push_back("XMP metadata");
    auto const xmp = root.getKey("/Metadata");
    if (xmp.isIndirect()) {
        detached.push_back(xmp.getObjGen());
    }
    root.removeKey("/Metadata");
}

struct Written {
    Bytes data;
    std::vector<QPDFObjGen> still_reached;  // detached objects the writer carried over anyway
};

Written write_whole(QPDF& pdf, std::size_t input_size, std::vector<QPDFObjGen> const& detached)
{
    Written out;
    // Reserved pages cost no memory until written; the reserve only spares regrowth copies.
    out.data.reserve(input_size + input_size / 2 + 4096);
    AppendTo sink{out.data};
    QPDFWriter writer{pdf};
    writer.setOutputPipeline(&sink);
    writer.write();
    for (auto const& og : detached) {
        if (writer.getRenumberedObjGen(og).getObj() != 0) {
            out.still_reached.push_back(og);
        }
    }
    return out;
}

// What a removed dictionary or stream may be when another object still refers to it: the
// Info dictionary (untyped) or an XMP stream. Anything else is structure the document needs,
// reached through a broken reference, and stays.
bool is_metadata_object(QPDF& pdf, QPDFObjGen og)
{
    auto obj = pdf.getObject(og);
    if (obj.isStream()) {
        return obj.getDict().getKey("/Type").isNameAndEquals("/Metadata");
    }
    return obj.isDictionary() && !obj.hasKey("/Type") && !obj.isSameObjectAs(pdf.getRoot());
}

// Nulls the removed objects that some other reference kept alive; true when it nulled any.
bool null_still_reached(QPDF& pdf, std::vector<QPDFObjGen> const& reached)
{
    bool nulled = false;
    for (auto const& og : reached) {
        if (is_metadata_object(pdf, og)) {
            pdf.replaceObject(og, QPDFObjectHandle::newNull());
            nulled = true;
        }
    }
    return nulled;
}

}  // namespace

StripResult strip_pdf(Bytes const& data)
{
    QPDF pdf;
    open_quietly(pdf, data);

    std::vector<std::string> removed;
    std::vector<QPDFObjGen> detached;
    best_effort([&] { remove_info(pdf, removed, detached); });
    best_effort([&] { remove_catalog_xmp(pdf, removed, detached); });

    auto out = write_whole(pdf, data.size(), detached);
    if (null_still_reached(pdf, out.still_reached)) {
        out.data = Bytes{};  // frees the first copy before the second is written
        out = write_whole(pdf, data.size(), {});
    }
    if (removed.empty()) {
        removed.emplace_back("(no document metadata found)");
    }
    return {std::move(out.data), CleanReport{"pdf", std::move(removed)}};
}

}  // namespace korvello::metadata
