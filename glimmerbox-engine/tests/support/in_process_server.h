#pragma once
// Moved to the shared test support; this path stays for tests not yet including it from there.
#include "glimmerbox/test/in_process_server.h"
