# embed_page(INPUT FORMATS BRIDGE OPERATIONS OUTPUT_HTML MESSAGES_JS OUTPUT): fills in the page's hint
# from FORMATS (what korvello-formats wrote), fills the bridge script BRIDGE with the host's
# operation table (OPERATIONS, the JSON the table writes), fills the page's
# Content-Security-Policy with the hashes of its one <style>, its one <script> and the bridge
# script (writing the finished page to OUTPUT_HTML, which the page tests load), writes the
# page's texts for xgettext to MESSAGES_JS, and wraps the page, the bridge script and the
# page's texts into `HTML`, `BRIDGE_SCRIPT` and `MESSAGES` in OUTPUT.
function(embed_page input formats bridge operations output_html messages_js output)
    add_custom_command(
        OUTPUT ${output_html} ${messages_js} ${output}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DFORMATS=${formats} -DBRIDGE=${bridge}
                -DOPERATIONS=${operations} -DOUTPUT_HTML=${output_html}
                -DMESSAGES_JS=${messages_js} -DOUTPUT=${output}
                -P ${PROJECT_SOURCE_DIR}/cmake/embed_page_run.cmake
        DEPENDS ${input} ${formats} ${bridge} ${operations}
                ${PROJECT_SOURCE_DIR}/cmake/embed_page_run.cmake
        VERBATIM)
endfunction()
