#include "glimmerbox/engine/capture/paired_capture.h"

#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "glimmerbox/base/json.h"
#include "debug_format.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/core/pii_removal.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/text_position.h"
#include "glimmerbox/base/deadline.h"

namespace glimmerbox::engine::capture {
namespace {

auto paired_capture_log() { return base::logger("glimmerbox_engine::paired_capture"); }

using Clock = std::chrono::steady_clock;

// Applications that draw their text themselves, tested in this order against the lower-cased
// application name.
constexpr std::array<std::string_view, 8> kTerminalApps = {"wezterm", "iterm",  "terminal", "alacritty",
                                                           "kitty",   "hyper",  "warp",     "ghostty"};

// Canvas applications paint their content, so their tree holds little more than chrome;
// matched against the lower-cased window title.
constexpr std::array<std::string_view, 9> kCanvasApps = {"google docs", "google sheets", "google slides",
                                                         "google drawings", "figma", "excalidraw",
                                                         "miro", "canva", "tldraw"};

// The web addresses of those canvas tools, matched against the lower-cased browser URL: the
// document, spreadsheet and slide editors of the office suite above, and four design and
// whiteboard tools.
constexpr std::array<std::string_view, 7> kCanvasHosts = {"docs.google.com/document", "docs.google.com/spreadsheets",
                                                          "docs.google.com/presentation", "figma.com",
                                                          "excalidraw.com", "miro.com", "canva.com"};

// Meeting applications show video and shared screens that no tree describes.
constexpr std::array<std::string_view, 23> kMeetingApps = {
    "zoom",    "teams",    "slack",       "webex",     "skype",       "facetime",    "google meet", "discord",
    "around",  "tuple",    "pop",         "gather",    "butter",      "ringcentral", "bluejeans",   "gotomeeting",
    "goto meeting", "dialpad", "chime",   "jitsi",     "whereby",     "loom",        "riverside"};

// Roles of window chrome (buttons, menus, bars), compared exactly: their text is not content.
constexpr std::array<std::string_view, 15> kChromeRoles = {
    "AXButton",   "AXMenuItem",    "AXMenuBar",      "AXMenu",    "AXToolbar",
    "AXTabGroup", "AXTab",         "AXPopUpButton",  "AXCheckBox", "AXRadioButton",
    "AXDisclosureTriangle", "AXSlider", "AXIncrementor", "AXComboBox", "AXScrollBar"};

constexpr std::size_t kThinTotalBytes = 100;
constexpr double kThinContentRatio = 0.3;

template <std::size_t N>
bool contains_any(std::string_view lower, const std::array<std::string_view, N>& names) {
  for (std::string_view name : names) {
    if (lower.find(name) != std::string_view::npos) return true;
  }
  return false;
}

bool is_chrome_role(std::string_view role) {
  for (std::string_view r : kChromeRoles) {
    if (r == role) return true;
  }
  return false;
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

bool is_terminal_app(std::string_view app_name) { return contains_any(db::lowercase_text(app_name), kTerminalApps); }

bool a11y_content_is_thin(const PairedCaptureContext& context, const a11y::TreeSnapshot& tree) {
  if (context.window_name && contains_any(db::lowercase_text(*context.window_name), kCanvasApps)) {
    paired_capture_log()->debug("a11y_content_is_thin: known canvas app '{}'", *context.window_name);
    return true;
  }
  if (context.browser_url && contains_any(db::lowercase_text(*context.browser_url), kCanvasHosts)) {
    paired_capture_log()->debug("a11y_content_is_thin: known canvas URL '{}'", *context.browser_url);
    return true;
  }
  if (context.app_name && contains_any(db::lowercase_text(*context.app_name), kMeetingApps)) {
    paired_capture_log()->debug("a11y_content_is_thin: meeting app '{}'", *context.app_name);
    return true;
  }
  std::size_t total = 0;
  std::size_t content = 0;
  for (const db::AxNode& node : tree.nodes) {
    if (node.text.empty()) continue;
    total += node.text.size();
    if (!is_chrome_role(node.role)) content += node.text.size();
  }
  if (total < kThinTotalBytes) {
    paired_capture_log()->debug("a11y_content_is_thin: total_chars={} < 100, treating as thin", total);
    return true;
  }
  const double ratio = static_cast<double>(content) / static_cast<double>(total);
  if (ratio < kThinContentRatio) {
    paired_capture_log()->debug("a11y_content_is_thin: content_ratio={:.2} < 0.3 (content={}, total={})", ratio, content, total);
    return true;
  }
  return false;
}

std::optional<std::string> redact_ocr_words_json(std::string_view words_json) {
  nlohmann::json words = nlohmann::json::parse(words_json, nullptr, /*allow_exceptions=*/false);
  if (words.is_discarded() || !words.is_array()) return std::nullopt;
  for (nlohmann::json& word : words) {
    if (!word.is_object()) return std::nullopt;
    for (auto& [key, value] : word.items()) {
      if (!value.is_string()) return std::nullopt;
    }
    auto text = word.find("text");
    if (text != word.end()) *text = core::remove_pii(text->get_ref<const std::string&>());
  }
  return base::dump_json(nlohmann::ordered_json(words));
}

base::Task<base::Result<PairedCaptureResult>> paired_capture(PairedCaptureContext context,
                                                             std::optional<a11y::TreeSnapshot> tree,
                                                             PairedCaptureTimings* timings) {
  const Clock::time_point started = Clock::now();
  PairedCaptureTimings local_timings;

  // 1. The snapshot comes first: without a JPEG there is no frame.
  // Jobs are named locals: g++ 12 destroys a lambda temporary inside a co_await expression twice.
  // They borrow the image: a blocking job cannot be abandoned, so this frame (and the context
  // holding the image) outlives it, and the caller, once this returns, can tell from the use
  // count alone that nobody else holds the screenshot and take its memory back.
  auto write_job = [writer = context.snapshot_writer, image = context.image.get(), at = context.captured_at,
                    id = context.monitor_id] { return writer->write(*image, at, id); };
  auto written = co_await base::spawn_blocking(std::move(write_job));
  if (!written) co_return base::fail(written.error());
  const std::filesystem::path snapshot_file = *written;
  const std::string snapshot_path = snapshot_file.string();
  local_timings.snapshot = Clock::now() - started;
  paired_capture_log()->debug("paired_capture: snapshot written in {:.1f}ms (trigger={})", base::milliseconds_of(local_timings.snapshot),
               context.capture_trigger);

  // 2. Does the frame need OCR?
  const bool has_tree_text = tree && !tree->text.empty();
  const bool is_terminal = context.app_name && is_terminal_app(*context.app_name);
  bool thin = false;
  bool need_ocr = true;
  if (!is_terminal && has_tree_text) {
    thin = a11y_content_is_thin(context, *tree);
    need_ocr = thin;
  }

  std::string ocr_text;
  std::string ocr_json = "[]";
  if (need_ocr) {
    const Clock::time_point ocr_started = Clock::now();
    auto ocr_job = [engine = context.ocr, image = context.image.get()]() -> base::Result<screen::OcrOutput> {
      if (!engine) return base::fail(base::ErrorCode::kUnavailable, "no OCR engine");
      return engine->recognise(*image);
    };
    auto ocr = co_await base::spawn_blocking(std::move(ocr_job));
    local_timings.ocr = Clock::now() - ocr_started;
    local_timings.ocr_ran = true;
    if (ocr) {
      ocr_text = std::move(ocr->text);
      ocr_json = std::move(ocr->text_json);
    } else {
      paired_capture_log()->warn("windows OCR failed: {}", ocr.error().message);
    }
  }

  // 3. Tree JSON, frame text and hashes. A terminal's tree is not used at all.
  std::optional<std::string> tree_json;
  std::optional<std::string> frame_text;
  std::optional<std::int64_t> content_hash;
  std::optional<std::int64_t> simhash;
  if (!is_terminal && has_tree_text) {
    std::vector<db::AxNode> nodes = tree->nodes;
    if (context.use_pii_removal) {
      // Redacted before serialising, so the stored tree carries nothing the redaction removes.
      for (db::AxNode& node : nodes) node.text = core::remove_pii(node.text);
    }
    try {
      tree_json = base::dump_json(base::write_json(nodes));
    } catch (const std::exception&) {
      tree_json.reset();
    }
    frame_text = tree->text;
    content_hash = static_cast<std::int64_t>(tree->content_hash);
    simhash = static_cast<std::int64_t>(tree->simhash);
  } else {
    frame_text = non_empty(ocr_text);
  }

  // 4. Text source, decided on the text before redaction.
  std::optional<std::string> text_source;
  if (!frame_text || frame_text->empty()) {
    text_source.reset();
  } else if (!tree_json) {
    text_source = "ocr";
  } else if (thin && !ocr_text.empty()) {
    text_source = "hybrid";
  } else {
    text_source = "accessibility";
  }

  // 5. Redaction.
  if (context.use_pii_removal) {
    if (frame_text) frame_text = core::remove_pii(*frame_text);
    if (!ocr_text.empty()) {
      ocr_text = core::remove_pii(ocr_text);
      if (auto redacted = redact_ocr_words_json(ocr_json)) ocr_json = std::move(*redacted);
    }
  }
  if (frame_text && frame_text->empty()) frame_text.reset();

  // 6. Full text.
  std::optional<std::string> full_text;
  if (text_source && *text_source == "hybrid") {
    if (frame_text && !ocr_text.empty()) {
      full_text = fmt::format("{}\n{}", *frame_text, ocr_text);
    } else if (frame_text) {
      full_text = frame_text;
    } else {
      full_text = non_empty(ocr_text);
    }
  } else {
    full_text = frame_text ? frame_text : non_empty(ocr_text);
  }

  // 7. The write.
  db::WriteOp::InsertSnapshotFrame op;
  op.timestamp = context.captured_at;
  op.snapshot_path = snapshot_path;
  op.device_name = context.device_name;
  op.app_name = context.app_name;
  op.window_name = context.window_name;
  op.browser_url = context.browser_url;
  op.focused = context.focused;
  op.capture_trigger = context.capture_trigger;
  op.accessibility_text = frame_text;
  op.text_source = text_source;
  op.accessibility_tree_json = tree_json;
  if (!ocr_text.empty()) {
    op.ocr_text = ocr_text;
    op.ocr_text_json = ocr_json;
    // OCR text exists only when the engine ran, so it names itself.
    op.ocr_engine = std::string(context.ocr->engine_name());
  }
  op.full_text = full_text;
  op.content_hash = content_hash;
  op.simhash = simhash;

  const Clock::time_point write_started = Clock::now();
  auto outcome = co_await context.db->write_queue.submit(db::WriteOp(std::move(op)));
  local_timings.write = Clock::now() - write_started;
  if (timings) *timings = local_timings;
  if (!outcome) {
    // A JPEG without its row would never be shown, searched or compacted: remove it.
    std::error_code ec;
    std::filesystem::remove(snapshot_file, ec);
    co_return base::fail(outcome.error());
  }
  const std::optional<std::int64_t> frame_id = outcome->inserted_id();
  if (!frame_id) {
    std::error_code ec;
    std::filesystem::remove(snapshot_file, ec);
    co_return base::fail(base::ErrorCode::kInternal, "write queue returned no frame id");
  }

  PairedCaptureResult result;
  result.content_hash = content_hash;
  result.snapshot_path = snapshot_path;
  result.capture_trigger = context.capture_trigger;
  result.text = frame_text;
  result.text_source = text_source;
  result.app_name = context.app_name;
  result.window_name = context.window_name;
  result.browser_url = context.browser_url;
  result.frame_id = *frame_id;
  result.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  result.captured_at = context.captured_at;
  paired_capture_log()->debug("paired_capture: frame_id={}, trigger={}, text_source={}, total={}ms", result.frame_id,
               result.capture_trigger, optional_debug(result.text_source), result.duration_ms);
  co_return result;
}

}  // namespace glimmerbox::engine::capture
