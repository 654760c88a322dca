// The one copy of nlohmann/json's reader and writer, and of the value members units do not
// inline, that every unit linking the foundation calls (declared in wrap/nlohmann/json.hpp).
#include <nlohmann/json.hpp>

GLIMMERBOX_NLOHMANN_INSTANCES()
