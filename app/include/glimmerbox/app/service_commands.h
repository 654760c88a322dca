#pragma once
// Commands that hand a page's request to a service of the machine or of the application: the
// vault files, OCR of a picture and the browser for signing in.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/shell.h"
#include "glimmerbox/core/language.h"

namespace glimmerbox::base {
class Runtime;
}

namespace glimmerbox::app {

// vault_status ("none", "locked", "unlocked") and vault_unlock (`password`): on the vault files
// of `data_dir()` (default: the default data folder, read anew at every call). vault_unlock
// answers once the database files are plain and the lock marker is gone; the media folder is
// decrypted by one background pass at a time on `runtime`.
void add_vault_commands(CommandDispatcher& dispatcher, base::Runtime& runtime,
                        std::function<std::filesystem::path()> data_dir = {});

// Strict standard base64 (RFC 4648 alphabet, padding required, nothing else in the text). The
// error describes the first fault: "Invalid symbol <byte>, offset <i>.", "Invalid input
// length: <n>", "Invalid last symbol <byte>, offset <i>." or "Invalid padding".
[[nodiscard]] std::expected<std::string, std::string> decode_base64_strict(std::string_view text);

// The OCR engines of perform_ocr_on_image. All block; the command runs on the blocking pool.
struct OcrServices {
  // The bytes of an image file, its format recognised from the content.
  std::function<base::Result<RgbaImage>(std::string_view bytes)> decode_image;
  // The tesseract program with these languages; never fails (an empty text instead).
  std::function<std::string(const RgbaImage&, const std::vector<core::Language>&)> tesseract;
  // The built-in engine (libtesseract in this process).
  std::function<base::Result<std::string>(const RgbaImage&)> native;
};
// perform_ocr_on_image (`imageBase64`): the recognised text. "tesseract" as the ocrEngine
// setting picks the program with the settings' languages ("default" and unknown names
// skipped); anything else the built-in engine. Errors: "failed to decode base64: ...",
// "failed to decode image: ...", "native ocr failed: ...".
void add_ocr_command(CommandDispatcher& dispatcher, OcrServices services);
// The libtesseract engine and the tesseract program. Defined in glimmerbox_app_engine, which
// links the screen layers; decode_image is left to the caller (the GTK side decodes pictures).
[[nodiscard]] OcrServices system_ocr_engines();

// open_login_window: the sign-in page in the user's browser, at the address of the setting
// $login_url; without one it fails with kLoginNotConfigured. The opener's error unchanged. Also "plugin:opener|open_url"
// (`url`: what opener_url_allowed admits), how the pages open every link out; a failure is
// logged and answered with the opener's sentence.
inline constexpr std::string_view kLoginNotConfigured =
    "sign-in is not configured: set login_url to the address of the sign-in page";
void add_login_command(CommandDispatcher& dispatcher, std::function<base::Result<void>(const std::string& url)> open_url);

// train_voice (`name`, `startTime`, `endTime`): one training at a time, in the background on
// `runtime`: the engine's search is asked every `poll` (40 times at most) for the window's
// input-device audio, whose chunks are then assigned to the speaker of that name. Answers
// "training started", or "name is required", the audio-disabled text, or "voice training
// already in progress".
void add_voice_training_command(CommandDispatcher& dispatcher, base::Runtime& runtime,
                                std::chrono::milliseconds poll = std::chrono::seconds(15));

}  // namespace glimmerbox::app
