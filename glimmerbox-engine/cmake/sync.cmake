# The cloud sync side of the engine (src/sync/): its tests talk to the loopback stand-in for
# the sync service.
list(APPEND GLIMMERBOX_ENGINE_TEST_LIBS glimmerbox::core_sync_testing)
