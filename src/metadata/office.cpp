#include "metadata/families.h"

namespace korvello::metadata {

StripResult strip_office(Bytes const&) { throw ProcessingError("not yet supported"); }

}  // namespace korvello::metadata
