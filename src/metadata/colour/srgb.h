// sRGB as its profiles describe it: the tone curve both ways and the colorants.
#pragma once

#include <lcms2.h>

#include <cmath>

namespace korvello::metadata::colour {

inline double srgb_to_linear(double v)
{
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

inline double srgb_encoded(double v)
{
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

// sRGB's primaries adapted to the D50 connection space, as every sRGB profile stores them.
inline constexpr cmsCIEXYZ SRGB_COLORANTS[3]{
    {0.4360747, 0.2225045, 0.0139322},
    {0.3850649, 0.7168786, 0.0971045},
    {0.1430804, 0.0606169, 0.7141733},
};

}  // namespace korvello::metadata::colour
