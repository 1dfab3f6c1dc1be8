// User data out of H.264 and HEVC access units and codec records; every other SEI message
// and every other unit kept byte for byte.
#include "metadata/sei.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

namespace korvello::metadata {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::ElementsAre;
using testing::IsEmpty;

struct Message {
    int type;
    Bytes payload;
};

Bytes text(std::string const& s) { return {s.begin(), s.end()}; }

Bytes operator+(Bytes a, Bytes const& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes const UUID(16, 0x00);  // all zeros: its escaping is part of the test

// An SEI unit of `messages`, with emulation prevention as an encoder writes it.
Bytes sei_unit(NalCodec codec, std::vector<Message> const& messages)
{
    Bytes rbsp;
    for (auto const& m : messages) {
        for (int t = m.type;; t -= 255) {
            rbsp.push_back(static_cast<std::uint8_t>(std::min(t, 255)));
            if (t < 255) {
                break;
            }
        }
        for (auto s = static_cast<int>(m.payload.size());; s -= 255) {
            rbsp.push_back(static_cast<std::uint8_t>(std::min(s, 255)));
            if (s < 255) {
                break;
            }
        }
        rbsp = rbsp + m.payload;
    }
    rbsp.push_back(0x80);
    Bytes unit = codec == NalCodec::H264 ? Bytes{0x06} : Bytes{0x4e, 0x01};
    int zeros = 0;
    for (auto const b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            unit.push_back(3);
            zeros = 0;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        unit.push_back(b);
    }
    return unit;
}

// A coded slice whose bytes look like an SEI's user data: never looked into.
Bytes slice(NalCodec codec)
{
    Bytes head = codec == NalCodec::H264 ? Bytes{0x65} : Bytes{0x26, 0x01};
    return head + Bytes{0x05, 0x10} + text("x264 - core 1");
}

Bytes framed(std::vector<Bytes> const& units, int length_size)
{
    Bytes out;
    for (auto const& u : units) {
        if (length_size == 0) {
            out = out + Bytes{0, 0, 0, 1};
        } else {
            for (int i = length_size - 1; i >= 0; --i) {
                out.push_back(static_cast<std::uint8_t>(u.size() >> (8 * i)));
            }
        }
        out = out + u;
    }
    return out;
}

Message const X264{5, UUID + text("x264 - core 164 r3095 - options: cabac=1 ref=3")};
Message const CAMERA{5, UUID + text("SERIAL=A1B2C3 OWNER=Jo Roe")};
Message const T35_OTHER{4, Bytes{0xb5, 0x00, 0x2f} + text("GPS 52.37,4.89")};
Message const T35_MAKER_ELSEWHERE{4, Bytes{0xff, 0x12, 0x34, 0x56} + text("owner")};
Message const HDR10_PLUS{4, Bytes{0xb5, 0x00, 0x3c, 0x00, 0x01, 0x04, 0x01, 0x40}};
Message const CAPTIONS{4, Bytes{0xb5, 0x00, 0x31} + text("GA94") + Bytes{0x03, 0xc1, 0xff}};
Message const DOLBY{4, Bytes{0xb5, 0x00, 0x3b, 0x00, 0x00, 0x08, 0x00, 0x01}};
Message const MASTERING{137, Bytes(24, 0x00)};  // zeros: re-escaped on the way out
Message const LIGHT_LEVEL{144, Bytes{0x03, 0xe8, 0x01, 0x90}};
Message const RECOVERY{6, Bytes{0x90}};
Message const LONG_TYPE{300, Bytes(300, 0x11)};  // type and size each past 255

struct SeiCase {
    std::string_view label;
    std::vector<Message> messages;
    std::optional<std::vector<Message>> kept;  // nullopt: the unit stays as it is
    bool encoder = false;
    bool other = false;
};

class StripsUserData
    : public testing::TestWithParam<std::tuple<SeiCase, NalCodec, int /* length size */>> {};

TEST_P(StripsUserData, KeepsEveryOtherMessageAndUnit)
{
    auto const& [c, codec, length_size] = GetParam();
    auto const sei = sei_unit(codec, c.messages);
    auto const packet = framed({slice(codec), sei, slice(codec)}, length_size);
    Bytes out{0x42};
    SeiUserData found;
    bool const changed = strip_user_data(codec, length_size, packet, out, found);
    EXPECT_EQ(changed, c.kept.has_value());
    if (!c.kept) {
        EXPECT_EQ(out, Bytes{0x42});  // untouched
    } else if (c.kept->empty()) {
        EXPECT_EQ(out, framed({slice(codec), slice(codec)}, length_size));
    } else {
        EXPECT_EQ(out, framed({slice(codec), sei_unit(codec, *c.kept), slice(codec)}, length_size));
    }
    EXPECT_EQ(found.encoder_settings, c.encoder);
    EXPECT_EQ(found.other, c.other);
    if (c.encoder) {
        EXPECT_THAT(found.settings, ElementsAre("x264 - core 164 r3095 - options: cabac=1 ref=3"));
    }
    // What comes out is clean: a second pass changes nothing.
    if (changed) {
        SeiUserData again;
        Bytes twice;
        EXPECT_FALSE(strip_user_data(codec, length_size, out, twice, again));
    }
}

std::string case_name(testing::TestParamInfo<StripsUserData::ParamType> const& info)
{
    auto const& [c, codec, size] = info.param;
    return std::string(c.label) + (codec == NalCodec::H264 ? "H264" : "Hevc") +
           (size == 0 ? "AnnexB" : "Length" + std::to_string(size));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Messages, StripsUserData, testing::Combine(testing::Values(
    SeiCase{"EncoderSettings", {X264}, std::vector<Message>{}, true, false},
    SeiCase{"CameraUnregistered", {CAMERA}, std::vector<Message>{}, false, true},
    SeiCase{"T35OfAnotherProvider", {T35_OTHER}, std::vector<Message>{}, false, true},
    SeiCase{"T35OfAnotherCountry", {T35_MAKER_ELSEWHERE}, std::vector<Message>{}, false, true},
    SeiCase{"Hdr10PlusStays", {HDR10_PLUS}, std::nullopt},
    SeiCase{"CaptionsStay", {CAPTIONS}, std::nullopt},
    SeiCase{"DolbyVisionStays", {DOLBY}, std::nullopt},
    SeiCase{"HdrAndRecoveryStay", {MASTERING, LIGHT_LEVEL, RECOVERY}, std::nullopt},
    SeiCase{"UserDataAmongHdr", {MASTERING, X264, LIGHT_LEVEL, CAMERA, T35_OTHER, HDR10_PLUS},
            std::vector<Message>{MASTERING, LIGHT_LEVEL, HDR10_PLUS}, true, true},
    SeiCase{"LongCodedTypesAndSizes", {LONG_TYPE, CAMERA}, std::vector<Message>{LONG_TYPE},
            false, true}),
    testing::Values(NalCodec::H264, NalCodec::Hevc), testing::Values(0, 4, 2)),
    case_name);
// clang-format on

TEST(UserData, AMessageRunningPastItsUnitTakesTheUnit)
{
    auto sei = sei_unit(NalCodec::H264, {MASTERING});
    sei[2] = 0x7f;  // the payload's size, past the end
    SeiUserData found;
    Bytes out;
    ASSERT_TRUE(
        strip_user_data(NalCodec::H264, 4, framed({slice(NalCodec::H264), sei}, 4), out, found));
    EXPECT_EQ(out, framed({slice(NalCodec::H264)}, 4));
    EXPECT_TRUE(found.other);
}

// A unit written without emulation prevention comes back escaped and longer: past what a
// one-byte length can say, it goes whole rather than breaking the packet's framing.
TEST(UserData, AnEditedUnitThatOutgrowsItsLengthFieldGoes)
{
    Bytes sei{0x06, 5, 20};  // H.264 SEI: user data unregistered, 16-byte UUID and "mark"
    sei.resize(sei.size() + 16, 0x11);
    sei = sei + Bytes{'m', 'a', 'r', 'k', 6, 200};  // then 200 raw zeros as a recovery point
    sei.resize(sei.size() + 200, 0x00);
    sei.push_back(0x80);
    ASSERT_LE(sei.size(), 255u);
    auto const packet = framed({sei, slice(NalCodec::H264)}, 1);
    SeiUserData found;
    Bytes out;
    ASSERT_TRUE(strip_user_data(NalCodec::H264, 1, packet, out, found));
    EXPECT_EQ(out, framed({slice(NalCodec::H264)}, 1));
    Bytes again;
    EXPECT_FALSE(strip_user_data(NalCodec::H264, 1, out, again, found));
}

// An HEVC header ending in zero (a temporal id of zero, which no encoder writes) before a kept
// message that starts with zero: re-escaping the payload alone would leave a start code.
TEST(UserData, AnEditedUnitThatWouldMakeAStartCodeGoes)
{
    Bytes const sei{0xd0, 0x00, 4, 1, 0xb0, 0, 1, 0xd0, 0x80};  // T.35 user data, then type 0
    Bytes const stream = Bytes{0, 0, 0, 1} + sei + Bytes{0, 0, 1} + slice(NalCodec::Hevc);
    SeiUserData found;
    Bytes out;
    ASSERT_TRUE(strip_user_data(NalCodec::Hevc, 0, stream, out, found));
    EXPECT_EQ(out, (Bytes{0, 0, 1} + slice(NalCodec::Hevc)));
    Bytes again;
    EXPECT_FALSE(strip_user_data(NalCodec::Hevc, 0, out, again, found));
}

TEST(UserData, ACutUnitStaysWithTheRest)
{
    auto packet = framed({sei_unit(NalCodec::H264, {CAMERA}), slice(NalCodec::H264)}, 4);
    packet.resize(packet.size() - 3);
    SeiUserData found;
    Bytes out;
    ASSERT_TRUE(strip_user_data(NalCodec::H264, 4, packet, out, found));
    Bytes const rest(packet.end() - static_cast<std::ptrdiff_t>(slice(NalCodec::H264).size() + 1),
                     packet.end());
    EXPECT_EQ(out, rest);
}

// The record of an x265 stream: VPS, SPS and PPS arrays and one of x265's settings.
Bytes hvcc(std::vector<std::pair<int, std::vector<Bytes>>> const& arrays)
{
    Bytes record(22, 0x00);
    record[0] = 1;
    record[21] = 0x03;  // four-byte lengths
    record.push_back(static_cast<std::uint8_t>(arrays.size()));
    for (auto const& [type, units] : arrays) {
        record = record + Bytes{static_cast<std::uint8_t>(0x80 | type), 0,
                                static_cast<std::uint8_t>(units.size())};
        for (auto const& u : units) {
            record = record +
                     Bytes{static_cast<std::uint8_t>(u.size() >> 8),
                           static_cast<std::uint8_t>(u.size())} +
                     u;
        }
    }
    return record;
}

TEST(UserData, FromTheCodecRecords)
{
    Bytes const vps{0x40, 0x01, 0x0c}, sps{0x42, 0x01, 0x01}, pps{0x44, 0x01, 0xc1};
    auto const settings = sei_unit(NalCodec::Hevc, {X264});
    auto const mixed = sei_unit(NalCodec::Hevc, {MASTERING, CAMERA});
    Bytes out;
    SeiUserData found;
    auto const record = hvcc({{32, {vps}}, {33, {sps}}, {34, {pps}}, {39, {settings, mixed}}});
    EXPECT_EQ(nal_length_size(NalCodec::Hevc, record), 4);
    ASSERT_TRUE(strip_user_data_extradata(NalCodec::Hevc, record, out, found));
    EXPECT_EQ(out, hvcc({{32, {vps}},
                         {33, {sps}},
                         {34, {pps}},
                         {39, {sei_unit(NalCodec::Hevc, {MASTERING})}}}));
    EXPECT_TRUE(found.encoder_settings && found.other);

    // An array of nothing but user data goes with its units.
    out.clear();
    ASSERT_TRUE(strip_user_data_extradata(
        NalCodec::Hevc, hvcc({{32, {vps}}, {39, {settings}}, {33, {sps}}}), out, found));
    EXPECT_EQ(out, hvcc({{32, {vps}}, {33, {sps}}}));

    // An avcC (SPS and PPS lists, then the high profiles' tail) with an SEI among them.
    Bytes const h264_sps{0x67, 0x64, 0x00, 0x0a}, h264_pps{0x68, 0xee};
    auto const sei = sei_unit(NalCodec::H264, {CAMERA});
    auto const avcc = [&](std::vector<Bytes> const& first) {
        Bytes r{0x01, 0x64, 0x00, 0x0a, 0xff, static_cast<std::uint8_t>(0xe0 | first.size())};
        for (auto const& u : first) {
            r = r + Bytes{0, static_cast<std::uint8_t>(u.size())} + u;
        }
        return r + Bytes{0x01, 0, static_cast<std::uint8_t>(h264_pps.size())} + h264_pps +
               Bytes{0xfd, 0xf8, 0xf8, 0x00};
    };
    out.clear();
    EXPECT_FALSE(strip_user_data_extradata(NalCodec::H264, avcc({h264_sps}), out, found));
    ASSERT_TRUE(strip_user_data_extradata(NalCodec::H264, avcc({h264_sps, sei}), out, found));
    EXPECT_EQ(out, avcc({h264_sps}));

    // A cut record is left as it is and said to be damaged: the copy refuses it.
    auto cut = record;
    cut.resize(30);
    out.clear();
    EXPECT_FALSE(found.damaged);
    EXPECT_FALSE(strip_user_data_extradata(NalCodec::Hevc, cut, out, found));
    EXPECT_THAT(out, IsEmpty());
    EXPECT_TRUE(found.damaged);
}

}  // namespace
}  // namespace korvello::metadata
