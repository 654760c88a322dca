#pragma once
// Row helpers shared by speaker identification and speaker administration.

#include <cstdint>
#include <string_view>

#include "glimmerbox/base/error.h"
#include "glimmerbox/db/audio_types.h"
#include "glimmerbox/db/connection.h"
#include "statement_helpers.h"

namespace glimmerbox::db::detail {

// A `speakers` row with the columns id, name and metadata. metadata is declared JSON (numeric
// affinity): a numeric-looking text is stored as a number, so queries cast it back to text.
inline base::Result<Speaker> read_speaker(const Row& row) {
  Speaker s;
  auto id = row.get<std::int64_t>("id");
  if (!id) return base::fail(std::move(id.error()));
  auto name = row.get<std::string>("name");
  if (!name) return base::fail(std::move(name.error()));
  auto metadata = row.get<std::string>("metadata");
  if (!metadata) return base::fail(std::move(metadata.error()));
  s.id = *id;
  s.name = std::move(*name);
  s.metadata = std::move(*metadata);
  return s;
}

}  // namespace glimmerbox::db::detail
