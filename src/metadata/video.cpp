#include "metadata/families.h"

namespace korvello::metadata {

StripResult strip_video(Bytes const&, std::string_view) { throw ProcessingError("not yet supported"); }

}  // namespace korvello::metadata
