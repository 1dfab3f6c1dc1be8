# embed_page(INPUT FORMATS OUTPUT_HTML OUTPUT): fills in the page's hint from FORMATS (what
# korvello-formats wrote) and its Content-Security-Policy with the hashes of its one <style>
# and one <script> (writing the finished page to OUTPUT_HTML, which the page tests load), and
# wraps that page into `std::string_view const HTML` in OUTPUT.
function(embed_page input formats output_html output)
    add_custom_command(
        OUTPUT ${output_html} ${output}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DFORMATS=${formats}
                -DOUTPUT_HTML=${output_html} -DOUTPUT=${output}
                -P ${PROJECT_SOURCE_DIR}/cmake/embed_page_run.cmake
        DEPENDS ${input} ${formats} ${PROJECT_SOURCE_DIR}/cmake/embed_page_run.cmake
        VERBATIM)
endfunction()
