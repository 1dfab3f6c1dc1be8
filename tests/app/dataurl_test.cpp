/*
 * Table tests for `decode_data_url`, which decodes the base64 after the first comma of a data URL,
 * or the whole string when there is none. Characters outside the alphabet are skipped and anything
 * after the padding is ignored. A payload whose length is not a multiple of four, or that has
 * padding too early, fails.
 */
#include "app/dataurl.h"

#include <gtest/gtest.h>

namespace korvello::app {
namespace {

// One case: a label for the test name, the URL, and the bytes it must decode to.
struct DataUrlCase {
    std::string_view label;
    std::string_view url;
    std::optional<std::string_view> expected;  // nullopt: decoding fails
};
class DataUrl : public testing::TestWithParam<DataUrlCase> {};

TEST_P(DataUrl, DecodesThePayload)
{
    auto const& c = GetParam();
    auto const got = decode_data_url(c.url);
    // A case expected to fail only checks that nothing was decoded.
    if (!c.expected) {
        EXPECT_FALSE(got);
        return;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), *c.expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, DataUrl, testing::Values(
    DataUrlCase{"Typical", "data:image/png;base64,aGVsbG8=", "hello"},
    DataUrlCase{"NoPaddingNeeded", "data:;base64,YWJj", "abc"},
    DataUrlCase{"TwoPads", "data:;base64,YQ==", "a"},
    DataUrlCase{"NoCommaDecodesWhole", "aGVsbG8=", "hello"},
    DataUrlCase{"OnlyTheFirstCommaSplits", "data:,YWJj,ZGVm", "abcdef"},
    DataUrlCase{"Empty", "data:application/octet-stream;base64,", ""},
    DataUrlCase{"ForeignCharactersSkipped", "data:;base64,aGV\nsb*G8=", "hello"},
    DataUrlCase{"DataAfterPaddingIgnored", "data:;base64,YQ==YWJj", "a"},
    DataUrlCase{"HighBytes", "data:;base64,/+7dzA==", "\xff\xee\xdd\xcc"},
    DataUrlCase{"MissingPadding", "data:;base64,aGVsbG8", std::nullopt},
    DataUrlCase{"OneCharacterOver", "data:;base64,YWJjZ", std::nullopt},
    DataUrlCase{"PaddingTooEarly", "data:;base64,Y===", std::nullopt}),
    [](auto const& tc) { return std::string(tc.param.label); });
// clang-format on

}  // namespace
}  // namespace korvello::app
