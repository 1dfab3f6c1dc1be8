// The matrix-shaper conversion made on a JPEG's decoded YCbCr planes, for the JPEG copy that
// never leaves them.
#pragma once

#include "metadata/codec/codec.h"
#include "metadata/colour/matrix_shaper.h"

namespace korvello::metadata::colour {

// Each luma sample becomes RGB with its block's chroma, exactly as libjpeg's decoder computes
// it without smoothing, goes through the matrix, and comes back as libjpeg's encoder would
// take it: luma per sample, chroma as the mean over its block. One pass over planes that
// are decoded anyway costs a small part of what decoding to RGB and encoding from it would.
void convert_planes(MatrixShaper const& ms, codec::JpegPlanes const& planes);

}  // namespace korvello::metadata::colour
