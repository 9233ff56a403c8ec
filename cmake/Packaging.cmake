# Desktop integration and the Debian package of the application.
#
# `cmake --install build --prefix P` gives a working application under P (bin/, lib/vtcasemire/,
# share/vtcasemire/resources); `cpack -G DEB` in the build folder makes the package, whose
# dependencies are read from the shared libraries (dpkg-shlibdeps), not kept by hand.

include(GNUInstallDirs)

# The application icon in the hicolor sizes, taken out of the .ico at build time.
find_program(CASEMIRE_CONVERT convert)
set(_icon_sizes 16 24 32 48 64 128 256)
set(_icon_files)
if(CASEMIRE_CONVERT)
    foreach(size ${_icon_sizes})
        set(png ${CMAKE_BINARY_DIR}/icons/${size}/vtcasemire.png)
        # Frames of app.ico, largest first: 256, 128, 64, 48, 32, 24, 16.
        list(FIND _icon_sizes ${size} _pos)
        math(EXPR _frame "6 - ${_pos}")
        add_custom_command(OUTPUT ${png}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}
            COMMAND ${CASEMIRE_CONVERT} "${PROJECT_SOURCE_DIR}/resources/icons/app.ico[${_frame}]"
                    -resize ${size}x${size} ${png}
            DEPENDS ${PROJECT_SOURCE_DIR}/resources/icons/app.ico
            VERBATIM)
        list(APPEND _icon_files ${png})
        install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
    endforeach()
    add_custom_target(casemire_desktop_icons ALL DEPENDS ${_icon_files})
else()
    message(WARNING "ImageMagick's convert not found: the desktop icon is not installed")
endif()

install(FILES ${PROJECT_SOURCE_DIR}/resources/linux/vtcasemire.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/resources/linux/vtcasemire-mime.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages RENAME vtcasemire.xml)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vtcasemire)
set(CPACK_PACKAGE_VENDOR "Veltrane")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Forensic video analysis for investigators")
set(CPACK_PACKAGE_DESCRIPTION
    "Veltrane Casemire reviews footage frame by frame in both directions, runs motion and object "
    "analytics over hours of video, reviews the events found, exports clips and builds enhanced "
    "stills with a provenance record.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Veltrane Casemire developers <casemire@veltrane.local>")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The detector library is ours and travels in the package; dpkg-shlibdeps must not look for it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/vtstream/src)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Refreshes the desktop's MIME and icon caches after installing or removing.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/resources/linux/postinst ${PROJECT_SOURCE_DIR}/resources/linux/postrm)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
