// Case and UTF-8 as the engine needs them, whatever the user's locale says.
#include "app/output.h"
#include "metadata/metadata.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace korvello {
namespace {

// In a Turkish locale the C library has no lower case for 'I' and no upper case for 'i'
// (theirs are dotless and dotted letters outside ASCII): "SCAN.TIF" would not be a TIFF.
class InTurkish : public testing::Test {
  protected:
    void SetUp() override
    {
        if (!std::setlocale(LC_ALL, "tr_TR.UTF-8")) {
            GTEST_SKIP() << "no Turkish locale (locales-all)";
        }
    }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(InTurkish, ExtensionsAndNamesKeepTheirAsciiCase)
{
    EXPECT_EQ(metadata::_ext("SCAN.TIF"), "tif");
    EXPECT_EQ(metadata::_ext("IMG_0001.HEIC"), "heic");
    EXPECT_EQ(support::ascii_lower("FILE:///HOME"), "file:///home");
    EXPECT_EQ(support::ascii_upper("{6c3c8bc8-f283-45ae-878a-bab7291924a1}"),
              "{6C3C8BC8-F283-45AE-878A-BAB7291924A1}");
    EXPECT_EQ(app::extension_start("PHOTOS.TAR.GZ"), 6u);
}

TEST(Utf8, InvalidBytesBecomeTheReplacementCharacter)
{
    struct Case {
        std::string in, out;
    } const cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"bad\xFF", "bad\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong '/'
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(support::valid_utf8(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace korvello
