// The image cleaner's report, exposed for its tests.
#pragma once

#include "metadata/codec/codec.h"

namespace korvello::metadata {

// The labels for what the decoded source carries, in report order.
std::vector<std::string> _image_report(codec::Decoded const& img);
// What the copy keeps of a source of several pictures ("3 pages kept", "animation kept (24
// frames)"); empty for a single picture.
std::string _content_kept(codec::Decoded const& img);

}  // namespace korvello::metadata
