# Script mode: writes OUTPUT_HTML, INPUT with "__FORMATS_HINT__" replaced by the hint FORMATS
# sets and "__SCRIPT_HASH__" and "__STYLE_HASH__" by the CSP sources ('sha256-…') of its
# inline script (and of the bridge script) and style sheet, and OUTPUT, a C++ file defining
# korvello::page::HTML from OUTPUT_HTML's bytes and korvello::page::BRIDGE_SCRIPT from BRIDGE
# with "__OPERATIONS__" replaced by OPERATIONS.

# The standard Base64 form of a hexadecimal byte string.
function(hex_to_base64 hex out)
    set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
    string(LENGTH "${hex}" length)
    set(result "")
    set(at 0)
    while(at LESS length)
        math(EXPR left "${length} - ${at}")
        if(left GREATER 6)
            set(left 6)
        endif()
        string(SUBSTRING "${hex}" ${at} ${left} chunk)
        math(EXPR value "0x${chunk} << (4 * (6 - ${left}))")
        math(EXPR chars "${left} / 2 + 1")  # 3 bytes give 4 characters, 2 give 3, 1 gives 2
        foreach(shift 18 12 6 0)
            if(chars GREATER 0)
                math(EXPR index "(${value} >> ${shift}) & 63")
                string(SUBSTRING "${alphabet}" ${index} 1 char)
                string(APPEND result "${char}")
            else()
                string(APPEND result "=")
            endif()
            math(EXPR chars "${chars} - 1")
        endforeach()
        math(EXPR at "${at} + 6")
    endwhile()
    set(${out} "${result}" PARENT_SCOPE)
endfunction()

# The hash of a text, as a CSP source.
function(csp_source body out)
    string(SHA256 digest "${body}")
    hex_to_base64(${digest} encoded)
    set(${out} "'sha256-${encoded}'" PARENT_SCOPE)
endfunction()

# The CSP source for the one element `tag` in `page`: the hash of its exact text.
function(csp_hash page tag out)
    string(FIND "${page}" "<${tag}>" open)
    string(FIND "${page}" "</${tag}>" close)
    string(FIND "${page}" "<${tag}>" last REVERSE)
    if(open EQUAL -1 OR close EQUAL -1 OR NOT open EQUAL last)
        message(FATAL_ERROR "${INPUT} must hold exactly one plain <${tag}> element")
    endif()
    string(LENGTH "<${tag}>" skip)
    math(EXPR start "${open} + ${skip}")
    math(EXPR size "${close} - ${start}")
    string(SUBSTRING "${page}" ${start} ${size} body)
    if(body MATCHES "__VERSION__")
        message(FATAL_ERROR "the version is filled in at start-up; it cannot be inside <${tag}>")
    endif()
    csp_source("${body}" source)
    set(${out} "${source}" PARENT_SCOPE)
endfunction()

include(${FORMATS})

# Bytes given in hexadecimal as the items of a C++ char array.
function(char_items hex out)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," items "${hex}")
    set(${out} "${items}" PARENT_SCOPE)
endfunction()

file(READ ${BRIDGE} bridge)
file(READ ${OPERATIONS} operations)
string(STRIP "${operations}" operations)
string(FIND "${bridge}" "__OPERATIONS__" at)
if(at EQUAL -1)
    message(FATAL_ERROR "${BRIDGE} must hold the placeholder __OPERATIONS__")
endif()
string(REPLACE "__OPERATIONS__" "${operations}" bridge "${bridge}")
csp_source("${bridge}" bridge_source)

file(READ ${INPUT} page)
string(REPLACE "__FORMATS_HINT__" "${KORVELLO_FORMATS_HINT}" page "${page}")
csp_hash("${page}" script script_source)
csp_hash("${page}" style style_source)
string(REPLACE "'__SCRIPT_HASH__'" "${script_source} ${bridge_source}" page "${page}")
string(REPLACE "'__STYLE_HASH__'" "${style_source}" page "${page}")
file(WRITE ${OUTPUT_HTML} "${page}")

file(READ ${OUTPUT_HTML} page_hex HEX)
char_items("${page_hex}" bytes)
string(HEX "${bridge}" bridge_hex)
char_items("${bridge_hex}" bridge_bytes)
file(WRITE ${OUTPUT}
"#include \"page/page.h\"\n\nnamespace korvello::page {\nnamespace {\nconstexpr char BYTES[] = {${bytes}};\nconstexpr char BRIDGE_BYTES[] = {${bridge_bytes}};\n}\nstd::string_view const HTML{BYTES, sizeof BYTES};\nstd::string_view const BRIDGE_SCRIPT{BRIDGE_BYTES, sizeof BRIDGE_BYTES};\n}  // namespace korvello::page\n")
