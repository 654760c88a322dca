#pragma once
// The route fixture of the shared test support; this path and the name RoutesTest stay for
// tests not yet using it from there (RoutesTest is RouteTest serving the groups a test
// registers with serve()).
#include "glimmerbox/test/route_fixture.h"

namespace glimmerbox::test {
using RoutesTest = RouteTest;
}  // namespace glimmerbox::test
