# API records and the frames-to-video writer: stb_image decodes the image formats the media
# decoders do not (BMP, GIF) and resizes letterboxed frames.
target_link_libraries(glimmerbox_engine PRIVATE stb)
