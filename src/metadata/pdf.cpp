#include "metadata/families.h"

namespace korvello::metadata {

StripResult strip_pdf(Bytes const&) { throw ProcessingError("not yet supported"); }

}  // namespace korvello::metadata
