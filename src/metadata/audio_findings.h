// The values in an audio file's tags: who, when and with what, filed under the labels the
// audio cleaner's reading gives the blocks that hold them.
#pragma once

#include "metadata/audio.h"
#include "metadata/findings.h"

namespace korvello::metadata {

// Reads the tags of the file open at `fd` with TagLib (ID3v2, ID3v1, APE, Vorbis comments,
// RIFF INFO) and the chunks `scan` found (broadcast info, AIFF's text chunks) itself. Ogg
// and ASF files keep theirs inside, where ffprobe reads them: nothing is read here.
void find_audio(int fd, AudioScan const& scan, Findings& findings);

}  // namespace korvello::metadata
