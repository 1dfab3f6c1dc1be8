// The audio cleaner's own reading of a file, before ffmpeg copies its frames: the tag blocks
// around the frames and the chunks and blocks beside them, for the report and for the span
// the copy reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvello::metadata {

// What the file open at `fd` holds besides its audio: the labels of its tag blocks, chunks
// and metadata blocks in file order, each once, and the span [start, end) that holds the
// rest. Tags stuck before and after an MP3's or FLAC's frames (ID3v2 at either end, APE,
// Lyrics3, ID3v1) lie outside the span: ffmpeg's readers would carry a trailing one into
// the last frame. Whatever it cannot read ends the reading; the copy judges the file.
struct AudioScan {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // the file's size when nothing trails the frames
    std::vector<std::string> labels;
    // Whether the labels name every tag the file holds: false for the containers that keep
    // theirs inside (Ogg, ASF) and for content this reading does not know, which ffprobe
    // reads.
    bool read_tags = true;
    enum class Kind { Mpeg, Flac, Wav, Aiff, Other } kind = Kind::Other;
    // A WAV's or AIFF's chunks that are not its audio, each with the span of its body.
    struct Chunk {
        std::string id;
        std::uint64_t at = 0, size = 0;
    };
    std::vector<Chunk> chunks;
};
AudioScan _scan_audio(int fd);

}  // namespace korvello::metadata
