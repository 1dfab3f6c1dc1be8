/*
 * Builds ZIP and tar archives whose members, comments, extra fields, owners, attributes and times
 * carry a marker, runs strip_metadata on them and checks that the copy holds no marker anywhere:
 * in its raw bytes, in its decompressed stream, or in any member, with nested archives searched
 * too. Kept members must keep their bytes, order, modes and link targets, and the report must name
 * what was removed and how many members were kept. Other tests cover refusing archives with
 * unsafe, encrypted or damaged members and files that only look like archives. They also check
 * that cleaning a cleaned copy changes nothing, and that a large ZIP keeps its order and fails
 * whole when one member is bad.
 */
#include "fixtures/archives.h"
#include "fixtures/drawings.h"
#include "fixtures/formats.h"
#include "fixtures/office.h"
#include "fixtures/pdfs.h"
#include "fixtures/strip.h"
#include "metadata/members.h"
#include "metadata/metadata.h"
#include "support/zip.h"

#include <archive.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

namespace korvello::metadata {
namespace {
using fixtures::strip_metadata;
using fixtures::TarEntry;
using fixtures::ZipEntry;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

// Planted wherever metadata can sit; finding it anywhere in a copy means something was kept.
constexpr char const* MARKER = "Zq7Marker";

// Copies the bytes into a string so that find and comparisons with string fields work on them.
std::string str(Bytes const& b) { return {b.begin(), b.end()}; }

// A plain search over raw bytes: text inside a compressed member or stream would not match here,
// hence decompressed and the member walk below.
bool holds_marker(Bytes const& data) { return str(data).find(MARKER) != std::string::npos; }

// The archive decompressed as one stream, headers and all.
Bytes decompressed(Bytes const& archive)
{
    // The deleter frees the reader on every way out of the function.
    std::unique_ptr<struct archive, int (*)(struct archive*)> a{archive_read_new(),
                                                                archive_read_free};
    // Every filter but only the raw format: libarchive hands back the whole decompressed stream as
    // one entry, so tar headers, where uname, gname and xattrs live, are searched along with
    // member data.
    archive_read_support_filter_all(a.get());
    archive_read_support_format_raw(a.get());
    archive_read_open_memory(a.get(), archive.data(), archive.size());
    archive_entry* entry = nullptr;
    Bytes out;
    // If no header can be read, the result is empty; the loop stops at end of data (0) or on an
    // error (negative).
    if (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
        char buffer[1 << 14];
        la_ssize_t n;
        while ((n = archive_read_data(a.get(), buffer, sizeof buffer)) > 0) {
            out.insert(out.end(), buffer, buffer + n);
        }
    }
    return out;
}

// Every member of an archive, and of archives in it, holds no marker.
void expect_no_marker_in_members(Bytes const& archive, std::string const& where = "")
{
    // The recursion prefix names the path through nested archives, e.g. "trip/old.zip:
    // trip/IMG_0001.jpg".
    for (auto const& [name, content] : fixtures::members_of(archive)) {
        EXPECT_FALSE(holds_marker(content)) << where << name;
        if (name.ends_with(".zip") || name.ends_with(".tar") || name.ends_with(".gz")) {
            expect_no_marker_in_members(content, where + name + ": ");
        }
    }
}

// Unix modes ride in the upper 16 bits of a member's external attributes: 040755 a folder, 0100755
// an executable file, 0120777 a symlink whose content is its target.
std::vector<ZipEntry> marked_folder()
{
    auto const photo = fixtures::marked_jpeg(MARKER);
    auto const svg = fixtures::marked_svg(MARKER);
    auto const pdf = fixtures::make_pdf({.info = {{"/Author", MARKER}}});
    return {
        {.name = "trip/", .attributes = 040755u << 16},
        {.name = "trip/IMG_0001.jpg",
         .content = str(photo),
         .stored = true,
         .comment = MARKER,
         .local_extra = MARKER,
         .central_extra = MARKER},
        {.name = "trip/plan.svg", .content = svg},
        {.name = "trip/report.pdf", .content = str(pdf)},
        {.name = "trip/notes.txt", .content = "bring water", .comment = MARKER},
        {.name = "trip/run.sh", .content = "#!/bin/sh\necho hi\n", .attributes = 0100755u << 16},
        {.name = "trip/latest", .content = "IMG_0001.jpg", .attributes = 0120777u << 16},
    };
}

TEST(ZipArchive, CleansEveryMemberAndDropsWhatTheArchiveSays)
{
    // The archive comment carries the marker too.
    auto const original = fixtures::zip_archive(marked_folder(), std::string("by ") + MARKER);
    auto const copy = strip_metadata("trip.zip", original);
    EXPECT_EQ(copy.report.type, "archive");
    EXPECT_FALSE(holds_marker(copy.data));
    expect_no_marker_in_members(copy.data);

    auto const entries = fixtures::read_zip(copy.data);
    std::vector<std::string> names;
    for (auto const& e : entries) {
        names.push_back(e.name);
        // Each member's time is replaced by the same fixed earliest ZIP time, whatever the
        // original said.
        EXPECT_EQ(e.mtime, support::earliest_zip_time()) << e.name;
        EXPECT_TRUE(e.comment.empty()) << e.name;
        EXPECT_TRUE(e.local_extra.empty() && e.central_extra.empty()) << e.name;
    }
    // Names and order come through unchanged.
    EXPECT_THAT(names, testing::ElementsAre("trip/", "trip/IMG_0001.jpg", "trip/plan.svg",
                                            "trip/report.pdf", "trip/notes.txt", "trip/run.sh",
                                            "trip/latest"));
    EXPECT_TRUE(fixtures::archive_comment(copy.data).empty());
    // Members kept are the same bytes, with their permissions and kinds.
    EXPECT_EQ(entries[4].content, "bring water");
    EXPECT_EQ(entries[5].content, "#!/bin/sh\necho hi\n");
    EXPECT_EQ(entries[5].attributes >> 16, 0100755u);
    EXPECT_EQ(entries[6].attributes >> 16, 0120777u);
    EXPECT_EQ(entries[6].content, "IMG_0001.jpg");
    EXPECT_EQ(entries[0].attributes >> 16, 040755u);

    auto const& removed = copy.report.removed;
    // Archive-wide removals are bare labels; a member's removals are prefixed by its name, and an
    // inner picture by the SVG's name as well.
    for (auto const* label :
         {"member times", "comments", "extra fields", "trip/IMG_0001.jpg: XMP metadata",
          "trip/plan.svg: metadata block", "trip/plan.svg: picture 1.png: GPS location",
          "kept as is: 2 files"}) {
        EXPECT_THAT(removed, Contains(label));
    }
    // Only the prefix is checked, since the wording comes from the PDF cleaner.
    EXPECT_THAT(removed, Contains(testing::StartsWith("trip/report.pdf: ")));
    EXPECT_FALSE(copy.report.already_clean);
}

// One archive of each tar kind, its compression kept.
struct TarCase {
    std::string_view label;
    std::string name;
    std::string filter;
};
class TarArchive : public testing::TestWithParam<TarCase> {};

TEST_P(TarArchive, CleansEveryMemberInTheOriginalsCompression)
{
    auto const& c = GetParam();
    auto const photo = fixtures::marked_jpeg(MARKER);
    auto const inner = fixtures::zip_archive(marked_folder());
    // The marker sits in a user name, an extended attribute and a group name, and a nested ZIP
    // holds the marked folder again.
    std::vector<TarEntry> entries{
        {.name = "trip/", .mode = 040750, .uname = MARKER},
        {.name = "trip/IMG_0001.jpg",
         .content = str(photo),
         .atime = 1'600'000'000,
         .xattr = MARKER},
        {.name = "trip/notes.txt", .content = "bring water", .gname = MARKER},
        {.name = "trip/run.sh", .content = "#!/bin/sh\n", .mode = 0100755},
        {.name = "trip/latest.jpg", .mode = 0120777, .link = "IMG_0001.jpg"},
        {.name = "trip/same.txt", .link = "trip/notes.txt", .hardlink = true},
        {.name = "trip/old.zip", .content = str(inner)},
    };
    auto const original = fixtures::tar_archive(entries, c.filter);
    auto const copy = strip_metadata(c.name, original);
    EXPECT_EQ(copy.report.type, "archive");
    // The compressed bytes would hide the marker, so the search runs over the stream and its tar
    // headers.
    EXPECT_FALSE(holds_marker(decompressed(copy.data)));
    expect_no_marker_in_members(copy.data);

    auto const read = fixtures::read_tar(copy.data);
    EXPECT_EQ(read.filter, c.filter);
    ASSERT_EQ(read.entries.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto const& e = read.entries[i];
        EXPECT_EQ(e.name, entries[i].name);
        // The reader reports a hard link with its target's type, so its mode cannot match what was
        // written.
        if (!e.hardlink) {  // a hard link's type is its target's
            EXPECT_EQ(e.mode, entries[i].mode) << e.name;
        }
        EXPECT_EQ(e.link, entries[i].link) << e.name;
        // Times, owner ids and names, and xattrs are all emptied on every member.
        EXPECT_EQ(e.mtime, 0) << e.name;
        EXPECT_EQ(e.atime, 0) << e.name;
        EXPECT_EQ(e.uid, 0) << e.name;
        EXPECT_EQ(e.gid, 0) << e.name;
        EXPECT_EQ(e.uname, "") << e.name;
        EXPECT_EQ(e.gname, "") << e.name;
        EXPECT_EQ(e.xattr, "") << e.name;
    }
    EXPECT_EQ(read.entries[2].content, "bring water");
    EXPECT_EQ(read.entries[3].content, "#!/bin/sh\n");
    for (auto const* label : {"member times", "owners", "extended attributes",
                              "trip/IMG_0001.jpg: XMP metadata", "kept as is: 2 files"}) {
        EXPECT_THAT(copy.report.removed, Contains(label));
    }
    // An inner archive's report lines are prefixed by its member name.
    EXPECT_THAT(copy.report.removed, Contains("trip/old.zip: trip/IMG_0001.jpg: XMP metadata"));
    EXPECT_THAT(copy.report.removed, Contains("trip/old.zip: kept as is: 2 files"));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Kinds, TarArchive, testing::Values(
    TarCase{"Tar", "trip.tar", "none"},
    TarCase{"TarGz", "trip.tar.gz", "gzip"},
    TarCase{"Tgz", "trip.tgz", "gzip"},
    TarCase{"TarXz", "trip.tar.xz", "xz"},
    TarCase{"TarBz2", "trip.tar.bz2", "bzip2"}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

TEST(TarArchive, GzipHeaderSaysNothingOfTheCopy)
{
    // A gzip header is 10 bytes; byte 3 holds the flags and bytes 4 to 7 the modification time.
    auto const copy = strip_metadata(
        "a.tar.gz", fixtures::tar_archive({{.name = "a.txt", .content = "x"}}, "gzip"));
    ASSERT_GE(copy.data.size(), 10u);
    // Mask 0x1E covers the header CRC (0x02), extra field (0x04), file name (0x08) and comment
    // (0x10) flags.
    EXPECT_EQ(copy.data[3] & 0x1E, 0) << "a name, comment or extra field";
    EXPECT_EQ(copy.data[4] | copy.data[5] | copy.data[6] | copy.data[7], 0) << "a time";
}

TEST(TarArchive, CompressedFileHoldingNoTarIsNotOurs)
{
    // A gzip of plain text with a stored name: no tar inside, so it is not an archive this cleaner
    // takes, and UnsupportedFile, not ProcessingError, is expected.
    auto const gz = fixtures::gzip_named("just a log line\n", "log");
    EXPECT_THROW(strip_metadata("log.gz", gz), UnsupportedFile);
}

TEST(Archive, AlreadyCleanArchiveSaysSoAndNamesWhatItKept)
{
    auto const copy =
        strip_metadata("notes.zip", fixtures::zip_archive({{.name = "a.txt", .content = "a"},
                                                           {.name = "b.txt", .content = "b"}}));
    // Cleaning the cleaner's own output must find nothing and give the same bytes back.
    auto const twice = strip_metadata("notes.zip", copy.data);
    EXPECT_TRUE(twice.report.already_clean);
    EXPECT_THAT(twice.report.removed,
                testing::ElementsAre("(no metadata found)", "kept as is: 2 files"));
    EXPECT_EQ(twice.data, copy.data);
}

// Members that would be unpacked outside the archive's folder, or as what no folder of
// photos holds, refuse the whole archive with a sentence of their own.
struct UnsafeCase {
    std::string_view label;
    std::vector<TarEntry> entries;
    std::string sentence;
};
class UnsafeMember : public testing::TestWithParam<UnsafeCase> {};

// Shared by several rows of the case table below.
std::string const ESCAPING =
    "This archive holds a file whose name leads outside the archive's folder, so no copy was made.";
std::string const DEVICE =
    "This archive holds a device or other special file, so no copy was made.";
std::string const SETUID = "This archive holds a program that runs with its owner's rights "
                           "(set-user-id), so no copy was made.";

TEST_P(UnsafeMember, IsRefusedInEveryKindOfArchive)
{
    auto const& c = GetParam();
    // Each case is tried as a tar first.
    EXPECT_THAT([&] { strip_metadata("x.tar", fixtures::tar_archive(c.entries)); },
                testing::ThrowsMessage<ProcessingError>(testing::StrEq(c.sentence)));
    // The same member in a ZIP, where the format can say it.
    std::vector<ZipEntry> zipped;
    // ZIP has no link field: a link's target is stored as its content, and the mode goes into the
    // upper 16 bits of the attributes.
    for (auto const& e : c.entries) {
        zipped.push_back({.name = e.name,
                          .content = e.link.empty() ? e.content : e.link,
                          .attributes = e.mode << 16});
    }
    // ZIP has no kind for hard links, so such cases are checked in tar only.
    if (!c.entries.front().hardlink) {
        EXPECT_THAT([&] { strip_metadata("x.zip", fixtures::zip_archive(zipped)); },
                    testing::ThrowsMessage<ProcessingError>(testing::StrEq(c.sentence)));
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, UnsafeMember, testing::Values(
    UnsafeCase{"AbsoluteName", {{.name = "/etc/cron.d/job", .content = "x"}}, ESCAPING},
    UnsafeCase{"ClimbingName", {{.name = "photos/../../.bashrc", .content = "x"}}, ESCAPING},
    UnsafeCase{"DotDotAlone", {{.name = "..", .mode = 040755}}, ESCAPING},
    UnsafeCase{"LinkToAbsolutePath", {{.name = "passwd", .mode = 0120777, .link = "/etc/passwd"}}, ESCAPING},
    UnsafeCase{"LinkClimbingOut", {{.name = "a/b", .mode = 0120777, .link = "../../etc"}}, ESCAPING},
    UnsafeCase{"HardLinkClimbingOut", {{.name = "a", .link = "../secret", .hardlink = true}}, ESCAPING},
    UnsafeCase{"CharacterDevice", {{.name = "null", .mode = 020644}}, DEVICE},
    UnsafeCase{"Fifo", {{.name = "pipe", .mode = 010644}}, DEVICE},
    UnsafeCase{"SetUserId", {{.name = "su", .content = "\x7f" "ELF", .mode = 0104755}}, SETUID}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

TEST(Archive, LinkInsideTheArchiveIsKept)
{
    // From a/b/c, "../d" resolves to a/d, still inside the archive, so unlike LinkClimbingOut it
    // is kept.
    auto const copy = strip_metadata(
        "x.tar", fixtures::tar_archive({{.name = "a/b/c", .mode = 0120777, .link = "../d"}}));
    EXPECT_EQ(fixtures::read_tar(copy.data).entries.at(0).link, "../d");
}

TEST(Archive, EncryptedZipIsRefused)
{
    // One encrypted member is enough to refuse the whole archive.
    auto const zip =
        fixtures::zip_archive({{.name = "a.txt", .content = "secret", .encrypted = true}});
    EXPECT_THAT([&] { strip_metadata("x.zip", zip); },
                testing::ThrowsMessage<ProcessingError>(testing::StrEq(
                    "This archive holds encrypted files, which cannot be cleaned.")));
}

// Members are cleaned ahead of the writer and written as their turn comes: more of them
// than the pool holds at once must still come out whole and in their order, and one that
// cannot be cleaned, late in the archive, must fail the copy rather than go missing.
TEST(ZipArchive, ManyMembersAreWrittenInTheirOrderAndABadOneFailsTheCopy)
{
    // 80 photos, IMG_1000 to IMG_1079, with even ones stored and odd ones compressed, so both
    // kinds pass through the cleaner.
    auto const photo = str(fixtures::marked_jpeg(MARKER));
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 80; ++i) {
        entries.push_back({.name = "p/IMG_" + std::to_string(1000 + i) + ".jpg",
                           .content = photo,
                           .stored = i % 2 == 0});
    }
    auto const copy = strip_metadata("photos.zip", fixtures::zip_archive(entries));
    auto const members = fixtures::members_of(copy.data);
    ASSERT_EQ(members.size(), entries.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        EXPECT_EQ(members[i].first, entries[i].name);
        EXPECT_FALSE(holds_marker(members[i].second)) << members[i].first;
        // A real cleaned photo is well over 100 bytes, so this catches members written empty or
        // cut.
        EXPECT_GT(members[i].second.size(), 100u) << members[i].first;
    }

    // Entry 70 is cut to a third of the photo; the copy must be refused rather than written
    // without it.
    entries[70].content = photo.substr(0, photo.size() / 3);  // a photo cut short
    EXPECT_THAT([&] { strip_metadata("photos.zip", fixtures::zip_archive(entries)); },
                testing::Throws<ProcessingError>());
}

TEST(Archive, DamagedArchivesAreRefused)
{
    std::string text;
    // Many varied numbers make a member long enough to span many tar blocks, so halving the
    // archive cuts inside its data.
    for (int i = 0; i < 20000; ++i) {
        text += std::to_string(i * 7919 % 10007) + " ";
    }
    auto tar = fixtures::tar_archive({{.name = "a.txt", .content = text}});
    tar.resize(tar.size() / 2);
    EXPECT_THAT(
        [&] { strip_metadata("x.tar", tar); },
        testing::ThrowsMessage<ProcessingError>(testing::StrEq("Could not read this archive.")));
    auto zip = fixtures::zip_archive({{.name = "a.txt", .content = "a"}});
    // Dropping the last 10 bytes cuts into the end-of-central-directory record that a ZIP reader
    // looks for at the end.
    zip.resize(zip.size() - 10);
    EXPECT_THAT(
        [&] { strip_metadata("x.zip", zip); },
        testing::ThrowsMessage<ProcessingError>(testing::StrEq("Could not read this archive.")));
}

}  // namespace
}  // namespace korvello::metadata
