// PDF: drops the document information dictionary and the catalog's XMP stream, then writes
// the whole document anew; the writer keeps only what the new trailer still reaches.
#include "metadata/families.h"

#include <qpdf/FileInputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace korvello::metadata {
namespace {

// Passes the writer's output to the copy's file in large writes; a failed write is the
// copy's failure to save, not the document's.
class ToFile : public Pipeline {
  public:
    explicit ToFile(int fd) : Pipeline("clean copy", nullptr), fd_(fd) { buffer_.reserve(SIZE); }
    void write(unsigned char const* data, size_t len) override
    {
        if (buffer_.size() + len > SIZE) {
            flush();
        }
        if (len >= SIZE) {
            write_output(fd_, ByteView{data, len});
            return;
        }
        buffer_.insert(buffer_.end(), data, data + len);
    }
    void finish() override { flush(); }

  private:
    static constexpr std::size_t SIZE = 1 << 20;
    void flush()
    {
        write_output(fd_, buffer_);
        buffer_.clear();
    }
    int fd_;
    Bytes buffer_;
};

// A descriptor's file as qpdf reads it: through a stream of its own, so the caller's
// descriptor and its offset stay as they were.
std::shared_ptr<InputSource> file_source(int fd)
{
    int const own = ::dup(fd);
    std::FILE* file = own >= 0 ? ::fdopen(own, "rb") : nullptr;
    if (!file) {
        if (own >= 0) {
            ::close(own);
        }
        throw std::system_error(errno, std::generic_category(), "open");
    }
    std::rewind(file);
    auto source = std::make_shared<FileInputSource>();
    source->setFile("input.pdf", file, true);
    return source;
}

// Makes the page tree a tree. A /Kids entry that leads to a /Pages node already walked (an
// ancestor of its own, or a node of another branch) sends readers round forever or makes
// them refuse the file, as qpdf does. Such an entry holds no page the walk has not met, so
// it is dropped, and the nodes walked after it count their pages anew. The walk keeps its
// own stack: a hostile tree is as deep as it likes.
void break_page_tree_loops(QPDF& pdf)
{
    struct Node {
        QPDFObjectHandle node, kids;
        int next = 0;         // the next entry of `kids` to look at
        long long pages = 0;  // leaves below the entries already looked at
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

void open_quietly(QPDF& pdf, Input const& in)
{
    pdf.setSuppressWarnings(true);  // qpdf reports repairs on stderr otherwise; we print nothing
    auto source = file_source(in.fd);
    try {
        pdf.processInputSource(source);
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
        // clang-format off
        std::size_t const len = lead < 0x80                    ? 1
                                : lead >= 0xC2 && lead <= 0xDF ? 2
                                : lead >= 0xE0 && lead <= 0xEF ? 3
                                : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                               : 0;
        // clang-format on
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

// Writes the whole document into `fd` and returns the detached objects the writer carried
// over anyway.
std::vector<QPDFObjGen> write_whole(QPDF& pdf, int fd, std::vector<QPDFObjGen> const& detached)
{
    ToFile sink{fd};
    QPDFWriter writer{pdf};
    writer.setOutputPipeline(&sink);
    if (!pdf.isEncrypted()) {
        // A new identifier, both halves, from the copy's own bytes: the original's first half
        // would tie the copy to it, and qpdf's default seed is the time of the write. An
        // encrypted file keeps its identifier, since its key is derived from it.
        pdf.getTrailer().removeKey("/ID");
        writer.setDeterministicID(true);
    }
    writer.write();
    std::vector<QPDFObjGen> still_reached;
    for (auto const& og : detached) {
        if (writer.getRenumberedObjGen(og).getObj() != 0) {
            still_reached.push_back(og);
        }
    }
    return still_reached;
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

CleanReport strip_pdf(Input const& in, int fd)
{
    QPDF pdf;
    open_quietly(pdf, in);

    std::vector<std::string> removed;
    std::vector<QPDFObjGen> detached;
    best_effort([&] { remove_info(pdf, removed, detached); });
    best_effort([&] { remove_catalog_xmp(pdf, removed, detached); });

    if (null_still_reached(pdf, write_whole(pdf, fd, detached))) {
        restart_output(fd);
        write_whole(pdf, fd, {});
    }
    return report_of("pdf", std::move(removed), "(no document metadata found)");
}

}  // namespace korvello::metadata
