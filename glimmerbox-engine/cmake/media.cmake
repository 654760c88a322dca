# Media storage: frame images (TurboJPEG, libpng, libwebp, stb_image_resize), checksums and
# base64 (libsodium), and ffmpeg/ffprobe as child processes.
pkg_check_modules(GB_MEDIA_DEPS REQUIRED IMPORTED_TARGET libturbojpeg libpng libwebp libsodium)
target_link_libraries(glimmerbox_engine PRIVATE PkgConfig::GB_MEDIA_DEPS)
# Tests build JPEG/PNG fixtures and decode results with the same libraries.
list(APPEND GLIMMERBOX_ENGINE_TEST_LIBS PkgConfig::GB_MEDIA_DEPS glimmerbox::db)
