// GET /frames/:frame_id/text and /ocr (positioned text of a frame) and GET
// /frames/:frame_id/context (everything textual known of a frame). Both only read and always
// answer 200 once their inputs are read.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/db/frame_queries.h"
#include "glimmerbox/db/text_position.h"
#include "glimmerbox/engine/api/documented_answers.h"
#include "glimmerbox/engine/api/frame_types.h"
#include "glimmerbox/engine/api/response.h"
#include "glimmerbox/engine/content/ax_text_position.h"
#include "glimmerbox/engine/routes/frame_image_answer.h"
#include "glimmerbox/engine/routes/frame_routes.h"
#include "glimmerbox/engine/routes/pipe_limits.h"
#include "glimmerbox/engine/routes/route_inputs.h"
#include "glimmerbox/engine/server/server_state.h"
#include "routes/route_request.h"

namespace glimmerbox::engine::routes {

namespace {

using server::HttpResponse;
using server::ServerState;

auto frame_text_routes_log() { return base::logger(kFramesLogTarget); }

using api::FrameTextQuery;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::optional<nlohmann::ordered_json> parse_json(std::string_view text) {
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::string string_member(const nlohmann::ordered_json& node, const char* key) {
  if (!node.is_object()) return {};
  const auto found = node.find(key);
  return found != node.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A bound of a link node: the number, or `absent` when missing or not a number.
float number_or(const nlohmann::ordered_json& bounds, const char* key, float absent) {
  const auto found = bounds.find(key);
  return found != bounds.end() && found->is_number() ? found->get<float>() : absent;
}

// The link nodes of a tree whose text is a web address, with positive bounds.
std::vector<db::TextPosition> link_positions(const nlohmann::ordered_json& tree) {
  std::vector<db::TextPosition> out;
  for (const auto& node : tree) {
    if (!node.is_object()) continue;
    const std::string role = db::lowercase_text(string_member(node, "role"));
    if (!contains(role, "link")) continue;  // "hyperlink" contains it too
    const auto text = node.find("text");
    if (text == node.end() || !text->is_string()) continue;
    const std::string& value = text->get_ref<const std::string&>();
    const std::string_view trimmed = db::trim_white_space(value);
    if (trimmed.empty() ||
        !(trimmed.starts_with("http://") || trimmed.starts_with("https://") || trimmed.starts_with("www."))) {
      continue;
    }
    const auto bounds = node.find("bounds");
    if (bounds == node.end() || !bounds->is_object()) continue;
    db::TextBounds box{number_or(*bounds, "left", -1.0F), number_or(*bounds, "top", -1.0F),
                       number_or(*bounds, "width", 0.0F), number_or(*bounds, "height", 0.0F)};
    if (!(box.width > 0 && box.height > 0)) continue;
    out.push_back(db::TextPosition{value, 1.0F, box});
  }
  return out;
}

// Step 3 of the text answer: the accessibility text nodes, all of them or those matching the
// query.
std::vector<db::TextPosition> accessibility_positions(const std::string& tree_json,
                                                      const std::optional<std::string>& query) {
  if (query) return db::find_text_positions_in_ax_tree(tree_json, *query);
  std::vector<db::TextPosition> out;
  const std::optional<nlohmann::ordered_json> tree = parse_json(tree_json);
  if (!tree || !tree->is_array()) return out;
  for (const auto& node : *tree) {
    if (auto position = content::text_position_from_accessibility_node(node)) out.push_back(std::move(*position));
  }
  return out;
}

// The web addresses of a text: tokens between white space, stripped of quotes and closing
// punctuation, that start with a scheme and are longer than 10 bytes.
std::vector<std::string> extract_urls(std::string_view text) {
  constexpr std::string_view kTrimmed = "\"')>,]";
  std::vector<std::string> out;
  for (const std::string& token : db::split_white_space(text)) {
    std::string_view t = token;
    while (!t.empty() && kTrimmed.find(t.front()) != std::string_view::npos) t.remove_prefix(1);
    while (!t.empty() && kTrimmed.find(t.back()) != std::string_view::npos) t.remove_suffix(1);
    if ((t.starts_with("http://") || t.starts_with("https://")) && t.size() > 10) out.emplace_back(t);
  }
  return out;
}

void append_new(std::vector<std::string>& urls, std::vector<std::string> found) {
  for (std::string& url : found) {
    if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
  }
}

constexpr std::string_view kKeptProperties[] = {
    "automation_id",   "class_name", "value",      "help_text",   "url",         "placeholder", "role_description",
    "subrole",         "is_enabled", "is_focused", "is_selected", "is_expanded", "is_password", "is_keyboard_focusable",
    "accelerator_key", "access_key"};

std::optional<api::AccessibilityNodeBounds> node_bounds(const nlohmann::ordered_json& node) {
  const auto bounds = node.find("bounds");
  if (bounds == node.end() || !bounds->is_object()) return std::nullopt;
  float values[4];
  const char* keys[] = {"left", "top", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    const auto value = bounds->find(keys[i]);
    if (value == bounds->end() || !value->is_number()) return std::nullopt;
    values[i] = static_cast<float>(value->get<double>());
  }
  return api::AccessibilityNodeBounds{values[0], values[1], values[2], values[3]};
}

std::uint32_t node_depth(const nlohmann::ordered_json& node) {
  const auto depth = node.find("depth");
  if (depth == node.end()) return 0;
  if (depth->is_number_unsigned()) return static_cast<std::uint32_t>(depth->get<std::uint64_t>());
  if (depth->is_number_integer() && depth->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(depth->get<std::int64_t>());
  }
  return 0;
}

// The kept properties of a node, keys in byte order; nothing when none has a value.
std::optional<nlohmann::ordered_json> node_properties(const nlohmann::ordered_json& node) {
  std::map<std::string, nlohmann::ordered_json, std::less<>> kept;
  for (std::string_view key : kKeptProperties) {
    const auto value = node.find(std::string(key));
    if (value != node.end() && !value->is_null()) kept.emplace(std::string(key), *value);
  }
  if (kept.empty()) return std::nullopt;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto& [key, value] : kept) out[key] = std::move(value);
  return out;
}

// The nodes of the accessibility path and the addresses of its link nodes (duplicates kept).
void read_context_tree(const std::optional<std::string>& tree_json, api::FrameContextResponse& out) {
  if (!tree_json) return;
  const std::optional<nlohmann::ordered_json> tree = parse_json(*tree_json);
  if (!tree || !tree->is_array()) return;
  for (const auto& element : *tree) {
    api::AccessibilityNode node;
    node.role = string_member(element, "role");
    node.text = string_member(element, "text");
    if (node.text.empty()) continue;
    node.depth = node_depth(element);
    node.bounds = node_bounds(element);
    node.properties = node_properties(element);
    if (contains(db::lowercase_text(node.role), "link")) {
      const std::string_view trimmed = db::trim_white_space(node.text);
      if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) {
        out.urls.push_back(db::split_white_space(trimmed).front());
      }
    }
    out.nodes.push_back(std::move(node));
  }
}

}  // namespace

base::Task<HttpResponse> get_frame_text_data(std::shared_ptr<ServerState> state, server::HttpRequest& request) {
  auto frame_id = frame_id_param(request);
  if (!frame_id) co_return std::move(frame_id.error());
  auto query = read_query_request<FrameTextQuery>(request);
  if (!query) co_return std::move(query.error());
  if (!state->db) co_return no_database_answer();

  api::FrameTextResponse response;
  response.frame_id = *frame_id;
  auto ocr = co_await db::get_text_positions(*state->db, *frame_id);
  if (ocr) {
    response.text_positions = std::move(*ocr);
  } else {
    frame_text_routes_log()->error("Failed to get OCR data for frame {}: {}", *frame_id, ocr.error().message);
  }

  // One read serves both the links and the fallback: the two would read the same row.
  auto accessibility = co_await db::get_frame_accessibility(*state->db, *frame_id);
  if (accessibility && accessibility->tree_json) {
    if (auto tree = parse_json(*accessibility->tree_json); tree && tree->is_array()) {
      for (db::TextPosition& link : link_positions(*tree)) response.text_positions.push_back(std::move(link));
    }
    if (response.text_positions.empty()) {
      response.text_positions = accessibility_positions(*accessibility->tree_json, query->query);
    }
  }
  co_return api::json_answer(response);
}

base::Task<HttpResponse> get_frame_context(std::shared_ptr<ServerState> state, server::HttpRequest& request) {
  auto frame_id = frame_id_param(request);
  if (!frame_id) co_return std::move(frame_id.error());
  if (!state->db) co_return no_database_answer();

  api::FrameContextResponse response;
  response.frame_id = *frame_id;
  db::FrameAccessibility accessibility;
  auto read = co_await db::get_frame_accessibility(*state->db, *frame_id);
  if (read) {
    accessibility = std::move(*read);
  } else {
    frame_text_routes_log()->debug("Accessibility data unavailable for frame {} ({}), falling back to OCR", *frame_id,
                 read.error().message);
  }

  if (accessibility.text || accessibility.tree_json) {
    read_context_tree(accessibility.tree_json, response);
    append_new(response.urls, extract_urls(accessibility.text.value_or("")));
    response.text = std::move(accessibility.text);
    response.text_source = "accessibility";
    co_return api::json_answer(response);
  }

  response.text_source = "ocr";
  auto positions = co_await db::get_text_positions(*state->db, *frame_id);
  if (positions && !positions->empty()) {
    std::string text;
    for (const db::TextPosition& position : *positions) {
      if (&position != &positions->front()) text += '\n';
      text += position.text;
      append_new(response.urls, extract_urls(position.text));
    }
    response.text = std::move(text);
  }
  co_return api::json_answer(response);
}

}  // namespace glimmerbox::engine::routes
