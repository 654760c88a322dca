# The engine's product analytics (src/monitoring/): its project key and capture origin are
# settings whose defaults the build names; GLIMMERBOX_ENGINE_ANALYTICS_KEY and _HOST in the
# environment replace them at run time. No key: the engine sends nothing.
set(GLIMMERBOX_ENGINE_ANALYTICS_KEY "" CACHE STRING "The engine's analytics project key (empty: no events)")
set(GLIMMERBOX_ENGINE_ANALYTICS_HOST "https://us.i.posthog.com" CACHE STRING "The engine's analytics capture origin")
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/src/monitoring/analytics.cpp PROPERTIES COMPILE_DEFINITIONS
  "GLIMMERBOX_DEFAULT_ENGINE_ANALYTICS_KEY=\"${GLIMMERBOX_ENGINE_ANALYTICS_KEY}\";GLIMMERBOX_DEFAULT_ENGINE_ANALYTICS_HOST=\"${GLIMMERBOX_ENGINE_ANALYTICS_HOST}\"")
