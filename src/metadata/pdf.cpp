// PDF: drops the document information dictionary and the catalog's XMP stream, every other
// metadata stream, application data and annotation authors, strips the metadata segments of
// JPEG and JPEG 2000 images in place, cleans attachments through the engine, then writes the
// whole document anew; the writer keeps only what the new trailer still reaches. Streams are
// copied as they stand unless their content is edited, so a stream costs what its bytes cost.
#include "metadata/families.h"
#include "metadata/image_findings.h"
#include "metadata/members.h"
#include "support/stop.h"
#include "support/text.h"

#include <qpdf/InputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace korvello::metadata {
namespace {

constexpr char const* UNREADABLE = "Could not read this PDF (it may be encrypted or corrupt).";
constexpr char const* TOO_DEEP = "This PDF's page tree is too deep to clean safely.";

// No producer nests page-tree nodes more than a few levels; a hostile file nests a hundred
// thousand, and the writer's work on each level grows with the depth.
constexpr std::size_t MAX_PAGE_TREE_DEPTH = 1024;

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

// A descriptor's file as qpdf reads it, through a window of its own read with pread: the
// caller's offset stays as it was, and qpdf's tokenizer, which asks where it is before every
// token, costs no system call (a stdio stream answers each ask with lseek: 3 million of
// them for a 100,000-object file).
class PreadSource : public InputSource {
  public:
    explicit PreadSource(int fd) : fd_(::dup(fd))
    {
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "open");
        }
    }
    PreadSource(PreadSource const&) = delete;
    PreadSource& operator=(PreadSource const&) = delete;
    ~PreadSource() override { ::close(fd_); }

    std::string const& getName() const override { return name_; }
    qpdf_offset_t tell() override { return at_; }
    void rewind() override { at_ = 0; }
    void unreadCh(char) override { at_ = at_ > 0 ? at_ - 1 : 0; }

    void seek(qpdf_offset_t offset, int whence) override
    {
        auto const base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? at_ : size();
        if (offset < 0 && -offset > base) {
            throw std::runtime_error("seek before the start of the PDF");
        }
        at_ = base + offset;
    }

    size_t read(char* into, size_t length) override
    {
        last_offset = at_;
        std::size_t done = 0;
        while (done < length) {
            if (at_ < window_start_ || at_ >= window_start_ + window_len_) {
                if (length - done >= WINDOW) {  // a large read skips the window
                    auto const n = pread_at(into + done, length - done, at_);
                    done += n;
                    at_ += static_cast<qpdf_offset_t>(n);
                    break;
                }
                window_start_ = at_;
                window_len_ = static_cast<qpdf_offset_t>(pread_at(window_, WINDOW, at_));
                if (window_len_ == 0) {
                    break;
                }
            }
            auto const from = static_cast<std::size_t>(at_ - window_start_);
            auto const n = std::min(length - done, static_cast<std::size_t>(window_len_) - from);
            std::memcpy(into + done, window_ + from, n);
            done += n;
            at_ += static_cast<qpdf_offset_t>(n);
        }
        return done;
    }

    qpdf_offset_t findAndSkipNextEOL() override
    {
        char ch = 0;
        while (read(&ch, 1) == 1) {
            if (ch == '\r' || ch == '\n') {
                auto const eol = at_ - 1;
                while (read(&ch, 1) == 1) {
                    if (ch != '\r' && ch != '\n') {
                        --at_;
                        break;
                    }
                }
                return eol;
            }
        }
        return at_;
    }

  private:
    static constexpr std::size_t WINDOW = 64 * 1024;

    std::size_t pread_at(char* into, std::size_t length, qpdf_offset_t offset)
    {
        for (;;) {
            auto const n = ::pread(fd_, into, length, offset);
            if (n >= 0) {
                return static_cast<std::size_t>(n);
            }
            if (errno != EINTR) {
                throw std::system_error(errno, std::generic_category(), "read");
            }
        }
    }

    qpdf_offset_t size()
    {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            throw std::system_error(errno, std::generic_category(), "stat");
        }
        return st.st_size;
    }

    int fd_;
    std::string name_ = "input.pdf";
    qpdf_offset_t at_ = 0;
    char window_[WINDOW];
    qpdf_offset_t window_start_ = 0;
    qpdf_offset_t window_len_ = 0;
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
        if (path.size() == MAX_PAGE_TREE_DEPTH) {
            throw ProcessingError(TOO_DEEP);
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
    auto source = std::make_shared<PreadSource>(in.fd);
    try {
        pdf.processInputSource(source);
        pdf.getRoot();  // a file without a usable catalog is no document qpdf can write
        break_page_tree_loops(pdf);
    } catch (ProcessingError const&) {
        throw;
    } catch (std::exception const&) {
        throw ProcessingError(UNREADABLE);
    }
}

// Lists the keys of a non-empty Info dictionary and detaches it from the trailer; `detached`
// gets the object it was, so the write can check that nothing else still carries it.
void find_stream_xmp(QPDFObjectHandle stream, std::string const& label, Findings& findings);

// An Info entry's value in the findings, under its own label.
void find_info(std::string const& label, QPDFObjectHandle value, Findings& findings)
{
    if (!value.isString()) {
        findings.others(label, 1, "values");
        return;
    }
    auto const text = value.getUTF8Value();
    // clang-format off
    struct Known { char const* key; Group group; char const* name; bool time; };
    static constexpr Known KNOWN[] = {
        {"Author",       Group::People, "Author",       false},
        {"Creator",      Group::Device, "Created with", false},
        {"Producer",     Group::Device, "Software",     false},
        {"CreationDate", Group::Times,  "Created",      true},
        {"ModDate",      Group::Times,  "Modified",     true},
    };
    // clang-format on
    for (auto const& known : KNOWN) {
        if (label == known.key) {
            findings.add(label, known.group, known.name, known.time ? shown_time(text) : text);
            return;
        }
    }
    findings.add(label, Group::Other, label, text);
}

void remove_info(QPDF& pdf, std::vector<std::string>& removed, std::vector<QPDFObjGen>& detached,
                 Findings& findings)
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
        // Info keys are PDF names, bytes that need not be UTF-8; a label crosses JSON.
        removed.push_back(support::valid_utf8(std::string_view{key}.substr(1)));
        find_info(removed.back(), info.getKey(key), findings);
    }
    if (info.isIndirect()) {
        detached.push_back(info.getObjGen());
    }
    trailer.removeKey("/Info");
}

void remove_catalog_xmp(QPDF& pdf, std::vector<std::string>& removed,
                        std::vector<QPDFObjGen>& detached, Findings& findings)
{
    auto root = pdf.getRoot();
    if (!root.hasKey("/Metadata")) {
        return;
    }
    removed.push_back("XMP metadata");
    auto const xmp = root.getKey("/Metadata");
    find_stream_xmp(xmp, removed.back(), findings);
    if (xmp.isIndirect()) {
        detached.push_back(xmp.getObjGen());
    }
    root.removeKey("/Metadata");
}

// ---- Streams whose content the cleaning reads: decoded under a bound.

// Keeps at most `cap` bytes of what a decoder writes, and stops the decoder past them.
class Bounded : public Pipeline {
  public:
    explicit Bounded(std::size_t cap) : Pipeline("bounded", nullptr), cap_(cap) {}
    void write(unsigned char const* data, size_t len) override
    {
        if (len > cap_ - data_.size()) {
            full_ = true;
            throw std::length_error("stream data past its bound");
        }
        data_.insert(data_.end(), data, data + len);
    }
    void finish() override {}
    Bytes data_;
    bool full_ = false;

  private:
    std::size_t cap_;
};

enum class Decoded { Whole, Cut, Failed };

// The stream's content through every filter it has, up to `cap` bytes into `data`: Cut when
// there is more; Failed when a filter is damaged or not one qpdf undoes without loss.
Decoded decode_bounded(QPDFObjectHandle stream, std::size_t cap, Bytes& data)
{
    Bounded sink{cap};
    bool filtered = false;
    bool const whole = stream.pipeStreamData(&sink, &filtered, 0, qpdf_dl_generalized, true);
    data = std::move(sink.data_);
    if (sink.full_) {
        return Decoded::Cut;
    }
    return whole && filtered ? Decoded::Whole : Decoded::Failed;
}

std::string as_string(ByteView data)
{
    return {reinterpret_cast<char const*>(data.data()), data.size()};
}

// An XMP packet is a few kilobytes; one past this bound is read no further than it.
constexpr std::size_t MAX_XMP = std::size_t{4} << 20;

void find_stream_xmp(QPDFObjectHandle stream, std::string const& label, Findings& findings)
{
    if (!stream.isStream()) {
        return;
    }
    best_effort([&] {
        Bytes packet;
        if (decode_bounded(stream, MAX_XMP, packet) == Decoded::Whole) {
            find_xmp(as_string(packet), label, findings);
        }
    });
}

// ---- Image streams: the metadata spliced out of the coded data, which is copied byte for
// byte, so every reader draws the same pixels.

bool starts_with(ByteView data, std::string_view tag)
{
    return data.size() >= tag.size() &&
           std::equal(tag.begin(), tag.end(), data.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// A JPEG without its APPn and COM segments. Adobe's APP14 stays (it says how the colours are
// coded), and so does the JFIF header, which decoders also read for the colours, without its
// thumbnail. Empty when there is nothing to remove or the data is no JPEG; whatever follows
// a damaged segment is kept as it stands.
Bytes without_jpeg_metadata(ByteView d)
{
    if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) {
        return {};
    }
    Bytes out{0xFF, 0xD8};
    bool removed = false;
    std::size_t i = 2;
    auto copy = [&](std::size_t end) {
        out.insert(out.end(), d.begin() + static_cast<std::ptrdiff_t>(i),
                   d.begin() + static_cast<std::ptrdiff_t>(end));
        i = end;
    };
    while (i < d.size()) {
        std::size_t m = i + 1;  // past any fill bytes, the marker's code
        while (m < d.size() && d[m] == 0xFF) {
            ++m;
        }
        if (d[i] != 0xFF || m + 3 > d.size() || d[m] == 0xD9) {
            copy(d.size());
            break;
        }
        auto const marker = d[m];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
            copy(m + 1);
            continue;
        }
        std::size_t const length = static_cast<std::size_t>(d[m + 1]) << 8 | d[m + 2];
        std::size_t const end = m + 1 + length;
        if (length < 2 || end > d.size()) {
            copy(d.size());
            break;
        }
        auto const payload = d.subspan(m + 3, length - 2);
        bool const app = marker >= 0xE0 && marker <= 0xEF;
        if (marker == 0xE0 && starts_with(payload, {"JFIF\0", 5}) && payload.size() >= 14) {
            out.insert(out.end(), {0xFF, 0xE0, 0x00, 0x10});
            out.insert(out.end(), payload.begin(), payload.begin() + 12);
            out.insert(out.end(), {0x00, 0x00});
            removed = removed || payload.size() != 14 || payload[12] != 0 || payload[13] != 0;
            i = end;
        } else if ((app && !(marker == 0xEE && starts_with(payload, "Adobe"))) || marker == 0xFE) {
            removed = true;
            i = end;
        } else {
            copy(end);
        }
        if (marker == 0xDA) {  // the coded scan runs to the next marker that is not a restart
            std::size_t j = i;
            while (j + 1 < d.size() && !(d[j] == 0xFF && d[j + 1] != 0x00 && d[j + 1] != 0xFF &&
                                         !(d[j + 1] >= 0xD0 && d[j + 1] <= 0xD7))) {
                ++j;
            }
            copy(j + 1 < d.size() ? j : d.size());
        }
    }
    return removed ? out : Bytes{};
}

std::uint64_t be(ByteView d, std::size_t at, int n)
{
    std::uint64_t v = 0;
    for (int k = 0; k < n; ++k) {
        v = v << 8 | d[at + static_cast<std::size_t>(k)];
    }
    return v;
}

// A JP2 or JPX file without its XML, UUID, UUID-info and association boxes (the last carry
// labels and XML, GML positions among them). Empty when there is nothing to remove or the
// data is no such file.
Bytes without_jpx_metadata(ByteView d)
{
    static constexpr std::string_view SIGNATURE{"\0\0\0\x0CjP  \r\n\x87\n", 12};
    if (!starts_with(d, SIGNATURE)) {
        return {};
    }
    Bytes out;
    bool removed = false;
    std::size_t i = 0;
    while (d.size() - i >= 8) {
        std::uint64_t length = be(d, i, 4);
        std::size_t header = 8;
        if (length == 1 && d.size() - i >= 16) {
            length = be(d, i + 8, 8);
            header = 16;
        } else if (length == 0) {
            length = d.size() - i;
        }
        if (length < header || length > d.size() - i) {
            break;
        }
        auto const type = d.subspan(i + 4, 4);
        auto const end = i + static_cast<std::size_t>(length);
        if (starts_with(type, "xml ") || starts_with(type, "uuid") || starts_with(type, "uinf") ||
            starts_with(type, "asoc")) {
            removed = true;
        } else {
            out.insert(out.end(), d.begin() + static_cast<std::ptrdiff_t>(i),
                       d.begin() + static_cast<std::ptrdiff_t>(end));
        }
        i = end;
    }
    out.insert(out.end(), d.begin() + static_cast<std::ptrdiff_t>(i), d.end());
    return removed ? out : Bytes{};
}

// Where annotations' findings go until their count names the label.
constexpr char const* ANNOTATIONS = "annotations";

// What the deeper cleaning found, for the report.
struct Found {
    std::map<std::string, int> xmp;  // by the label of the object that carried it
    int piece_info = 0, last_modified = 0;
    std::set<std::string> authors;
    int annotation_dates = 0;  // dates and names of annotations without an author
    int jpeg = 0, jpx = 0;
    bool attachment_dates = false, attachment_paths = false;
    std::vector<std::string> members, kept;  // the attachments' own labels; those kept as is
    Findings findings;

    // The labels, and the findings filed under them.
    void append_to(std::vector<std::string>& removed);
};

void Found::append_to(std::vector<std::string>& removed)
{
    for (auto const* label : {"page XMP", "image XMP", "form XMP", "font XMP", "annotation XMP",
                              "attachment XMP", "object XMP"}) {
        if (xmp.contains(label)) {
            removed.emplace_back(label);
        }
    }
    if (piece_info > 0) {
        removed.emplace_back("application data (PieceInfo)");
    }
    if (last_modified > 0) {
        removed.emplace_back("last-modified dates");
    }
    if (!authors.empty()) {
        auto const n = authors.size();
        removed.push_back("annotations (" + std::to_string(n) +
                          (n == 1 ? " author)" : " authors)"));
    } else if (annotation_dates > 0) {
        removed.emplace_back("annotation dates");
    }
    if (!authors.empty() || annotation_dates > 0) {
        findings.relabel(ANNOTATIONS, removed.back());
    }
    if (jpeg > 0) {
        removed.push_back("JPEG metadata in images (" + std::to_string(jpeg) + ")");
    }
    if (jpx > 0) {
        removed.push_back("JPEG 2000 metadata in images (" + std::to_string(jpx) + ")");
    }
    if (attachment_dates) {
        removed.emplace_back("attachment dates");
    }
    if (attachment_paths) {
        removed.emplace_back("attachment paths");
    }
    removed.insert(removed.end(), members.begin(), members.end());
    removed.insert(removed.end(), kept.begin(), kept.end());
}

// Splices the metadata out of a JPEG or JPEG 2000 stream, under whatever general filters
// wrap it (decoded under a bound; a stream past it stays as it is).
void strip_image_stream(QPDF& pdf, QPDFObjectHandle stream, Found& found)
{
    auto dict = stream.getDict();
    auto filter = dict.getKey("/Filter");
    auto filters =
        filter.isArray() ? filter.getArrayAsVector() : std::vector<QPDFObjectHandle>{filter};
    if (filters.empty() || !filters.back().isName()) {
        return;
    }
    auto codec = filters.back().getName();
    bool const jpeg = codec == "/DCTDecode" || codec == "/DCT";
    if (!jpeg && codec != "/JPXDecode") {
        return;
    }
    auto parms = dict.getKey("/DecodeParms");
    auto const raw = stream.getRawStreamData();
    Bytes coded;
    if (filters.size() == 1) {
        coded.assign(raw->getBuffer(), raw->getBuffer() + raw->getSize());
    } else {
        auto const n = static_cast<int>(filters.size()) - 1;
        auto leading = QPDFObjectHandle::newArray(std::vector(filters.begin(), filters.end() - 1));
        auto leading_parms = QPDFObjectHandle::newNull();
        if (parms.isArray() && parms.getArrayNItems() == n + 1) {
            auto items = parms.getArrayAsVector();
            leading_parms = QPDFObjectHandle::newArray(std::vector(items.begin(), items.end() - 1));
        }
        auto inner = pdf.newStream();  // never referenced, so never written
        inner.replaceStreamData(as_string({raw->getBuffer(), raw->getSize()}), leading,
                                leading_parms);
        if (decode_bounded(inner, std::max<std::size_t>(raw->getSize(), 1) * 16, coded) !=
            Decoded::Whole) {
            return;
        }
    }
    auto const clean = jpeg ? without_jpeg_metadata(coded) : without_jpx_metadata(coded);
    if (clean.empty()) {
        return;
    }
    Findings image;
    find_image(coded, image);
    found.findings.add_member("image " + std::to_string(stream.getObjectID()), image.take());
    auto codec_parms = QPDFObjectHandle::newNull();
    if (parms.isArray() && parms.getArrayNItems() == static_cast<int>(filters.size())) {
        codec_parms = parms.getArrayItem(parms.getArrayNItems() - 1);
    } else if (filters.size() == 1 && parms.isDictionary()) {
        codec_parms = parms;
    }
    stream.replaceStreamData(as_string(clean), filters.back(), codec_parms);
    ++(jpeg ? found.jpeg : found.jpx);
}

// ---- Dictionaries: metadata streams, application data and annotation authors.

bool has_name(QPDFObjectHandle dict, char const* key, std::initializer_list<char const*> names)
{
    auto value = dict.getKey(key);
    return std::any_of(names.begin(), names.end(),
                       [&](char const* name) { return value.isNameAndEquals(name); });
}

bool is_annotation(QPDFObjectHandle dict)
{
    return dict.getKey("/Type").isNameAndEquals("/Annot") ||
           (dict.getKey("/Subtype").isName() && dict.getKey("/Rect").isArray());
}

// Annotations whose /T is the author (PDF's markup annotations, and the pop-up that shows
// one); a widget's /T is its form field's name, and stays.
bool has_author(QPDFObjectHandle dict)
{
    return has_name(dict, "/Subtype",
                    {"/Text", "/FreeText", "/Line", "/Square", "/Circle", "/Polygon", "/PolyLine",
                     "/Highlight", "/Underline", "/Squiggly", "/StrikeOut", "/Stamp", "/Caret",
                     "/Ink", "/FileAttachment", "/Sound", "/Redact", "/Projection", "/Popup"});
}

char const* xmp_owner(QPDFObjectHandle dict, bool stream)
{
    if (stream) {
        return has_name(dict, "/Subtype", {"/Image"})       ? "image XMP"
               : has_name(dict, "/Subtype", {"/Form"})      ? "form XMP"
               : has_name(dict, "/Type", {"/EmbeddedFile"}) ? "attachment XMP"
               : has_name(dict, "/Subtype", {"/Type1C", "/CIDFontType0C", "/OpenType"})
                   ? "font XMP"
                   : "object XMP";
    }
    return has_name(dict, "/Type", {"/Page"})                      ? "page XMP"
           : has_name(dict, "/Type", {"/Font", "/FontDescriptor"}) ? "font XMP"
           : is_annotation(dict)                                   ? "annotation XMP"
           : has_name(dict, "/Type", {"/Filespec"})                ? "attachment XMP"
                                                                   : "object XMP";
}

bool remove_key(QPDFObjectHandle dict, char const* key)
{
    if (!dict.hasKey(key)) {
        return false;
    }
    dict.removeKey(key);
    return true;
}

void clean_dictionary(QPDFObjectHandle dict, bool stream, bool catalog, Found& found)
{
    if (!catalog && dict.hasKey("/Metadata")) {
        auto const* owner = xmp_owner(dict, stream);
        found.xmp[owner]++;
        find_stream_xmp(dict.getKey("/Metadata"), owner, found.findings);
        dict.removeKey("/Metadata");
    }
    found.piece_info += remove_key(dict, "/PieceInfo");
    found.last_modified += remove_key(dict, "/LastModified");
    if (stream || !is_annotation(dict)) {
        return;
    }
    if (auto date = dict.getKey("/M"); date.isString()) {
        found.findings.add(ANNOTATIONS, Group::Times, "Annotation date",
                           shown_time(date.getUTF8Value()));
    }
    int dates = remove_key(dict, "/M");
    if (has_author(dict)) {
        if (auto author = dict.getKey("/T"); author.isString()) {
            found.authors.insert(author.getUTF8Value());
            found.findings.add(ANNOTATIONS, Group::People, "Annotation author",
                               author.getUTF8Value());
        }
        dates +=
            remove_key(dict, "/T") + remove_key(dict, "/CreationDate") + remove_key(dict, "/NM");
    }
    found.annotation_dates += dates;
}

// ---- Attachments: cleaned through the engine by their names.

// The last part of a path, in either form; the rest names folders of the sender's machine.
std::string base_name(std::string const& path)
{
    auto const slash = path.find_last_of("/\\");
    return slash == std::string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
}

// A decoded attachment may hold 64 times its stored bytes and 32 MiB more; past that
// it is a decompression bomb, refused before it is held.
std::size_t attachment_bound(std::size_t stored)
{
    auto const bound = (std::uint64_t{32} << 20) + std::uint64_t{stored} * 64;
    return static_cast<std::size_t>(std::min(bound, MAX_MEMBER_BYTES));
}

void clean_attachment(QPDFObjectHandle file, std::string const& name, Found& found)
{
    auto dict = file.getDict();
    if (auto params = dict.getKey("/Params"); params.isDictionary()) {
        for (auto const* key : {"/CreationDate", "/ModDate", "/CheckSum", "/Mac"}) {
            if (auto value = params.getKey(key);
                value.isString() && std::string_view{key}.ends_with("Date")) {
                found.findings.add("attachment dates", Group::Times, "Attachment date",
                                   shown_time(value.getUTF8Value()));
            }
            found.attachment_dates = remove_key(params, key) || found.attachment_dates;
        }
    }
    auto const label = "attachment " + name;
    auto failed = [&](std::string const& why) {
        return ProcessingError("Could not clean " + label + " inside this file: " + why);
    };
    Bytes head;
    auto const known = decode_bounded(file, 4096, head);
    if (detect_family(_ext(name), head) == Family::Unsupported) {
        found.kept.push_back(label + ": kept as is");
        return;
    }
    auto decoded = Decoded::Whole;
    Bytes content = std::move(head);
    if (known != Decoded::Whole) {
        auto stored = dict.getKey("/Length");
        auto const size = stored.isInteger() ? static_cast<std::size_t>(stored.getUIntValue()) : 0;
        decoded = decode_bounded(file, attachment_bound(size), content);
    }
    if (decoded == Decoded::Cut) {
        throw failed("it is too large to clean safely.");
    }
    if (decoded == Decoded::Failed) {
        throw failed("it could not be read.");
    }
    auto member = clean_member(label, content);
    if (!member) {
        found.kept.push_back(label + ": kept as is");
        return;
    }
    file.replaceStreamData(as_string(member->data), QPDFObjectHandle::newNull(),
                           QPDFObjectHandle::newNull());
    file.setFilterOnWrite(true);  // the writer compresses the clean copy
    if (auto params = dict.getKey("/Params"); params.isDictionary()) {
        params.replaceKey(
            "/Size", QPDFObjectHandle::newInteger(static_cast<long long>(member->data.size())));
    }
    append_member_labels(found.members, label, member->report);
    append_member_findings(found.findings, label, member->report);
}

// A file specification: its names cut to file names, each embedded file it carries cleaned
// once, whichever specifications share it.
void clean_file_spec(QPDFObjectHandle filespec, std::set<QPDFObjGen>& cleaned, Found& found)
{
    std::string name;
    for (auto const* key : {"/UF", "/F", "/Unix", "/DOS", "/Mac"}) {
        auto value = filespec.getKey(key);
        if (!value.isString()) {
            continue;
        }
        auto const full = value.getUTF8Value();
        auto const base = base_name(full);
        if (base != full) {
            found.findings.add("attachment paths", Group::Location, "Attachment path", full);
            filespec.replaceKey(key, QPDFObjectHandle::newUnicodeString(base));
            found.attachment_paths = true;
        }
        if (name.empty()) {
            name = support::valid_utf8(base);
        }
    }
    if (name.empty()) {
        name = "(unnamed)";
    }
    auto files = filespec.getKey("/EF");
    for (auto const& key : files.getKeys()) {
        auto file = files.getKey(key);
        if (file.isStream() && cleaned.insert(file.getObjGen()).second) {
            clean_attachment(file, name, found);
        }
    }
}

// Walks every object the trailer reaches, and every dictionary and array inside each, with
// a stack of its own: a hostile file nests and chains as deep as it likes. Objects nothing
// reaches are not written, so they are left alone.
void clean_deeper(QPDF& pdf, Found& found)
{
    auto const root = pdf.getRoot().getObjGen();
    std::set<QPDFObjGen> seen;
    std::vector<QPDFObjectHandle> filespecs;
    std::vector<QPDFObjectHandle> todo{pdf.getTrailer()};
    while (!todo.empty()) {
        support::check_stop();
        auto item = std::move(todo.back());
        todo.pop_back();
        if (item.isIndirect() && !seen.insert(item.getObjGen()).second) {
            continue;
        }
        bool const stream = item.isStream();
        if (stream) {
            strip_image_stream(pdf, item, found);
            // Copied as it stands: the writer would undo and redo its filters otherwise, and a
            // filter bomb would cost what it inflates to. Streams without a filter, ours among
            // them, are still compressed, at the cost of their bytes.
            if (!item.getDict().getKey("/Filter").isNull()) {
                item.setFilterOnWrite(false);
            }
            item = item.getDict();
        }
        std::vector<QPDFObjectHandle> children;
        if (item.isDictionary()) {
            // the catalog's XMP is the document's, reported on its own
            clean_dictionary(item, stream, item.isIndirect() && item.getObjGen() == root, found);
            if (item.getKey("/EF").isDictionary()) {
                filespecs.push_back(item);
            }
            for (auto const& [key, value] : item.getDictAsMap()) {
                children.push_back(value);
            }
        } else if (item.isArray()) {
            children = item.getArrayAsVector();
        }
        for (auto& child : children) {
            if (child.isDictionary() || child.isArray() || child.isStream()) {
                todo.push_back(child);
            }
        }
    }
    std::set<QPDFObjGen> cleaned;
    for (auto& filespec : filespecs) {
        clean_file_spec(filespec, cleaned, found);
    }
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
    Found found;
    best_effort([&] { remove_info(pdf, removed, detached, found.findings); });
    best_effort([&] { remove_catalog_xmp(pdf, removed, detached, found.findings); });
    try {
        clean_deeper(pdf, found);
    } catch (ProcessingError const&) {
        throw;
    } catch (OutputError const&) {
        throw;
    } catch (
        std::exception const&) {  // qpdf on a damaged object: no copy is better than a leaky one
        throw ProcessingError(UNREADABLE);
    }
    found.append_to(removed);

    // Attachments kept as they are were not cleaned, but nothing was removed from them either.
    bool const only_kept =
        !removed.empty() && std::all_of(removed.begin(), removed.end(), [](auto const& label) {
            return label.ends_with(": kept as is");
        });
    if (!inspecting() && null_still_reached(pdf, write_whole(pdf, fd, detached))) {
        restart_output(fd);
        write_whole(pdf, fd, {});
    }
    if (only_kept) {
        removed.insert(removed.begin(), "(no document metadata found)");
        return CleanReport{"pdf", std::move(removed), true, found.findings.take()};
    }
    auto report = report_of("pdf", std::move(removed), "(no document metadata found)");
    report.found = found.findings.take();
    return report;
}

}  // namespace korvello::metadata
