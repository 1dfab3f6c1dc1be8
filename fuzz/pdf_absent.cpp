// Fuzz builds only: clang 14 cannot compile qpdf 11's headers against libstdc++ 12 in C++20,
// so the fuzzed engine answers every PDF as unreadable.
#include "metadata/families.h"

namespace korvello::metadata {

StripResult strip_pdf(Bytes const&)
{
    throw ProcessingError("Could not read this PDF (it may be encrypted or corrupt).");
}

}  // namespace korvello::metadata
