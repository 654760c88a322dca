# The pipe routes and the pipes part of the engine start. Their tests run the project's fake
# coding agent (testdata/fake-agent), installed with the cache's bun as the core's tests do.
list(APPEND GLIMMERBOX_ENGINE_TEST_DEFINITIONS
  GLIMMERBOX_BUN="${GLIMMERBOX_BUN}"
  GLIMMERBOX_FAKE_AGENT_DIR="${PROJECT_SOURCE_DIR}/testdata/fake-agent")
