# The install layout (programs, desktop entry, icons, AppStream metainfo, manual page) and
# the Debian package that CPack makes of it. Programs find their resources relative to
# their own location, so the layout is the same under any prefix.
include(GNUInstallDirs)

set(data ${PROJECT_SOURCE_DIR}/data)
set(out ${PROJECT_BINARY_DIR}/data)
configure_file(${data}/korvello.metainfo.xml.in ${out}/${KORVELLO_APP_ID}.metainfo.xml @ONLY)
configure_file(${data}/changelog.in ${out}/changelog @ONLY)

# The desktop entry's MIME types (for Open With) and the manual page's formats come from the
# format table, as korvello-formats wrote it.
set(generated)
foreach(pair "korvello.desktop.in;${KORVELLO_APP_ID}.desktop" "korvello-clean.1.in;korvello-clean.1")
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
    "Korvello saves clean copies of photos, PDF, Office and OpenDocument documents,\n\
e-books, videos and audio files without their hidden metadata (camera and GPS details,\n\
authors, creation times, document properties), never overwriting anything,\n\
and lists what it removed. Nothing is sent anywhere; the only network use\n\
is the update check.")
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
include(CPack)
