// Colour management with LittleCMS 2: the pixels of a profiled image made to mean, in sRGB,
// what they meant in their own colour space, so that the profile can be dropped without
// shifting a colour.
#pragma once

#include "metadata/codec/codec.h"

namespace korvello::metadata::colour {

// True when `icc` describes sRGB: an RGB profile whose colorants and tone curves are sRGB's,
// or a grey one whose tone curve is sRGB's. Decided by the profile's contents, not its name.
bool is_srgb(ByteView icc);

// True when to_srgb would change pixels of `mode`: the profile is readable, fits the mode and
// is not sRGB already. An empty or broken profile needs no conversion; it is simply dropped.
bool needs_conversion(ByteView icc, codec::Mode mode);

// The same conversion made on a JPEG's decoded YCbCr or grey planes, for the JPEG copy that
// never leaves them: an empty function when the profile changes nothing there (sRGB, broken,
// or for other pixels), nothing when only to_srgb can convert it (a table-based RGB profile).
std::optional<codec::PlaneColour> plane_conversion(ByteView icc);

// Converts `image` from the colour space of `icc` to sRGB (grey stays grey, with sRGB's tone
// curve; CMYK becomes RGB; 16-bit stays 16-bit; alpha is carried). Returns false and leaves
// the image untouched when no conversion is needed.
bool to_srgb(codec::Image& image, ByteView icc);

// The vector code a conversion may run, narrowest first; each machine runs the widest it has.
enum class Kernels { Portable, Avx2, Avx512 };

// Test seam: while one lives, conversions on this thread run no code wider than `widest`,
// as machines without the rest do.
class KernelLimit {
  public:
    explicit KernelLimit(Kernels widest) noexcept;
    ~KernelLimit();
    KernelLimit(KernelLimit const&) = delete;
    KernelLimit& operator=(KernelLimit const&) = delete;
};

}  // namespace korvello::metadata::colour
