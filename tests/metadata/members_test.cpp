/*
 * Exercises clean_member, which cleans one member of a container, chosen by its path and bytes,
 * and append_member_labels, which adds a member report's labels to a container's list. A PNG is
 * cleaned twice, and the second pass must add no labels. A member of unknown type is left to the
 * container. A damaged member, or nesting at the depth bound, throws ProcessingError with a
 * sentence the user sees.
 */
#include "metadata/members.h"

#include "fixtures/images.h"
#include "fixtures/office.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvello::metadata {
namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::StartsWith;
using testing::StrEq;
using testing::ThrowsMessage;

TEST(CleanMember, CleansAPictureAsTheEngineCleansAFile)
{
    auto const cleaned = clean_member("word/media/image1.png", fixtures::dirty_png());
    ASSERT_TRUE(cleaned);
    EXPECT_EQ(cleaned->report.type, "image");
    EXPECT_FALSE(cleaned->report.removed.empty());
    // The cleaner's own output goes through again. Its report, passed through
    // append_member_labels, must add nothing.
    auto const again = clean_member("word/media/image1.png", cleaned->data);
    ASSERT_TRUE(again);
    std::vector<std::string> labels;
    append_member_labels(labels, "word/media/image1.png", again->report);
    EXPECT_THAT(labels, testing::IsEmpty());
}

TEST(CleanMember, LeavesUnknownTypesToTheContainer)
{
    EXPECT_FALSE(clean_member("word/embeddings/oleObject1.bin", fixtures::bytes("\xD0\xCF\x11")));
}

TEST(CleanMember, FailsNamingADamagedMember)
{
    auto damaged = fixtures::dirty_png();
    // Cut to 40 bytes, the PNG cannot be cleaned, so the error must begin by naming the member's
    // path.
    damaged.resize(40);
    EXPECT_THAT([&] { clean_member("xl/media/image2.png", damaged); },
                ThrowsMessage<ProcessingError>(StartsWith("Could not clean xl/media/image2.png")));
}

TEST(CleanMember, RefusesNestingDeeperThanTheBound)
{
    // While deep lives it holds MAX_MEMBER_DEPTH, so the clean_member call below is refused as
    // nested past the bound.
    MemberScope const deep{{MAX_MEMBER_DEPTH, nullptr}};
    EXPECT_THAT([] { clean_member("a.png", fixtures::dirty_png()); },
                ThrowsMessage<ProcessingError>(
                    StrEq("This file holds too many files inside each other to clean safely.")));
}

TEST(CleanMember, PrefixesEachLabelWithTheMembersPlace)
{
    std::vector<std::string> labels;
    append_member_labels(labels, "word/media/image1.jpeg",
                         {"image", {"EXIF (9 tags)", "GPS location"}});
    EXPECT_THAT(labels, Contains(StrEq("word/media/image1.jpeg: GPS location")));
    EXPECT_THAT(labels, Contains(HasSubstr("EXIF (9 tags)")));
}

}  // namespace
}  // namespace korvello::metadata
