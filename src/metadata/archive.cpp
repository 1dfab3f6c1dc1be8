// Archives: ZIP, tar, and tar compressed by gzip, xz or bzip2. Every member goes through
// the engine, each kept in its place with its name and permissions; what the archive says
// of its members (times, owners, comments, extra fields, extended attributes) goes, and the
// copy keeps the original's kind of archive and compression. Members the engine does not
// clean are copied as they are: a ZIP's compressed data untouched, a tar's byte for byte.
#include "metadata/families.h"
#include "metadata/findings.h"

#include "metadata/members.h"
#include "metadata/registry.h"
#include "metadata/zip_members.h"
#include "support/stop.h"
#include "support/worker_pool.h"
#include "support/zip.h"
#include "support/zip_rebuild.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>

namespace korvello::metadata {
namespace {

constexpr char const* READ_ERROR = "Could not read this archive.";
constexpr char const* TOO_LARGE = "This archive is too large to clean safely.";
constexpr char const* ESCAPING_NAME =
    "This archive holds a file whose name leads outside the archive's folder, so no copy was made.";
constexpr char const* DEVICE_NODE =
    "This archive holds a device or other special file, so no copy was made.";
constexpr char const* SET_USER_ID =
    "This archive holds a program that runs with its owner's rights (set-user-id), so no copy was "
    "made.";
constexpr char const* ENCRYPTED = "This archive holds encrypted files, which cannot be cleaned.";
constexpr char const* UNKNOWN_METHOD =
    "This archive holds files compressed in a way Korvello cannot copy.";
constexpr char const* NOTHING_FOUND = "(no metadata found)";

// Enough of a member's start for every content test of the engine.
constexpr std::size_t HEAD_SIZE = 4096;
// A tar's members are read one after the other; those the engine cleans are gathered up to
// this many bytes, cleaned together on the pool, and written in their order.
constexpr std::uint64_t BATCH_BYTES = std::uint64_t{256} << 20;
constexpr std::size_t CHUNK = 64 << 10;

// ---- What every kind of archive shares

// Refuses a member that would land outside the folder it is unpacked into.
void check_name(std::string_view name)
{
    // Refuses absolute names ("/x", "\x") and names whose second character is a colon after a
    // letter, so "C:x" is refused; a plain name such as "a:b" is refused by the same test.
    if (name.starts_with('/') || name.starts_with('\\') ||
        (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))) {
        throw ProcessingError(ESCAPING_NAME);
    }
    // Splits on either slash and compares whole parts: "a/../b" yields "..", which throws, while
    // "a..b" passes. Running to `at <= size` visits the last part too, and `end + 1` steps past
    // the separator or ends the loop.
    for (std::size_t at = 0; at <= name.size();) {
        auto const end = std::min(name.find_first_of("/\\", at), name.size());
        if (name.substr(at, end - at) == "..") {
            throw ProcessingError(ESCAPING_NAME);
        }
        at = end + 1;
    }
}

// A link's target, from its folder: absolute, or climbing above the archive's top.
void check_link(std::string_view name, std::string_view target)
{
    if (target.starts_with('/') || target.starts_with('\\')) {
        throw ProcessingError(ESCAPING_NAME);
    }
    // Depth starts at the link's own folder depth. For "a/b/link", depth is 2: "../../x" goes 1,
    // 0, then 1 and passes, while "../../../x" reaches -1 and throws. Only '/' splits the target
    // here.
    int depth = static_cast<int>(std::count(name.begin(), name.end(), '/'));
    for (std::size_t at = 0; at <= target.size();) {
        auto const end = std::min(target.find('/', at), target.size());
        auto const part = target.substr(at, end - at);
        // Empty parts (from "a//b" or a trailing slash) and "." leave the depth as it is.
        depth += part == ".." ? -1 : part.empty() || part == "." ? 0 : 1;
        if (depth < 0) {
            throw ProcessingError(ESCAPING_NAME);
        }
        at = end + 1;
    }
}

// The permissions a member keeps: an ordinary file's read, write and run bits. A set-user-id
// member is refused; set-group-id and sticky bits are dropped.
unsigned ordinary_mode(unsigned mode)
{
    // Special file types are refused before the set-user-id bit is tested, so a set-user-id device
    // reports DEVICE_NODE.
    auto const type = mode & S_IFMT;
    if (type == S_IFCHR || type == S_IFBLK || type == S_IFIFO || type == S_IFSOCK) {
        throw ProcessingError(DEVICE_NODE);
    }
    if (mode & S_ISUID) {
        throw ProcessingError(SET_USER_ID);
    }
    // Keeps the type bits and the nine permission bits only: 0102755 (regular, set-group-id)
    // becomes 0100755.
    return mode & (S_IFMT | 0777);
}

// Whether the engine may clean a member of this name and start; those it does not take
// are never read whole.
bool engine_may_clean(std::string_view name, ByteView head)
{
    // The decision rests on the extension and the first bytes alone; a member whose family is
    // Unsupported is copied untouched.
    return detect_family(_ext(name), head) != Family::Unsupported;
}

std::string kept_label(std::size_t count)
{
    // For example, 1 gives "kept as is: 1 file" and 3 gives "kept as is: 3 files".
    return "kept as is: " + std::to_string(count) + (count == 1 ? " file" : " files");
}

// The archive's own labels in a fixed order, the members' after them.
CleanReport archive_report(std::set<std::string_view> const& found,
                           std::vector<std::string> members, std::size_t kept,
                           std::vector<Finding> members_found)
{
    // Walking this fixed list, rather than the set, gives a stable order; the set would order the
    // labels alphabetically.
    std::vector<std::string> removed;
    for (auto const label : {"member times", "owners", "comments", "extra fields",
                             "extended attributes", "permissions"}) {
        if (found.count(label)) {
            removed.emplace_back(label);
        }
    }
    // Decided before the kept label is added, so members copied as they are never make an archive
    // count as having had metadata.
    bool const clean =
        removed.empty() && std::all_of(members.begin(), members.end(), is_kept_label);
    removed.insert(removed.end(), members.begin(), members.end());
    if (kept > 0) {
        removed.push_back(kept_label(kept));
    }
    if (clean) {
        removed.insert(removed.begin(), NOTHING_FOUND);
    }
    return CleanReport{"archive", std::move(removed), clean, std::move(members_found)};
}

// Members of members share one budget with their siblings.
MemberContext shared_context()
{
    // A new counter at zero is made only when the current context has none. An archive inside an
    // archive keeps the outer counter, so its members add to the same total.
    auto context = MemberContext::current();
    if (!context.spent) {
        context.spent = std::make_shared<std::atomic<std::uint64_t>>(0);
    }
    return context;
}

// ---- ZIP

// What the directory says beyond names and contents.
void inspect_zip(zip_t& zip, std::set<std::string_view>& found)
{
    // A comment that is present but empty is not reported.
    int length = 0;
    if (zip_get_archive_comment(&zip, &length, ZIP_FL_ENC_RAW) && length > 0) {
        found.insert("comments");
    }
    // A member time equal to this earliest ZIP time is taken as no time and is not reported.
    auto const earliest = support::earliest_zip_time();
    auto const count = static_cast<zip_uint64_t>(zip_get_num_entries(&zip, 0));
    for (zip_uint64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(&zip, i, ZIP_FL_ENC_RAW, &st) == 0 && (st.valid & ZIP_STAT_MTIME) &&
            st.mtime != earliest) {
            found.insert("member times");
        }
        zip_uint32_t comment_length = 0;
        if (zip_file_get_comment(&zip, i, &comment_length, ZIP_FL_ENC_RAW) && comment_length > 0) {
            found.insert("comments");
        }
        // Counts fields in both local and central headers; a negative count on error leaves the
        // loop unrun.
        auto const fields = zip_file_extra_fields_count(&zip, i, ZIP_FL_LOCAL | ZIP_FL_CENTRAL);
        for (zip_int16_t f = 0; f < fields; ++f) {
            zip_uint16_t id = 0;
            // A field that cannot be read is skipped rather than failing the archive.
            if (!zip_file_extra_field_get(&zip, i, static_cast<zip_uint16_t>(f), &id, nullptr,
                                          ZIP_FL_LOCAL | ZIP_FL_CENTRAL)) {
                continue;
            }
            // Info-ZIP's Unix owners (old and new) and extended times; the rest by kind.
            found.insert(id == 0x7875 || id == 0x7855 || id == 0x5855 ? "owners"
                         : id == 0x5455                               ? "member times"
                                                                      : "extra fields");
        }
    }
}

// One planned member: `entry` indexes both `names` and the zip, and `mode` stays 0 when the entry
// carries no Unix attributes.
struct ZipMember {
    std::size_t entry;
    unsigned mode;
    bool clean;  // handed to the engine
};

// Reads the first bytes of a member, and the whole of a link's target.
Bytes read_start(zip_t& zip, zip_uint64_t index, std::size_t size)
{
    // Opens the member decompressed. A member that cannot be opened or read throws Damaged, which
    // strip_zip turns into READ_ERROR.
    support::ZipFilePtr file{zip_fopen_index(&zip, index, 0)};
    if (!file) {
        throw support::ZipRebuild::Damaged();
    }
    Bytes data(size);
    zip_int64_t total = 0;
    // zip_fread may return fewer bytes than asked, so reading repeats until `size` bytes are in or
    // the member ends. A shorter member gives a shorter buffer.
    while (static_cast<std::size_t>(total) < size) {
        auto const n =
            zip_fread(file.get(), data.data() + total, size - static_cast<std::size_t>(total));
        if (n < 0) {
            throw support::ZipRebuild::Damaged();
        }
        if (n == 0) {
            break;
        }
        total += n;
    }
    data.resize(static_cast<std::size_t>(total));
    return data;
}

// Checks every member before anything is written: a bad name, link, encryption, method or mode
// throws here and ends the whole archive.
std::vector<ZipMember> plan_zip(zip_t& zip, std::vector<std::string> const& names,
                                std::set<std::string_view>& found)
{
    std::vector<ZipMember> members;
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto const& name = names[i];
        check_name(name);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(&zip, i, ZIP_FL_ENC_RAW, &st) != 0) {
            throw support::ZipRebuild::Damaged();
        }
        if (st.encryption_method != ZIP_EM_NONE) {
            throw ProcessingError(ENCRYPTED);
        }
        // Only stored and deflated members pass, so every kept member's compressed data can be
        // copied as it is.
        if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
            throw ProcessingError(UNKNOWN_METHOD);
        }
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        // The return value is ignored: on failure `system` and `attributes` stay 0, and the mode
        // stays 0.
        zip_file_get_external_attributes(&zip, i, 0, &system, &attributes);
        bool const directory = name.ends_with('/');
        unsigned mode = 0;
        // Unix permissions sit in the high 16 bits: 0x81ED0000 gives 0100755, a regular file with
        // rwxr-xr-x.
        if (system == ZIP_OPSYS_UNIX && (attributes >> 16) != 0) {
            auto const given = attributes >> 16;
            mode = ordinary_mode(given);
            // Attributes without a type bit take one from the name: a trailing '/' gives a
            // directory, anything else a regular file.
            if ((mode & S_IFMT) == 0) {
                mode |= directory ? S_IFDIR : S_IFREG;
            }
            if (given & (S_ISGID | S_ISVTX)) {
                found.insert("permissions");
            }
        }
        bool const link = (mode & S_IFMT) == S_IFLNK;
        if (link) {
            // A link's stored data is its target, read whole up to 4096 bytes and checked relative
            // to the link's folder.
            auto const target = read_start(zip, i, 4096);
            check_link(name, {reinterpret_cast<char const*>(target.data()), target.size()});
        }
        bool const file = !directory && !link;
        // Only regular files have their start read and are tested; directories and links are never
        // handed to the engine.
        members.push_back({i, mode, file && engine_may_clean(name, read_start(zip, i, HEAD_SIZE))});
    }
    return members;
}

CleanReport strip_zip(Input const& input, int out)
{
    std::set<std::string_view> found;
    std::vector<std::string> labels;
    Findings findings;
    std::size_t kept = 0;
    try {
        auto zip = open_zip(input);
        if (!zip) {
            throw ProcessingError(READ_ERROR);
        }
        auto const names = support::entry_names(*zip);
        // An Office package renamed .zip is still a document, whose parts an archive would
        // keep as they are.
        if (std::find(names.begin(), names.end(), "[Content_Types].xml") != names.end()) {
            zip.reset();
            return strip_office(input, out);
        }
        inspect_zip(*zip, found);
        auto const plan = plan_zip(*zip, names, found);
        // The first call hands over the zip already open; any later call reopens the input.
        support::ZipRebuild rebuild{[&] { return zip ? std::move(zip) : open_zip(input); },
                                    input_size(input)};
        std::vector<std::pair<std::size_t, std::string>> cleaned;
        for (auto const& m : plan) {
            auto const& name = names[m.entry];
            if (m.clean) {
                cleaned.emplace_back(m.entry, name);
                // A cleaned member's slot is registered here with its mode; its bytes come later
                // through the `take` callback given to rebuild.write.
                rebuild.defer(m.entry, store_clean_member(name), m.mode);
            } else {
                // Adds 1 for a regular file only; kept directories and links are not counted.
                kept += !name.ends_with('/') && (m.mode & S_IFMT) != S_IFLNK;
                rebuild.keep(m.entry, m.mode);
            }
        }
        // Each cleaned member is written as its turn comes, and its memory given back.
        bool const write = !inspecting();
        stream_zip_members(input, cleaned, "an archive", [&](auto const& next) {
            auto const take = [&](std::size_t entry) -> std::optional<Bytes> {
                // `next()` ignores `entry`, which serves only for the name, so `take` must be
                // called in the order of `cleaned`. A member's error ends the whole archive.
                auto result = next();
                if (result.error) {
                    std::rethrow_exception(result.error);
                }
                auto const& name = names[entry];
                // The engine gave no cleaned data: the member counts as kept, and nullopt is
                // returned in place of bytes.
                if (!result.clean) {
                    ++kept;
                    return std::nullopt;
                }
                append_member_labels(labels, name, result.clean->report);
                append_member_findings(findings, name, result.clean->report);
                return std::move(result.clean->data);
            };
            if (write) {
                rebuild.write(out, take);
            } else {
                for (auto const& [entry, name] : cleaned) {
                    take(entry);
                }
            }
        });
    } catch (support::ZipTooLarge const&) {
        throw ProcessingError(TOO_LARGE);
    } catch (support::ZipRebuild::Damaged const&) {
        throw ProcessingError(READ_ERROR);
    } catch (OutputError const&) {
        throw;
    } catch (std::system_error const& e) {
        throw OutputError(e.code().value());
    }
    return archive_report(found, std::move(labels), kept, findings.take());
}

// ---- tar

using ReadArchive = std::unique_ptr<archive, support::Deleter<&archive_read_free>>;
using WriteArchive = std::unique_ptr<archive, support::Deleter<&archive_write_free>>;
using EntryPtr = std::unique_ptr<archive_entry, support::Deleter<&archive_entry_free>>;

// The input read with pread from a position of the reader's own.
struct Source {
    // Reads start at offset 0 and advance by what each call returns.
    int fd;
    std::uint64_t pos = 0;
    Bytes buffer = Bytes(CHUNK);

    static la_ssize_t read(archive* a, void* self, void const** data)
    {
        auto& s = *static_cast<Source*>(self);
        // pread leaves the descriptor's own offset where it is. A return of 0 at the end of the
        // file tells libarchive the input is over.
        auto const n = support::pread_full(s.fd, s.buffer.data(), s.buffer.size(), s.pos);
        if (n < 0) {
            archive_set_error(a, errno, "read");
            return -1;
        }
        s.pos += static_cast<std::uint64_t>(n);
        *data = s.buffer.data();
        return n;
    }
};

// The copy, written through to its file; while inspecting there is none, and it is dropped.
struct Sink {
    // A negative fd means inspecting. `error` keeps the errno of a failed write so fail_write can
    // report an OutputError rather than READ_ERROR.
    int fd;
    int error = 0;

    static la_ssize_t write(archive* a, void* self, void const* data, std::size_t size)
    {
        auto& s = *static_cast<Sink*>(self);
        if (s.fd < 0) {
            return static_cast<la_ssize_t>(size);
        }
        if (!support::write_all(s.fd, {static_cast<std::uint8_t const*>(data), size})) {
            s.error = errno;
            archive_set_error(a, errno, "write");
            return -1;
        }
        return static_cast<la_ssize_t>(size);
    }
};

// A member read whole, waiting to be written.
struct Pending {
    // Holds the copy's header, the member's data (empty for header-only members), whether it goes
    // to the engine, and the engine's result once flush has run.
    EntryPtr entry;  // the copy's header
    Bytes data;
    bool clean = false;  // handed to the engine
    MemberResult result;
};

class TarCopy {
  public:
    TarCopy(Input const& input, int out) : source_{input.fd}, sink_{out} {}

    CleanReport run()
    {
        // Every compression filter is accepted, but only the tar format. Input that cannot even be
        // opened is reported as unsupported.
        reader_.reset(archive_read_new());
        if (!reader_) {
            throw std::bad_alloc();
        }
        archive_read_support_filter_all(reader_.get());
        archive_read_support_format_tar(reader_.get());
        if (archive_read_open(reader_.get(), &source_, nullptr, &Source::read, nullptr) !=
            ARCHIVE_OK) {
            throw UnsupportedFile(unsupported_type());
        }
        bool first = true;
        while (true) {
            // The stop check runs once per member here, and once per chunk inside the read loops.
            support::check_stop();
            archive_entry* entry = nullptr;
            auto const status = archive_read_next_header(reader_.get(), &entry);
            if (status == ARCHIVE_EOF) {
                break;
            }
            // Only failed and fatal statuses end the copy; warnings go on.
            if (status < ARCHIVE_WARN) {
                // Not a tar at all ("log.gz") is not ours; a tar that breaks off is damaged.
                if (first && archive_format(reader_.get()) == 0) {
                    throw UnsupportedFile(unsupported_type());
                }
                throw ProcessingError(READ_ERROR);
            }
            // The writer opens only after a first header reads well, so input that turns out not
            // to be a tar writes nothing.
            if (first) {
                open_writer();
                first = false;
            }
            copy(entry);
        }
        // At the end of an archive with no members, the writer still opens, so the copy is a valid
        // empty tar.
        if (first) {
            open_writer();  // an empty tar stays one
        }
        // Writes the last batch, if any, before the closing records.
        flush();
        if (archive_write_close(writer_.get()) != ARCHIVE_OK) {
            fail_write();
        }
        return archive_report(found_, std::move(labels_), kept_, findings_.take());
    }

  private:
    // The copy in the original's compression, as a POSIX tar that uses extended headers only
    // where a name or size needs them.
    void open_writer()
    {
        writer_.reset(archive_write_new());
        if (!writer_) {
            throw std::bad_alloc();
        }
        archive_write_set_format_pax_restricted(writer_.get());
        // Filter 0 is the outermost compression of the input, such as gzip for a .tar.gz. A filter
        // the writer cannot add is reported as READ_ERROR.
        auto const filter = archive_filter_code(reader_.get(), 0);
        if (filter != ARCHIVE_FILTER_NONE) {
            if (archive_write_add_filter(writer_.get(), filter) != ARCHIVE_OK) {
                throw ProcessingError(READ_ERROR);
            }
        }
        if (filter == ARCHIVE_FILTER_GZIP) {
            // No time, no name in the gzip header.
            archive_write_set_filter_option(writer_.get(), "gzip", "timestamp", nullptr);
        }
        // Ends the output right after the last written bytes rather than padding it to a whole
        // block.
        archive_write_set_bytes_in_last_block(writer_.get(), 1);
        if (archive_write_open(writer_.get(), &sink_, nullptr, &Sink::write, nullptr) !=
            ARCHIVE_OK) {
            fail_write();
        }
    }

    // A failed write to the output file reports its errno; any other libarchive failure counts as
    // an unreadable archive.
    [[noreturn]] void fail_write()
    {
        if (sink_.error != 0) {
            throw OutputError(sink_.error);
        }
        throw ProcessingError(READ_ERROR);
    }

    // Uses the same tests as the copy: header_of leaves uid and gid at 0, adds no names and sets
    // mtime to 0, so the copy, read again, reports no times or owners.
    void note(archive_entry* e)
    {
        if (archive_entry_mtime(e) != 0 || archive_entry_atime_is_set(e) ||
            archive_entry_ctime_is_set(e) || archive_entry_birthtime_is_set(e)) {
            found_.insert("member times");
        }
        auto const named = [](char const* s) { return s && *s; };
        if (archive_entry_uid(e) != 0 || archive_entry_gid(e) != 0 ||
            named(archive_entry_uname(e)) || named(archive_entry_gname(e))) {
            found_.insert("owners");
        }
        if (archive_entry_xattr_count(e) > 0 ||
            archive_entry_acl_count(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS |
                                           ARCHIVE_ENTRY_ACL_TYPE_DEFAULT |
                                           ARCHIVE_ENTRY_ACL_TYPE_NFS4) > 0 ||
            archive_entry_fflags_text(e)) {
            found_.insert("extended attributes");
        }
        if (archive_entry_mode(e) & (S_ISGID | S_ISVTX)) {
            found_.insert("permissions");
        }
    }

    // The copy's header: the member's name, kind, permissions, size and link, nothing else.
    EntryPtr header_of(archive_entry* e)
    {
        // A member without a name cannot be copied and counts as damage.
        char const* name = archive_entry_pathname(e);
        if (!name) {
            throw ProcessingError(READ_ERROR);
        }
        check_name(name);
        EntryPtr copy{archive_entry_new()};
        if (!copy) {
            throw std::bad_alloc();
        }
        archive_entry_set_pathname(copy.get(), name);
        // A hard link names another member from the archive's top, so it is checked as a name, not
        // as a link relative to its folder.
        if (char const* hardlink = archive_entry_hardlink(e)) {
            check_name(hardlink);
            archive_entry_set_hardlink(copy.get(), hardlink);
        }
        auto const mode = ordinary_mode(archive_entry_mode(e));
        archive_entry_set_mode(copy.get(), mode);
        // A missing symlink target is copied as an empty one after the same check.
        if ((mode & S_IFMT) == S_IFLNK) {
            char const* target = archive_entry_symlink(e);
            check_link(name, target ? target : "");
            archive_entry_set_symlink(copy.get(), target ? target : "");
        }
        // The size is copied only when the source gives one; flush resets it for cleaned members.
        if (archive_entry_size_is_set(e)) {
            archive_entry_set_size(copy.get(), archive_entry_size(e));
        }
        // Every member's time becomes 0, a value note() does not report.
        archive_entry_set_mtime(copy.get(), 0, 0);
        return copy;
    }

    void copy(archive_entry* e)
    {
        note(e);
        auto header = header_of(e);
        auto const type = archive_entry_filetype(header.get());
        // Only regular files that are not hard links carry data. Others, and empty files, go out
        // as headers alone.
        bool const data = type == AE_IFREG && !archive_entry_hardlink(header.get());
        auto const size = data ? archive_entry_size(e) : 0;
        if (!data || size == 0) {
            pending_.push_back({std::move(header), {}, false, {}});
            // Adds 1 for an empty regular file only.
            kept_ += data;
            return;
        }
        std::string const name = archive_entry_pathname(header.get());
        // At most HEAD_SIZE bytes: a 100-byte member reads all 100 here.
        auto head = read_data(std::min<std::uint64_t>(HEAD_SIZE, static_cast<std::uint64_t>(size)));
        // This member is written at once, so the pending ones are flushed first to keep the
        // original order; the head read already is written before the rest is streamed.
        if (!engine_may_clean(name, head)) {
            ++kept_;
            flush();
            write_header(header.get());
            write_data(head);
            stream_rest();
            return;
        }
        // MAX_MEMBER limits only members to be cleaned; kept members are streamed whatever their
        // size.
        if (static_cast<std::uint64_t>(size) > MAX_MEMBER) {
            throw ProcessingError("Could not clean " + name +
                                  " inside this file: it is too large to clean inside an archive.");
        }
        // Reads what is left after the head, so head and rest together are the whole member.
        auto rest = read_data(static_cast<std::uint64_t>(size) - head.size());
        head.insert(head.end(), rest.begin(), rest.end());
        batch_bytes_ += head.size();
        pending_.push_back({std::move(header), std::move(head), true, {}});
        // Flushes at BATCH_BYTES (256 MiB): three 100 MiB members flush after the third, at 300
        // MiB.
        if (batch_bytes_ >= BATCH_BYTES) {
            flush();
        }
    }

    // Exactly `size` bytes of the current member's data.
    Bytes read_data(std::uint64_t size)
    {
        // Exactly `size` bytes: a member ending early throws READ_ERROR instead of leaving the
        // buffer short.
        Bytes data(size);
        std::uint64_t total = 0;
        while (total < size) {
            support::check_stop();
            auto const n = archive_read_data(reader_.get(), data.data() + total, size - total);
            if (n < 0) {
                throw ProcessingError(READ_ERROR);
            }
            if (n == 0) {
                throw ProcessingError(READ_ERROR);  // cut short
            }
            total += static_cast<std::uint64_t>(n);
        }
        return data;
    }

    // Copies the member's remaining bytes unchanged, so the size taken from the source header
    // still matches.
    void stream_rest()
    {
        Bytes chunk(CHUNK);
        while (true) {
            support::check_stop();
            auto const n = archive_read_data(reader_.get(), chunk.data(), chunk.size());
            if (n < 0) {
                throw ProcessingError(READ_ERROR);
            }
            if (n == 0) {
                return;
            }
            write_data({chunk.data(), static_cast<std::size_t>(n)});
        }
    }

    void write_header(archive_entry* header)
    {
        if (archive_write_header(writer_.get(), header) != ARCHIVE_OK) {
            fail_write();
        }
    }

    void write_data(ByteView data)
    {
        // Empty data writes nothing.
        if (!data.empty() && archive_write_data(writer_.get(), data.data(), data.size()) < 0) {
            fail_write();
        }
    }

    // Cleans the members gathered so far on the pool, and writes every pending member in
    // its order.
    void flush()
    {
        // Indexes into `pending_` of the members the engine will clean; the pool works on these.
        std::vector<std::size_t> cleaned;
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            if (pending_[i].clean) {
                cleaned.push_back(i);
            }
        }
        // Taken on this thread and set again inside each worker, so members count against the
        // archive's budget and deadline.
        auto const context = MemberContext::current();
        auto const deadline = support::Deadline::current();
        support::WorkerPool::shared().for_each_helping(cleaned.size(), [&](std::size_t c) {
            auto& p = pending_[cleaned[c]];
            try {
                MemberScope const scope{context};
                support::Deadline const on_behalf{deadline};  // the archive's, not the pool's
                p.result.clean = clean_member(archive_entry_pathname(p.entry.get()), p.data);
            } catch (...) {
                p.result.error = std::current_exception();
            }
        });
        // Any member's error is thrown before anything of this batch is written, the first in
        // member order.
        for (auto& p : pending_) {
            if (p.result.error) {
                std::rethrow_exception(p.result.error);
            }
        }
        for (auto& p : pending_) {
            support::check_stop();
            // Cleaned data may differ in length, so the header's size is set from it before
            // writing; a header left with the original size would not match its data.
            if (p.clean && p.result.clean) {
                append_member_labels(labels_, archive_entry_pathname(p.entry.get()),
                                     p.result.clean->report);
                append_member_findings(findings_, archive_entry_pathname(p.entry.get()),
                                       p.result.clean->report);
                p.data = std::move(p.result.clean->data);
                archive_entry_set_size(p.entry.get(), static_cast<la_int64_t>(p.data.size()));
            } else if (p.clean) {
                ++kept_;
            }
            write_header(p.entry.get());
            write_data(p.data);
        }
        // Clearing empties the batch so the next one starts at zero bytes.
        pending_.clear();
        batch_bytes_ = 0;
    }

    // Declared before `reader_` and `writer_` so they are destroyed after them; freeing a writer
    // may still write through `sink_`.
    Source source_;
    Sink sink_;
    ReadArchive reader_;
    WriteArchive writer_;
    std::vector<Pending> pending_;
    std::uint64_t batch_bytes_ = 0;
    // Holds views of string literals only, so no label outlives its text.
    std::set<std::string_view> found_;
    std::vector<std::string> labels_;
    Findings findings_;
    std::size_t kept_ = 0;
};

}  // namespace

// The whole archive runs under one member scope with a shared budget, which workers and nested
// archives take up as the current context.
CleanReport strip_archive(Input const& in, std::string_view ext, int out)
{
    MemberScope const scope{shared_context()};
    Bytes head(4);
    auto const n = support::pread_full(in.fd, head.data(), head.size(), 0);
    if (n < 0) {
        throw std::system_error(errno, std::generic_category(), "read");
    }
    // A file shorter than four bytes keeps only what was read, and the signature tests then fail.
    head.resize(static_cast<std::size_t>(n));
    // The two signatures mark a ZIP's first local header and an empty ZIP's end record; anything
    // else is tried as a tar.
    if (ext == "zip" || starts_with(head, "PK\x03\x04") || starts_with(head, "PK\x05\x06")) {
        return strip_zip(in, out);
    }
    return TarCopy{in, out}.run();
}

}  // namespace korvello::metadata
