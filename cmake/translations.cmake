# Translations through gettext: po/LINGUAS names the languages, po/<code>.po holds each
# one's catalogue, compiled (and checked) by msgfmt into locale/<code>/LC_MESSAGES/; the
# template, po/korvello.pot in the build tree, is made from the sources po/POTFILES lists
# and from the page's texts. `ninja update-po` merges the template into every catalogue.
include(GNUInstallDirs)
find_program(KORVELLO_MSGFMT msgfmt REQUIRED)
find_program(KORVELLO_XGETTEXT xgettext REQUIRED)
find_program(KORVELLO_MSGMERGE msgmerge REQUIRED)

set(KORVELLO_PO_DIR ${PROJECT_SOURCE_DIR}/po)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${KORVELLO_PO_DIR}/LINGUAS ${KORVELLO_PO_DIR}/POTFILES)
file(STRINGS ${KORVELLO_PO_DIR}/LINGUAS lines REGEX "^[^#]")
string(REGEX REPLACE "[ \t]+" ";" KORVELLO_LINGUAS "${lines}")
list(REMOVE_ITEM KORVELLO_LINGUAS "")

set(KORVELLO_CATALOGUES)
foreach(lang IN LISTS KORVELLO_LINGUAS)
    list(APPEND KORVELLO_CATALOGUES ${KORVELLO_PO_DIR}/${lang}.po)
endforeach()
set(catalogues)
foreach(lang IN LISTS KORVELLO_LINGUAS)
    set(dir ${PROJECT_BINARY_DIR}/locale/${lang}/LC_MESSAGES)
    add_custom_command(OUTPUT ${dir}/korvello.mo
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ${KORVELLO_MSGFMT} --check -o ${dir}/korvello.mo ${KORVELLO_PO_DIR}/${lang}.po
        DEPENDS ${KORVELLO_PO_DIR}/${lang}.po
        COMMENT "Compiling the ${lang} catalogue")
    list(APPEND catalogues ${dir}/korvello.mo)
    install(FILES ${dir}/korvello.mo DESTINATION ${CMAKE_INSTALL_LOCALEDIR}/${lang}/LC_MESSAGES)
endforeach()
add_custom_target(translations ALL DEPENDS ${catalogues})

# What xgettext looks for: the C++ marks (tr, trn and the shown-text table's), the page's
# (t, tn) and the desktop entry's keys.
set(KORVELLO_KEYWORDS -k -ktr -ktrn:1,2 -kshown -kshown_plural:1,2 -kt -ktn:1,2
    -kName -kGenericName -kComment -kKeywords)

# The template; the page's texts are in it where the build has the page.
file(STRINGS ${KORVELLO_PO_DIR}/POTFILES sources REGEX "^[^#]")
set(KORVELLO_POT ${PROJECT_BINARY_DIR}/po/korvello.pot)
list(TRANSFORM sources PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE source_paths)
set(page_messages)
set(page_messages_path)
if(KORVELLO_APP)
    # Named from the build tree (-D below), so the catalogues' references do not carry it.
    set(page_messages src/page_messages.js)
    set(page_messages_path ${PROJECT_BINARY_DIR}/src/page_messages.js)
endif()
add_custom_command(OUTPUT ${KORVELLO_POT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/po
    COMMAND ${KORVELLO_XGETTEXT} --from-code=UTF-8 --add-comments=TRANSLATORS: --sort-by-file
            --package-name=Korvello --package-version=${PROJECT_VERSION}
            --msgid-bugs-address=support@korvello.app ${KORVELLO_KEYWORDS}
            -D ${PROJECT_SOURCE_DIR} -D ${PROJECT_BINARY_DIR} -o ${KORVELLO_POT}
            ${sources} ${page_messages}
    DEPENDS ${source_paths} ${page_messages_path} ${KORVELLO_PO_DIR}/POTFILES
    COMMENT "Writing the translation template")
add_custom_target(pot ALL DEPENDS ${KORVELLO_POT})

# Only a template with the page's texts may be merged into the catalogues.
if(KORVELLO_APP)
    set(merges)
    foreach(lang IN LISTS KORVELLO_LINGUAS)
        list(APPEND merges COMMAND ${KORVELLO_MSGMERGE} --quiet --update --backup=none
             ${KORVELLO_PO_DIR}/${lang}.po ${KORVELLO_POT})
    endforeach()
    add_custom_target(update-po ${merges} DEPENDS ${KORVELLO_POT}
        COMMENT "Merging the template into every catalogue")
endif()

# A catalogue for the tests in which every text reads ⟦text⟧, so a text on screen that
# did not go through the catalogue shows as plain.
set(dir ${PROJECT_BINARY_DIR}/locale/en@pseudo/LC_MESSAGES)
add_custom_command(OUTPUT ${dir}/korvello.mo
    COMMAND ${CMAKE_COMMAND} -DPOT=${KORVELLO_POT} -DOUTPUT=${dir}/korvello.mo
            -P ${PROJECT_SOURCE_DIR}/cmake/pseudo_catalogue.cmake
    DEPENDS ${KORVELLO_POT} ${PROJECT_SOURCE_DIR}/cmake/pseudo_catalogue.cmake
    COMMENT "Writing the pseudo-translated catalogue for the tests")
add_custom_target(pseudo_catalogue ALL DEPENDS ${dir}/korvello.mo)
