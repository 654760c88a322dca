# The cloud sync side of the engine (src/sync/): its tests talk to the loopback stand-in for
# the sync service.
list(APPEND GLIMMERBOX_ENGINE_TEST_LIBS glimmerbox::core_sync_testing)
# The archive routes' seam test runs the settings page's own archive logic against them.
list(APPEND GLIMMERBOX_ENGINE_TEST_DEFINITIONS GLIMMERBOX_APP_UI_DIR="${PROJECT_SOURCE_DIR}/app-ui"
     GLIMMERBOX_ARCHIVE_PAGE_DRIVER="${CMAKE_CURRENT_SOURCE_DIR}/tests/integration/archive_page_driver.mjs")
