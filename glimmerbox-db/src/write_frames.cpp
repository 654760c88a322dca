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

// Elements go in with multi-row INSERTs of up to kElementRowsPerStatement rows. FTS5 does its
// per-statement work (a savepoint, and writing out its pending terms) once per statement, also
// for rows its insert trigger adds, so a frame's 260 elements cost a few statements instead of
// one each: about five times faster with the trigger in place. The rows carry their ids, taken
// from where AUTOINCREMENT would have put them, so that children name their parents in the
// same statement.
constexpr std::string_view kElementInsertColumns =
    "INSERT INTO elements (id, frame_id, source, role, text, parent_id, depth, left_bound, top_bound, width_bound, "
    "height_bound, confidence, sort_order, properties) VALUES ";
constexpr std::string_view kElementRow = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::size_t kElementRowsPerStatement = 64;

// The id AUTOINCREMENT gives the next element: past every id in use and every id ever handed out.
constexpr std::string_view kNextElementId =
    "SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'elements'), 0), "
    "COALESCE((SELECT MAX(id) FROM elements), 0)) + 1";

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

// One element row waiting to be inserted; its texts are views into the parsed frame.
struct ElementRow {
  std::int64_t id = 0;
  std::string_view source;
  std::string_view role;
  std::optional<std::string_view> text;
  std::optional<std::int64_t> parent_id;
  int depth = 0;
  std::optional<double> left, top, width, height, confidence;
  std::int64_t sort_order = 0;
  std::optional<std::string> properties;
};

base::Result<std::int64_t> next_element_id(Connection& connection) {
  auto statement = connection.prepare(kNextElementId);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return statement->fetch_one([](const Row& row) { return row.get<std::int64_t>(0); });
}

// Inserts `rows` [first, first + count) with one statement.
base::Result<void> insert_element_statement(Connection& connection, std::int64_t frame_id,
                                            const std::vector<ElementRow>& rows, std::size_t first, std::size_t count) {
  std::string sql(kElementInsertColumns);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) sql += ", ";
    sql += kElementRow;
  }
  auto statement = connection.prepare(sql);  // a handful of sizes, all cached
  if (!statement) return std::unexpected(std::move(statement.error()));
  for (std::size_t i = first; i < first + count; ++i) {
    const ElementRow& r = rows[i];
    const int at = static_cast<int>(i - first) * 14;  // the row's parameters are at + 1 to at + 14
    statement->bind(at + 1, r.id).bind(at + 2, frame_id).bind(at + 3, r.source).bind(at + 4, r.role);
    statement->bind(at + 5, r.text).bind(at + 6, r.parent_id).bind(at + 7, r.depth).bind(at + 8, r.left);
    statement->bind(at + 9, r.top).bind(at + 10, r.width).bind(at + 11, r.height).bind(at + 12, r.confidence);
    statement->bind(at + 13, r.sort_order).bind(at + 14, r.properties);
  }
  auto done = statement->execute();
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Inserts the rows in order and returns how many went in. Statements take kElementRowsPerStatement
// rows, then halves of that for the tail, so every statement text repeats. A statement that
// fails inserts nothing; its rows are then tried one by one so that every row before the first
// failing one is kept, as with one statement per row.
std::size_t insert_frame_elements(Connection& connection, std::int64_t frame_id, const std::vector<ElementRow>& rows,
                                std::string_view what) {
  std::size_t done = 0;
  while (done < rows.size()) {
    std::size_t count = kElementRowsPerStatement;
    while (count > rows.size() - done) count /= 2;
    auto inserted = insert_element_statement(connection, frame_id, rows, done, count);
    if (!inserted && count > 1) {
      for (std::size_t i = done; i < done + count; ++i) {
        auto one = insert_element_statement(connection, frame_id, rows, i, 1);
        if (!one) {
          write_frames_log()->debug("elements: {} insert failed for frame {}: {}", what, frame_id, one.error().message);
          return i;
        }
      }
    } else if (!inserted) {
      write_frames_log()->debug("elements: {} insert failed for frame {}: {}", what, frame_id, inserted.error().message);
      return done;
    }
    done += count;
  }
  return done;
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
  std::vector<ElementFtsRow> fts_rows;
  auto next_id = next_element_id(connection);
  if (!next_id) {
    write_frames_log()->debug("elements: OCR insert failed for frame {}: {}", frame_id, next_id.error().message);
    return fts_rows;
  }
  const auto find = [](const auto& map, const auto& key) -> std::optional<std::int64_t> {
    const auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
  };

  std::vector<ElementRow> rows;
  rows.reserve(words.size());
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

    ElementRow row;
    row.id = *next_id + static_cast<std::int64_t>(rows.size());
    row.source = "ocr";
    row.role = role;
    row.parent_id = parent_id;
    row.depth = depth;
    row.left = real_or_null(word.left);
    row.top = real_or_null(word.top);
    row.width = real_or_null(word.width);
    row.height = real_or_null(word.height);
    if (has_text) {
      row.text = word.text;
      row.confidence = real_or_null(word.conf);
    }
    row.sort_order = sort_order++;
    switch (level) {
      case 1: pages.emplace(page, row.id); break;
      case 2: blocks.emplace(BlockKey{page, block}, row.id); break;
      case 3: paragraphs.emplace(ParagraphKey{page, block, paragraph}, row.id); break;
      case 4: lines.emplace(LineKey{page, block, paragraph, line}, row.id); break;
      default: break;
    }
    rows.push_back(std::move(row));
  }

  const std::size_t inserted = insert_frame_elements(connection, frame_id, rows, "OCR");
  for (std::size_t i = 0; i < inserted; ++i) {
    if (rows[i].text) fts_rows.push_back(ElementFtsRow{rows[i].id, frame_id, std::string(*rows[i].text), std::string(rows[i].role)});
  }
  return fts_rows;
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
  std::vector<ElementFtsRow> fts_rows;
  if (nodes.size() > kLargeAxTree) {
    write_frames_log()->debug("elements: processing large AX tree with {} nodes (frame {})", nodes.size(), frame_id);
  }
  auto next_id = next_element_id(connection);
  if (!next_id) {
    write_frames_log()->debug("elements: AX insert failed for frame {}: {}", frame_id, next_id.error().message);
    return fts_rows;
  }

  // Depths strictly increase from the bottom of the stack to its top.
  std::vector<std::pair<std::uint8_t, std::int64_t>> parents;
  parents.reserve(32);
  std::vector<ElementRow> rows;
  rows.reserve(nodes.size());
  for (const AxNode& node : nodes) {
    ElementRow row;
    row.id = *next_id + static_cast<std::int64_t>(rows.size());
    row.source = "accessibility";
    row.role = node.role;
    if (!node.text.empty()) row.text = node.text;
    if (node.depth > 0) {
      for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
        if (it->first == node.depth - 1) {
          row.parent_id = it->second;
          break;
        }
      }
    }
    if (node.bounds) {
      row.left = node.bounds->left;
      row.top = node.bounds->top;
      row.width = node.bounds->width;
      row.height = node.bounds->height;
    }
    row.depth = static_cast<int>(node.depth);
    row.sort_order = static_cast<std::int64_t>(rows.size());
    row.properties = ax_properties(node);
    while (!parents.empty() && parents.back().first >= node.depth) parents.pop_back();
    parents.emplace_back(node.depth, row.id);
    rows.push_back(std::move(row));
  }

  const std::size_t inserted = insert_frame_elements(connection, frame_id, rows, "AX");
  for (std::size_t i = 0; i < inserted; ++i) {
    if (rows[i].text) fts_rows.push_back(ElementFtsRow{rows[i].id, frame_id, nodes[i].text, nodes[i].role});
  }
  return fts_rows;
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
