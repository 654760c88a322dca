# Audio capture (glimmerbox-audio): the manager the host builds, the adapters the server reads
# it through, the /audio routes and the device-listing commands. The fakes let route tests
# drive a sound server of their own.
target_link_libraries(glimmerbox_engine PUBLIC glimmerbox::audio)
list(APPEND GLIMMERBOX_ENGINE_TEST_LIBS glimmerbox::audio_fakes)
