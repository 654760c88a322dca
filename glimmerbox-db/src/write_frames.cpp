// The snapshot-frame write: one `frames` row, its `ocr_text` row, and the `elements` rows
// derived from its OCR words and from its accessibility tree.
//
// The OCR words arrive as a flat list in which each record names its level (1 page, 2 block,
// 3 paragraph, 4 line, 5 word; 0 for engines that report plain blocks) and the numbers of the
// page, block, paragraph and line it sits in. The containers are inserted once each and
// remembered by those number tuples, so a word finds its line's id without a query. The
// accessibility tree arrives flattened in visiting order with a depth per node; a stack of
// (depth, id) pairs gives each node the nearest earlier node one level up as its parent.
//
// Element problems never fail the frame: text that does not parse adds no elements, and an
// element insert that fails ends its step, keeping what the step had inserted. The rows kept
// are reported for indexing like the others, so every element row with text has its
// `elements_fts` row.

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/accessibility_tree.h"
#include "glimmerbox/db/ocr_words.h"
#include "glimmerbox/db/text_position.h"
#include "write_ops.h"

namespace glimmerbox::db::detail {

namespace {

constexpr std::string_view kInsertFrame =
    "INSERT INTO frames (video_chunk_id, offset_index, timestamp, name, browser_url, app_name, window_name, "
    "focused, device_name, snapshot_path, capture_trigger, accessibility_text, text_source, "
    "accessibility_tree_json, content_hash, simhash, full_text) "
    "VALUES (NULL, 0, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";

constexpr std::string_view kInsertOcrText =
    "INSERT INTO ocr_text (frame_id, text, text_json, ocr_engine, text_length) VALUES (?1, ?2, ?3, ?4, ?5)";

constexpr std::string_view kInsertOcrElement =
    "INSERT INTO elements (frame_id, source, role, text, parent_id, depth, left_bound, top_bound, width_bound, "
    "height_bound, confidence, sort_order) VALUES (?1, 'ocr', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

constexpr std::string_view kInsertAxElement =
    "INSERT INTO elements (frame_id, source, role, text, parent_id, depth, left_bound, top_bound, width_bound, "
    "height_bound, confidence, sort_order, properties) VALUES (?1, 'accessibility', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "NULL, ?10, ?11)";

constexpr std::size_t kLargeAxTree = 100;

std::shared_ptr<spdlog::logger> write_frames_log() {
  static const auto log = base::logger("glimmerbox_db::db");
  return log;
}

std::shared_ptr<spdlog::logger> write_frames_queue_log() {
  static const auto log = base::logger("glimmerbox_db::write_queue");
  return log;
}

// A leading '+' is accepted once; std::from_chars takes only '-'.
std::string_view without_plus(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') return text.substr(1);
  return text;
}

// A decimal integer filling the whole text; 0 for empty, malformed or out-of-range text, so
// that odd numbers from an OCR engine never fail a frame.
std::int64_t int_or_zero(std::string_view text) {
  text = without_plus(text);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// A floating value filling the whole text (decimal, exponent, inf and nan forms); absent when
// the text does not parse.
std::optional<double> real_or_null(std::string_view text) {
  text = without_plus(text);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool is_blank_word(std::string_view text) { return trim_white_space(text).empty(); }

// Debug notation of an optional text: None, or Some("text") with quotes and backslashes escaped.
std::string debug_optional(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  for (char c : *value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

// Inserts one element with `statement` (already bound) and returns its id. The id is the
// connection's last inserted row id rather than a RETURNING clause, which would cost SQLite an
// ephemeral table per row (four times slower for the same answer).
base::Result<std::int64_t> inserted_id(Connection& connection, Statement& statement) {
  auto done = statement.execute();
  if (!done) return std::unexpected(std::move(done.error()));
  return connection.last_insert_rowid();
}

// OCR elements, in record order. Returns the full-text rows of the elements inserted.
std::vector<ElementFtsRow> insert_ocr_elements(Connection& connection, std::int64_t frame_id,
                                               const std::vector<OcrTextBlock>& words) {
  using BlockKey = std::tuple<std::int64_t, std::int64_t>;
  using ParagraphKey = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
  using LineKey = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
  std::map<std::int64_t, std::int64_t> pages;
  std::map<BlockKey, std::int64_t> blocks;
  std::map<ParagraphKey, std::int64_t> paragraphs;
  std::map<LineKey, std::int64_t> lines;
  std::vector<ElementFtsRow> rows;

  auto statement = connection.prepare(kInsertOcrElement);
  if (!statement) {
    write_frames_log()->debug("elements: OCR insert failed for frame {}: {}", frame_id, statement.error().message);
    return rows;
  }
  const auto find = [](const auto& map, const auto& key) -> std::optional<std::int64_t> {
    const auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
  };

  std::int64_t sort_order = 0;
  for (const OcrTextBlock& word : words) {
    const std::int64_t level = int_or_zero(word.level);
    const std::int64_t page = int_or_zero(word.page_num);
    const std::int64_t block = int_or_zero(word.block_num);
    const std::int64_t paragraph = int_or_zero(word.par_num);
    const std::int64_t line = int_or_zero(word.line_num);

    std::string_view role;
    int depth = 0;
    std::optional<std::int64_t> parent_id;
    bool has_text = false;  // words and plain blocks carry text and confidence; containers do not
    switch (level) {
      case 0:
        if (is_blank_word(word.text)) continue;
        role = "block";
        has_text = true;
        break;
      case 1:
        if (pages.contains(page)) continue;
        role = "page";
        break;
      case 2:
        if (blocks.contains({page, block})) continue;
        role = "block";
        depth = 1;
        parent_id = find(pages, page);
        break;
      case 3:
        if (paragraphs.contains({page, block, paragraph})) continue;
        role = "paragraph";
        depth = 2;
        parent_id = find(blocks, BlockKey{page, block});
        break;
      case 4:
        if (lines.contains({page, block, paragraph, line})) continue;
        role = "line";
        depth = 3;
        parent_id = find(paragraphs, ParagraphKey{page, block, paragraph});
        break;
      case 5:
        if (is_blank_word(word.text)) continue;
        role = "word";
        depth = 4;
        parent_id = find(lines, LineKey{page, block, paragraph, line});
        has_text = true;
        break;
      default:
        continue;
    }

    std::optional<std::string_view> text;
    std::optional<double> confidence;
    if (has_text) {
      text = word.text;
      confidence = real_or_null(word.conf);
    }
    statement->bind_all(frame_id, role, text, parent_id, depth, real_or_null(word.left), real_or_null(word.top),
                        real_or_null(word.width), real_or_null(word.height), confidence, sort_order);
    auto id = inserted_id(connection, *statement);
    if (!id) {
      write_frames_log()->debug("elements: OCR insert failed for frame {}: {}", frame_id, id.error().message);
      break;
    }

    switch (level) {
      case 1: pages.emplace(page, *id); break;
      case 2: blocks.emplace(BlockKey{page, block}, *id); break;
      case 3: paragraphs.emplace(ParagraphKey{page, block, paragraph}, *id); break;
      case 4: lines.emplace(LineKey{page, block, paragraph, line}, *id); break;
      default: break;
    }
    ++sort_order;
    if (text) rows.push_back(ElementFtsRow{*id, frame_id, std::string(*text), std::string(role)});
  }
  return rows;
}

// The node's optional attributes as a compact JSON object with sorted keys; absent when the
// node has none.
std::optional<std::string> ax_properties(const AxNode& node) {
  nlohmann::json properties = nlohmann::json::object();  // std::map: keys in byte order
  const auto text = [&](const char* key, const std::optional<std::string>& value) {
    if (value) properties[key] = *value;
  };
  const auto flag = [&](const char* key, const std::optional<bool>& value) {
    if (value) properties[key] = *value;
  };
  text("automation_id", node.automation_id);
  text("class_name", node.class_name);
  text("value", node.value);
  text("help_text", node.help_text);
  text("url", node.url);
  text("placeholder", node.placeholder);
  text("role_description", node.role_description);
  text("subrole", node.subrole);
  text("accelerator_key", node.accelerator_key);
  text("access_key", node.access_key);
  flag("is_enabled", node.is_enabled);
  flag("is_focused", node.is_focused);
  flag("is_selected", node.is_selected);
  flag("is_expanded", node.is_expanded);
  flag("is_password", node.is_password);
  flag("is_keyboard_focusable", node.is_keyboard_focusable);
  if (properties.empty()) return std::nullopt;
  return properties.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Accessibility elements, in array order. Returns the full-text rows of the elements inserted.
std::vector<ElementFtsRow> insert_ax_elements(Connection& connection, std::int64_t frame_id,
                                              const std::vector<AxNode>& nodes) {
  std::vector<ElementFtsRow> rows;
  if (nodes.size() > kLargeAxTree) {
    write_frames_log()->debug("elements: processing large AX tree with {} nodes (frame {})", nodes.size(), frame_id);
  }
  auto statement = connection.prepare(kInsertAxElement);
  if (!statement) {
    write_frames_log()->debug("elements: AX insert failed for frame {}: {}", frame_id, statement.error().message);
    return rows;
  }

  // Depths strictly increase from the bottom of the stack to its top.
  std::vector<std::pair<std::uint8_t, std::int64_t>> parents;
  parents.reserve(32);
  std::int64_t sort_order = 0;
  for (const AxNode& node : nodes) {
    std::optional<std::string_view> text;
    if (!node.text.empty()) text = node.text;
    std::optional<std::int64_t> parent_id;
    if (node.depth > 0) {
      for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
        if (it->first == node.depth - 1) {
          parent_id = it->second;
          break;
        }
      }
    }
    std::optional<double> left, top, width, height;
    if (node.bounds) {
      left = node.bounds->left;
      top = node.bounds->top;
      width = node.bounds->width;
      height = node.bounds->height;
    }
    statement->bind_all(frame_id, node.role, text, parent_id, static_cast<int>(node.depth), left, top, width, height,
                        sort_order, ax_properties(node));
    auto id = inserted_id(connection, *statement);
    if (!id) {
      write_frames_log()->debug("elements: AX insert failed for frame {}: {}", frame_id, id.error().message);
      break;
    }
    while (!parents.empty() && parents.back().first >= node.depth) parents.pop_back();
    parents.emplace_back(node.depth, *id);
    ++sort_order;
    if (text) rows.push_back(ElementFtsRow{*id, frame_id, node.text, node.role});
  }
  return rows;
}

}  // namespace

base::Result<WriteResult> insert_snapshot_frame(Connection& connection, const WriteOp::InsertSnapshotFrame& op) {
  auto frame = connection.query(kInsertFrame, base::format_rfc3339(op.timestamp), op.snapshot_path, op.browser_url,
                                op.app_name, op.window_name, op.focused, op.device_name, op.snapshot_path,
                                op.capture_trigger, op.accessibility_text, op.text_source,
                                op.accessibility_tree_json, op.content_hash, op.simhash, op.full_text);
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (auto inserted = frame->execute(); !inserted) return std::unexpected(std::move(inserted.error()));
  const std::int64_t frame_id = connection.last_insert_rowid();

  WriteResult::Inserted result{frame_id, {}, std::nullopt};
  if (op.full_text && !op.full_text->empty()) {
    result.fts_frame = FrameFtsRow{frame_id, *op.full_text, op.app_name.value_or(""), op.window_name.value_or(""),
                                   op.browser_url.value_or("")};
  }

  if (op.ocr_text && op.ocr_text_json && op.ocr_engine) {
    auto ocr = connection.query(kInsertOcrText, frame_id, *op.ocr_text, *op.ocr_text_json, *op.ocr_engine,
                                static_cast<std::int64_t>(op.ocr_text->size()));
    if (!ocr) return std::unexpected(std::move(ocr.error()));
    if (auto inserted = ocr->execute(); !inserted) return std::unexpected(std::move(inserted.error()));

    auto words = parse_ocr_words_json(*op.ocr_text_json);
    if (!words) {
      write_frames_log()->debug("elements: skipping OCR parse for frame {}: {}", frame_id, words.error().message);
    } else {
      result.fts_elements = insert_ocr_elements(connection, frame_id, *words);
    }
  }

  if (op.accessibility_tree_json && !op.accessibility_tree_json->empty()) {
    auto nodes = parse_ax_tree_json(*op.accessibility_tree_json);
    if (!nodes) {
      write_frames_log()->debug("elements: skipping AX parse for frame {}: {}", frame_id, nodes.error().message);
    } else {
      auto rows = insert_ax_elements(connection, frame_id, *nodes);
      result.fts_elements.insert(result.fts_elements.end(), std::make_move_iterator(rows.begin()),
                                 std::make_move_iterator(rows.end()));
    }
  }

  write_frames_queue_log()->debug("write_queue: insert_snapshot_frame: id={}, trigger={}, {} new elements for FTS", frame_id,
                     debug_optional(op.capture_trigger), result.fts_elements.size());
  return WriteResult(std::move(result));
}

}  // namespace glimmerbox::db::detail
