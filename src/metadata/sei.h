// User data in H.264 and HEVC bitstreams: the SEI messages an encoder or a camera writes of
// its own (x264's settings, a dashcam's serial and position) taken out of the NAL units
// without touching the coded pictures. Every other SEI message (HDR mastering display and
// light level, HDR10+, closed captions, timing, recovery points) stays byte for byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvello::metadata {

enum class NalCodec { H264, Hevc };

// What the user-data messages removed from a stream said.
struct SeiUserData {
    bool encoder_settings = false;      // x264's or x265's settings text
    bool other = false;                 // any other user data
    std::vector<std::string> settings;  // the settings texts, each once
    bool damaged = false;               // a codec record that does not parse
};

// The NAL length size of `extradata` (avcC or hvcC, 1 to 4), or 0 when the stream is
// Annex B (start codes; also when there is no extradata).
int nal_length_size(NalCodec codec, std::span<std::uint8_t const> extradata);

// Rewrites the NAL units of `data` (length-prefixed with `length_size` bytes, or Annex B when
// 0) into `out` without their user-data SEI messages; an SEI unit left empty goes. Returns
// false, leaving `out` as it was, when nothing had to change. A unit that does not parse
// is kept as it stands unless it is an SEI unit, which goes.
bool strip_user_data(NalCodec codec, int length_size, std::span<std::uint8_t const> data,
                     std::vector<std::uint8_t>& out, SeiUserData& found);

// The same for a stream's extradata: the NAL arrays of an avcC or hvcC record, or Annex B.
// A record that does not parse is left as it is and sets `found.damaged`.
bool strip_user_data_extradata(NalCodec codec, std::span<std::uint8_t const> extradata,
                               std::vector<std::uint8_t>& out, SeiUserData& found);

}  // namespace korvello::metadata
