# embed_page(INPUT OUTPUT): wraps the page file into `std::string_view const HTML`.
function(embed_page input output)
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -P ${PROJECT_SOURCE_DIR}/cmake/embed_page_run.cmake
        DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/embed_page_run.cmake
        VERBATIM)
endfunction()
