# The Debian package: `cmake --build build --target package` writes build/glimmerbox_<version>_amd64.deb.
#
# Layout: the programs and the files they take from the dependency cache (ONNX Runtime, the
# sqlite-vec module, the voice-activity model, bun) sit together in /usr/lib/glimmerbox, where the
# programs find them (RUNPATH $ORIGIN; base/installed_file.h); /usr/bin holds links to the two
# programs. The desktop entry also handles brindlewood:// links. Dependencies on Debian's
# libraries are computed by dpkg-shlibdeps; the programs the application runs are named.
if(NOT TARGET glimmerbox_app_main)
  return()  # no desktop application in this build (no GTK or WebKitGTK)
endif()

# The version is the application's own (the one its tray, updater and reports show).
file(STRINGS "${PROJECT_SOURCE_DIR}/app/include/glimmerbox/app/tray_menu.h" _version_line
     REGEX "kAppVersion = \"[0-9.]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" GLIMMERBOX_PACKAGE_VERSION "${_version_line}")
if(NOT GLIMMERBOX_PACKAGE_VERSION)
  message(FATAL_ERROR "cannot read the application's version (kAppVersion) from tray_menu.h")
endif()

set(_libdir "lib/glimmerbox")
set(_packaging "${PROJECT_SOURCE_DIR}/cmake/packaging")
set(_generated "${PROJECT_BINARY_DIR}/packaging")

set_target_properties(glimmerbox_app_main glimmerbox_engine_harness PROPERTIES INSTALL_RPATH "\$ORIGIN")
install(TARGETS glimmerbox_app_main glimmerbox_engine_harness RUNTIME DESTINATION ${_libdir})
# The cache holds ONNX Runtime as a link to the versioned file: the file itself goes in, under
# the name the programs were linked against.
file(REAL_PATH "${GLIMMERBOX_ONNXRUNTIME_LIBRARY}" _onnxruntime)
install(FILES "${_onnxruntime}" DESTINATION ${_libdir} RENAME libonnxruntime.so.1
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES "${GLIMMERBOX_SQLITE_VEC_PATH}" DESTINATION ${_libdir}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES "${GLIMMERBOX_SILERO_MODEL}" DESTINATION ${_libdir})
# bun runs the coding agent of the chat and the pipes; the application looks for it beside itself.
install(PROGRAMS "${GLIMMERBOX_BUN}" DESTINATION ${_libdir})
# These come with their symbols; the package's strip step takes only our own targets.
foreach(_unstripped vec0.so bun)
  install(CODE "execute_process(COMMAND strip --strip-unneeded \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_libdir}/${_unstripped}\"
                                COMMAND_ERROR_IS_FATAL ANY)")
endforeach()
# ONNX Runtime and bun as their makers build them carry copies of curl, mbed TLS and libjpeg;
# they are not rebuilt against Debian's libraries here.
install(FILES "${_packaging}/lintian-overrides" DESTINATION share/lintian/overrides RENAME glimmerbox)
foreach(_program glimmerbox-app glimmerbox-engine-harness)
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(CREATE_LINK \"../${_libdir}/${_program}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${_program}\" SYMBOLIC)")
endforeach()

install(FILES "${_packaging}/glimmerbox.desktop" DESTINATION share/applications)
# Icons of the theme's usual sizes, from the pages' 128-pixel icon.
find_program(GLIMMERBOX_CONVERT convert)
set(_icon_source "${PROJECT_SOURCE_DIR}/app-ui/public/128x128.png")
set(_icons)
foreach(_size 16 22 24 32 48 64 128)
  set(_icon "${_generated}/icons/${_size}x${_size}/glimmerbox.png")
  add_custom_command(OUTPUT "${_icon}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_generated}/icons/${_size}x${_size}"
    COMMAND "${GLIMMERBOX_CONVERT}" "${_icon_source}" -resize ${_size}x${_size} -strip "${_icon}"
    DEPENDS "${_icon_source}" VERBATIM)
  list(APPEND _icons "${_icon}")
  install(FILES "${_icon}" DESTINATION share/icons/hicolor/${_size}x${_size}/apps)
endforeach()

# Debian's documents: the copyright file and a changelog compressed as Debian wants it.
string(TIMESTAMP GLIMMERBOX_PACKAGE_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)
set(GLIMMERBOX_PACKAGE_MAINTAINER "The glimmerbox developers <developers@glimmerbox.invalid>")
configure_file("${_packaging}/changelog.in" "${_generated}/changelog" @ONLY)
add_custom_command(OUTPUT "${_generated}/changelog.gz"
  COMMAND gzip -9nf -k "${_generated}/changelog"
  DEPENDS "${_generated}/changelog" VERBATIM)
add_custom_target(glimmerbox_package_files ALL DEPENDS ${_icons} "${_generated}/changelog.gz")
install(FILES "${_packaging}/copyright" "${_generated}/changelog.gz" DESTINATION share/doc/glimmerbox)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME glimmerbox)
set(CPACK_PACKAGE_VERSION "${GLIMMERBOX_PACKAGE_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "searchable local record of what you see, say and hear")
# One text line a line of the control file (Debian wants them under 80 characters).
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Glimmerbox records the screen with its text (from the accessibility tree or"
  "by OCR), input events and audio, transcribes speech and tells speakers apart,"
  "and keeps everything in one database on this computer, with full-text search"
  "and a timeline. It serves the record on a local HTTP interface"
  "(localhost:3030) to its own windows, to scheduled AI jobs and to other local"
  "tools.")
set(CPACK_PACKAGE_CONTACT "${GLIMMERBOX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${GLIMMERBOX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Programs the recorder runs: ffmpeg and ffprobe for every recording, Tesseract's English data
# for OCR. Optional: a private display without a desktop, the browser opener, the desktop's
# handler database (brindlewood:// links on a minimal system), the system calendar's service.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, tesseract-ocr-eng")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xvfb, xdg-utils, desktop-file-utils, evolution-data-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
