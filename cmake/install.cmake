# The install layout (programs, desktop entry, icons, AppStream metainfo, manual page) and
# the Debian package that CPack makes of it. Programs find their resources relative to
# their own location, so the layout is the same under any prefix.
include(GNUInstallDirs)

set(data ${PROJECT_SOURCE_DIR}/data)
set(out ${PROJECT_BINARY_DIR}/data)
configure_file(${data}/korvello.metainfo.xml.in ${out}/${KORVELLO_APP_ID}.metainfo.xml.in @ONLY)
configure_file(${data}/changelog.in ${out}/changelog @ONLY)

# The file managers' actions take the MIME types, and the manual page the formats, of the
# format table, as korvello-formats wrote it.
set(generated)
foreach(pair "korvello.desktop.in;${KORVELLO_APP_ID}.desktop.in" "korvello-clean.1.in;korvello-clean.1"
        "korvello.nemo_action.in;korvello.nemo_action.in"
        "korvello-servicemenu.desktop.in;servicemenu/${KORVELLO_APP_ID}.desktop.in"
        "korvello-nautilus.py.in;korvello.py")
    list(GET pair 0 template)
    list(GET pair 1 name)
    add_custom_command(OUTPUT ${out}/${name}
        COMMAND ${CMAKE_COMMAND} -DFORMATS=${KORVELLO_FORMATS} -DINPUT=${data}/${template}
                -DOUTPUT=${out}/${name} -DKORVELLO_APP_ID=${KORVELLO_APP_ID}
                -P ${PROJECT_SOURCE_DIR}/cmake/formats_fill.cmake
        DEPENDS formats ${KORVELLO_FORMATS} ${data}/${template}
                ${PROJECT_SOURCE_DIR}/cmake/formats_fill.cmake
        COMMENT "Writing ${name}")
    list(APPEND generated ${out}/${name})
endforeach()

# The desktop entry, the file managers' actions and the metainfo carry every language's
# texts, from the catalogues (the Nautilus extension reads them at run time).
foreach(name ${KORVELLO_APP_ID}.desktop korvello.nemo_action servicemenu/${KORVELLO_APP_ID}.desktop)
    add_custom_command(OUTPUT ${out}/${name}
        COMMAND ${KORVELLO_MSGFMT} --desktop -d ${KORVELLO_PO_DIR}
                --template=${out}/${name}.in -o ${out}/${name}
        DEPENDS ${out}/${name}.in ${KORVELLO_CATALOGUES} ${KORVELLO_PO_DIR}/LINGUAS
        COMMENT "Translating ${name}")
    list(APPEND generated ${out}/${name})
endforeach()
add_custom_command(OUTPUT ${out}/${KORVELLO_APP_ID}.metainfo.xml
    COMMAND ${KORVELLO_MSGFMT} --xml -d ${KORVELLO_PO_DIR}
            --template=${out}/${KORVELLO_APP_ID}.metainfo.xml.in
            -o ${out}/${KORVELLO_APP_ID}.metainfo.xml
    DEPENDS ${out}/${KORVELLO_APP_ID}.metainfo.xml.in ${KORVELLO_CATALOGUES}
            ${KORVELLO_PO_DIR}/LINGUAS
    COMMENT "Translating the metainfo")
list(APPEND generated ${out}/${KORVELLO_APP_ID}.metainfo.xml)

# PNG renderings of the one SVG, for desktops and menus that do not draw SVG.
find_program(KORVELLO_RSVG rsvg-convert REQUIRED)
find_program(KORVELLO_GZIP gzip REQUIRED)
set(KORVELLO_ICON_SIZES 16 24 32 48 64 128 256 512)
foreach(size IN LISTS KORVELLO_ICON_SIZES)
    set(png ${out}/icons/${size}/${KORVELLO_APP_ID}.png)
    add_custom_command(OUTPUT ${png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${out}/icons/${size}
        COMMAND ${KORVELLO_RSVG} -w ${size} -h ${size} -o ${png} ${data}/korvello.svg
        DEPENDS ${data}/korvello.svg
        COMMENT "Rendering the ${size}px icon")
    list(APPEND generated ${png})
endforeach()

# Compressed without a time stamp, so the package is the same from every build.
foreach(doc ${data}/korvello.1 ${out}/korvello-clean.1 ${out}/changelog)
    get_filename_component(name ${doc} NAME)
    add_custom_command(OUTPUT ${out}/${name}.gz
        COMMAND ${KORVELLO_GZIP} -9nc ${doc} > ${out}/${name}.gz
        DEPENDS ${doc}
        COMMENT "Compressing ${name}")
    list(APPEND generated ${out}/${name}.gz)
endforeach()
add_custom_target(desktop_data ALL DEPENDS ${generated})

install(TARGETS korvello-clean RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${out}/korvello-clean.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${data}/copyright ${out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(KORVELLO_APP)
    install(TARGETS korvello RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${out}/korvello.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${out}/${KORVELLO_APP_ID}.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    # "Clean metadata" in the file managers that read actions from the system: Nemo,
    # Dolphin, and Nautilus with python3-nautilus. Thunar reads one uca.xml, its own.
    install(FILES ${out}/korvello.nemo_action DESTINATION ${CMAKE_INSTALL_DATADIR}/nemo/actions)
    install(FILES ${out}/servicemenu/${KORVELLO_APP_ID}.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/kio/servicemenus)
    install(FILES ${out}/korvello.py DESTINATION ${CMAKE_INSTALL_DATADIR}/nautilus-python/extensions)
    install(FILES ${out}/${KORVELLO_APP_ID}.metainfo.xml
            DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
    install(FILES ${data}/korvello.svg RENAME ${KORVELLO_APP_ID}.svg
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
    foreach(size IN LISTS KORVELLO_ICON_SIZES)
        install(FILES ${out}/icons/${size}/${KORVELLO_APP_ID}.png
                DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
    endforeach()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvello)
set(CPACK_PACKAGE_VENDOR Korvello)
set(CPACK_PACKAGE_CONTACT "Korvello <support@korvello.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remove hidden metadata from your files")
# cpack_project.cmake adds the formats the build listed.
set(CPACK_KORVELLO_DESCRIPTION
    "Korvello saves clean copies of photos, PDF, Office and OpenDocument\n\
documents, e-books, drawings, archives, videos and audio files without their\n\
hidden metadata (camera and GPS details, authors, creation times, document\n\
properties), never overwriting anything, and lists what it removed. Nothing\n\
is sent anywhere; the only network use is the update check.")
set(CPACK_KORVELLO_FORMATS ${KORVELLO_FORMATS})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_project.cmake)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://korvello.app/)
# The libraries come from dpkg-shlibdeps; ffmpeg is run, not linked, so it is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS ffmpeg)
# Fonts for the scripts the catalogues use (Arabic, Hebrew, Devanagari, CJK); without them
# the page falls back to whatever the system has.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-core, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS python3-nautilus)  # the Nautilus action needs it
include(CPack)
