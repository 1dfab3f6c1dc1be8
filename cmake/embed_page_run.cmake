# Script mode: writes OUTPUT, a C++ file defining korvello::page::HTML from INPUT's bytes.
file(READ ${INPUT} content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE ${OUTPUT}
"#include \"page/page.h\"\n\nnamespace korvello::page {\nnamespace {\nconstexpr char BYTES[] = {${bytes}};\n}\nstd::string_view const HTML{BYTES, sizeof BYTES};\n}  // namespace korvello::page\n")
