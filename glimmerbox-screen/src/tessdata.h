#pragma once
// Where distributions install Tesseract's language data.

#include <filesystem>
#include <optional>

namespace glimmerbox::screen {

// The first of the usual folders that holds eng.traineddata, or nothing.
std::optional<std::filesystem::path> standard_tessdata_dir();

}  // namespace glimmerbox::screen
