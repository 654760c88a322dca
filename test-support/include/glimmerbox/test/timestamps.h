#pragma once
// Times in tests, written as RFC 3339 text ("2026-12-17T12:00:00Z") so a test reads like the
// stored rows it checks.

#include <string_view>

#include <gtest/gtest.h>

#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::test {

// The time `text` names; a text that does not parse fails the test (and gives the epoch).
inline base::Timestamp at(std::string_view text) {
  auto time = base::parse_rfc3339(text);
  EXPECT_TRUE(time.has_value()) << "not an RFC 3339 time: " << text;
  return time ? *time : base::Timestamp{};
}

}  // namespace glimmerbox::test
