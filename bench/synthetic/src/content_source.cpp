// Synthetic screen and speech content.
//
// Word frequencies follow Zipf's law (the k-th most frequent word has weight 1/k), which is
// what makes "a common word" and "a rare word" behave as they do on a real recording: the
// first few words sit in most frames, the tail in a handful. Sampling is a binary search in the
// cumulative weights. All randomness comes from one mt19937_64 stream whose algorithm the
// standard fixes, and no standard distribution object is used (their algorithms are the
// library's choice), so a seed gives the same text everywhere.

#include "glimmerbox/synthetic/content_source.h"

#include "glimmerbox/base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include "word_lists.h"

namespace glimmerbox::synthetic {

namespace {

constexpr std::size_t kChineseVocabulary = 5000;
constexpr std::size_t kWordsPerLine = 10;
constexpr double kAppSwitchChance = 0.08;    // per frame: a new session begins
constexpr double kOcrShare = 0.35;           // frames whose text came from OCR
constexpr std::uint64_t kBigramSampling = 50;  // every n-th frame feeds the phrase counts

class Zipf {
 public:
  explicit Zipf(std::size_t n) : cdf_(n) {
    double sum = 0;
    for (std::size_t k = 0; k < n; ++k) {
      sum += 1.0 / static_cast<double>(k + 1);
      cdf_[k] = sum;
    }
    for (double& c : cdf_) c /= sum;
  }
  // `u` in [0, 1): the rank drawn.
  std::size_t sample(double u) const {
    const auto it = std::upper_bound(cdf_.begin(), cdf_.end(), u);
    return std::min<std::size_t>(static_cast<std::size_t>(it - cdf_.begin()), cdf_.size() - 1);
  }

 private:
  std::vector<double> cdf_;
};

// One page a window can show. `url` is empty outside browsers.
struct Page {
  std::string_view title;
  std::string_view url;
};

struct AppProfile {
  std::string_view name;
  std::string_view title_suffix;  // appended to the page title, as window managers show it
  bool browser = false;
  double weight = 1;              // share of sessions
  std::vector<Page> pages;
};

const std::vector<AppProfile>& apps() {
  static const std::vector<Page> web = {
      {"Pull requests · acme/platform", "https://github.com/acme/platform/pulls"},
      {"Inbox (12) - mail.example.com", "https://mail.example.com/mail/u/0/#inbox"},
      {"Quarterly planning 2026 - Docs", "https://docs.example.com/document/d/1x9Kq/edit"},
      {"c++ - How to read a file line by line - Stack Overflow",
       "https://stackoverflow.com/questions/7868936/read-file-line-by-line"},
      {"SQLite FTS5 Extension", "https://www.sqlite.org/fts5.html"},
      {"Hacker News", "https://news.ycombinator.com/"},
      {"Weather forecast for Berlin", "https://weather.example.org/de/berlin"},
      {"Flights from Berlin to Lisbon", "https://travel.example.com/flights?from=BER&to=LIS"},
      {"Team calendar - Week 48", "https://calendar.example.com/r/week/2025/11/24"},
      {"Release notes 4.2 - Wiki", "https://wiki.example.com/display/ENG/Release+notes+4.2"},
  };
  static const std::vector<AppProfile> profiles = {
      {"Firefox", " — Mozilla Firefox", true, 3.0, web},
      {"Google Chrome", " - Google Chrome", true, 2.0, web},
      {"Code",
       " - Visual Studio Code",
       false,
       2.0,
       {{"search.cpp - platform", ""},
        {"README.md - platform", ""},
        {"CMakeLists.txt - platform", ""},
        {"write_queue.cpp - platform", ""}}},
      {"gnome-terminal-server",
       "",
       false,
       1.5,
       {{"dev@workstation: ~/src/platform", ""}, {"dev@workstation: ~/src/platform/build", ""}}},
      {"Slack",
       " - Acme - Slack",
       false,
       1.5,
       {{"#general", ""}, {"#platform-dev", ""}, {"#random", ""}, {"Direct message with Maria", ""}}},
      {"Thunderbird", " - Mozilla Thunderbird", false, 0.8, {{"Inbox", ""}, {"Sent", ""}, {"Write: Re: budget", ""}}},
      {"LibreOffice Writer",
       " - LibreOffice Writer",
       false,
       0.7,
       {{"report-q4.odt", ""}, {"meeting-notes.odt", ""}}},
      {"zoom", "", false, 0.5, {{"Zoom Meeting", ""}, {"Zoom Workplace", ""}}},
      {"Obsidian", " - Obsidian v1.7.7", false, 0.6, {{"Daily note 2025-12-01 - vault", ""}, {"Ideas - vault", ""}}},
      {"Spotify", "", false, 0.3, {{"Spotify Premium", ""}}},
  };
  return profiles;
}

// A Chinese word and its toneless pinyin, for the pinyin query. Common words, all in the jieba
// dictionary's top ranks; the first that occurs in the frames is used.
struct PinyinProbe {
  std::string_view word;
  std::string_view pinyin;
};
constexpr PinyinProbe kPinyinProbes[] = {
    {"经济", "jingji"}, {"学生", "xuesheng"}, {"公司", "gongsi"}, {"时间", "shijian"},
    {"问题", "wenti"},  {"工作", "gongzuo"},  {"发展", "fazhan"}, {"中国", "zhongguo"},
};

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// The layout below is drawn on a 1920 x 1080 screen in pixels; the stored boxes are fractions
// of the screen, as the capture's OCR and accessibility readers write them (the pages lay the
// text layer over the picture by these fractions).
constexpr double kScreenWidth = 1920;
constexpr double kScreenHeight = 1080;

// One OCR record; every value is a JSON string, in the field order of OcrTextBlock.
void append_ocr_record(std::string& out, int level, int line, int word, std::string_view text, int left, int top,
                       int width, int height, std::string_view conf) {
  if (out.size() > 1) out += ',';
  out += fmt::format(
      R"({{"block_num":"1","conf":"{}","page_num":"1","left":"{}","height":"{}","level":"{}","text":)", conf,
      left / kScreenWidth, height / kScreenHeight, level);
  append_json_string(out, text);
  out += fmt::format(R"(,"par_num":"1","top":"{}","word_num":"{}","width":"{}","line_num":"{}"}})",
                     top / kScreenHeight, word, width / kScreenWidth, line);
}

void append_ax_node(std::string& out, std::string_view role, std::string_view text, int depth, int left, int top,
                    int width, int height) {
  if (out.size() > 1) out += ',';
  out += R"({"role":)";
  append_json_string(out, role);
  out += R"(,"text":)";
  append_json_string(out, text);
  out += fmt::format(R"(,"depth":{},"bounds":{{"left":{},"top":{},"width":{},"height":{}}}}})", depth,
                     left / kScreenWidth, top / kScreenHeight, width / kScreenWidth, height / kScreenHeight);
}

// Lower-case words of the fixed strings (titles, addresses, application names): a query word
// taken from these would also match the window columns, so none is offered as a query word.
std::set<std::string, std::less<>> profile_words() {
  std::set<std::string, std::less<>> out;
  const auto add = [&](std::string_view text) {
    std::string word;
    for (char c : text) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        word += static_cast<char>(c | 0x20);
      } else {
        if (!word.empty()) out.insert(word);
        word.clear();
      }
    }
    if (!word.empty()) out.insert(word);
  };
  for (const AppProfile& app : apps()) {
    add(app.name);
    add(app.title_suffix);
    for (const Page& page : app.pages) {
      add(page.title);
      add(page.url);
    }
  }
  return out;
}

}  // namespace

struct ContentSource::Impl {
  ContentOptions options;
  std::mt19937_64 random;
  std::span<const std::string_view> english = detail::english_words();
  std::vector<std::string> chinese;
  Zipf english_zipf{detail::english_words().size()};
  std::optional<Zipf> chinese_zipf;
  std::vector<double> app_cdf;

  // Current session.
  std::size_t app = 0;
  std::size_t page = 0;
  bool focused = true;
  std::string device = "monitor_1";

  // Frame statistics for query_words().
  std::uint64_t frames = 0;
  std::uint64_t chinese_frames = 0;
  std::vector<std::uint32_t> english_frames;  // per word: frames holding it
  std::vector<std::uint64_t> english_seen;    // per word: last frame number + 1 that held it
  std::vector<std::uint32_t> chinese_word_frames;
  std::vector<std::uint64_t> chinese_seen;
  std::map<std::pair<std::size_t, std::size_t>, std::uint32_t> bigrams;  // sampled frames only
  std::vector<std::uint64_t> app_frames;

  double real() { return static_cast<double>(random() >> 11) * 0x1.0p-53; }
  std::uint64_t uniform(std::uint64_t bound) { return random() % bound; }
  bool chance(double p) { return real() < p; }

  void new_session() {
    const double u = real();
    app = static_cast<std::size_t>(std::upper_bound(app_cdf.begin(), app_cdf.end(), u) - app_cdf.begin());
    app = std::min(app, apps().size() - 1);
    page = uniform(apps()[app].pages.size());
    focused = chance(0.9);
    device = chance(0.7) ? "monitor_1" : "monitor_2";
  }

  std::size_t frame_length() {
    const double n = static_cast<double>(options.words_per_frame) * (0.8 + 0.4 * real());
    return std::max<std::size_t>(1, static_cast<std::size_t>(n));
  }

  // Lines of words for one frame; counts the frame's words.
  std::vector<std::vector<std::string_view>> frame_lines(bool in_chinese, std::size_t count) {
    const std::uint64_t frame_mark = frames + 1;
    std::vector<std::vector<std::string_view>> lines;
    std::size_t previous = SIZE_MAX;
    const bool sample_bigrams = !in_chinese && frames % kBigramSampling == 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (i % kWordsPerLine == 0) lines.emplace_back();
      if (in_chinese) {
        const std::size_t rank = chinese_zipf->sample(real());
        lines.back().push_back(chinese[rank]);
        if (chinese_seen[rank] != frame_mark) {
          chinese_seen[rank] = frame_mark;
          ++chinese_word_frames[rank];
        }
      } else {
        const std::size_t rank = english_zipf.sample(real());
        lines.back().push_back(english[rank]);
        if (english_seen[rank] != frame_mark) {
          english_seen[rank] = frame_mark;
          ++english_frames[rank];
        }
        if (sample_bigrams && previous != SIZE_MAX && i % kWordsPerLine != 0) ++bigrams[{previous, rank}];
        previous = rank;
      }
    }
    return lines;
  }
};

ContentSource::ContentSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ContentSource::ContentSource(ContentSource&&) noexcept = default;
ContentSource& ContentSource::operator=(ContentSource&&) noexcept = default;
ContentSource::~ContentSource() = default;

base::Result<ContentSource> ContentSource::create(ContentOptions options) {
  if (!(options.chinese_share >= 0 && options.chinese_share <= 1)) {
    return base::fail(base::ErrorCode::kInvalidInput, "the Chinese share must lie between 0 and 1");
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->random.seed(impl->options.seed);
  if (impl->options.chinese_share > 0) {
    auto words = detail::load_chinese_words(impl->options.jieba_dict_file, kChineseVocabulary);
    if (!words) return base::fail(words.error());
    impl->chinese = std::move(*words);
    impl->chinese_zipf.emplace(impl->chinese.size());
  }
  impl->english_frames.assign(impl->english.size(), 0);
  impl->english_seen.assign(impl->english.size(), 0);
  impl->chinese_word_frames.assign(impl->chinese.size(), 0);
  impl->chinese_seen.assign(impl->chinese.size(), 0);
  impl->app_frames.assign(apps().size(), 0);
  double total = 0;
  for (const AppProfile& app : apps()) total += app.weight;
  double sum = 0;
  for (const AppProfile& app : apps()) {
    sum += app.weight / total;
    impl->app_cdf.push_back(sum);
  }
  impl->new_session();
  return ContentSource(std::move(impl));
}

db::WriteOp::InsertSnapshotFrame ContentSource::next_frame(base::Timestamp at) {
  Impl& s = *impl_;
  if (s.frames > 0 && s.chance(kAppSwitchChance)) s.new_session();
  const AppProfile& app = apps()[s.app];
  const Page& page = app.pages[s.page];
  const bool in_chinese = s.chinese_zipf && s.chance(s.options.chinese_share);
  const bool from_ocr = s.chance(kOcrShare);
  const auto lines = s.frame_lines(in_chinese, s.frame_length());
  ++s.frames;
  if (in_chinese) ++s.chinese_frames;
  ++s.app_frames[s.app];

  db::WriteOp::InsertSnapshotFrame op;
  op.timestamp = at;
  const auto millis = base::to_unix_millis(at);
  op.snapshot_path = fmt::format("snapshots/{}/{}_{}.jpg", base::format_rfc3339(at).substr(0, 10), millis, s.device);
  op.device_name = s.device;
  op.app_name = std::string(app.name);
  op.window_name = std::string(page.title) + std::string(app.title_suffix);
  if (app.browser) op.browser_url = std::string(page.url);
  op.focused = s.focused;
  op.capture_trigger = s.chance(0.5) ? "visual_change" : (s.chance(0.5) ? "click" : "app_switch");
  op.content_hash = static_cast<std::int64_t>(s.random() >> 1);
  op.simhash = static_cast<std::int64_t>(s.random() >> 1);

  std::string text;
  const std::string_view separator = in_chinese ? "" : " ";
  std::vector<std::string> line_texts;
  for (const auto& line : lines) {
    std::string joined;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (i > 0) joined += separator;
      joined += line[i];
    }
    if (!text.empty()) text += '\n';
    text += joined;
    line_texts.push_back(std::move(joined));
  }
  op.full_text = text;

  if (from_ocr) {
    // Page, block and paragraph, then each line with its words, as an OCR engine reports them.
    std::string json = "[";
    append_ocr_record(json, 1, 0, 0, "", 0, 0, 1920, 1080, "-1");
    append_ocr_record(json, 2, 0, 0, "", 40, 80, 1840, 960, "-1");
    append_ocr_record(json, 3, 0, 0, "", 40, 80, 1840, 960, "-1");
    for (std::size_t l = 0; l < lines.size(); ++l) {
      const int top = 80 + static_cast<int>(l) * 24;
      append_ocr_record(json, 4, static_cast<int>(l) + 1, 0, "", 40, top, 1200, 20, "-1");
      int left = 40;
      for (std::size_t w = 0; w < lines[l].size(); ++w) {
        const int width = 12 * static_cast<int>(lines[l][w].size());
        append_ocr_record(json, 5, static_cast<int>(l) + 1, static_cast<int>(w) + 1, lines[l][w], left, top, width,
                          20, fmt::format("{:.2f}", 80.0 + 19.0 * s.real()));
        left += width + 8;
      }
    }
    json += ']';
    op.text_source = "ocr";
    op.ocr_text = text;
    op.ocr_text_json = std::move(json);
    op.ocr_engine = "tesseract";
  } else {
    // A window, one panel, and a paragraph per line of text.
    std::string json = "[";
    append_ax_node(json, "frame", *op.window_name, 0, 0, 0, 1920, 1080);
    append_ax_node(json, "panel", "", 1, 0, 40, 1920, 1040);
    for (std::size_t l = 0; l < line_texts.size(); ++l) {
      append_ax_node(json, "paragraph", line_texts[l], 2, 40, 80 + static_cast<int>(l) * 24, 1200, 20);
    }
    json += ']';
    op.text_source = "accessibility";
    op.accessibility_text = text;
    op.accessibility_tree_json = std::move(json);
  }
  return op;
}

SyntheticSpeech ContentSource::next_speech(std::size_t min_words, std::size_t max_words) {
  Impl& s = *impl_;
  const std::size_t count = min_words + (max_words > min_words ? s.uniform(max_words - min_words + 1) : 0);
  SyntheticSpeech out;
  out.chinese = s.chinese_zipf && s.chance(s.options.chinese_share);
  if (out.chinese) {
    for (std::size_t i = 0; i < count; ++i) out.text += s.chinese[s.chinese_zipf->sample(s.real())];
  } else {
    out.text = sentence(count);
  }
  return out;
}

std::string ContentSource::sentence(std::size_t count) {
  Impl& s = *impl_;
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ' ';
    out += s.english[s.english_zipf.sample(s.real())];
  }
  return out;
}

std::uint64_t ContentSource::uniform(std::uint64_t bound) { return impl_->uniform(bound); }

std::vector<std::string> ContentSource::app_names() {
  std::vector<std::string> out;
  for (const AppProfile& app : apps()) out.emplace_back(app.name);
  return out;
}

QueryWords ContentSource::query_words() const {
  const Impl& s = *impl_;
  QueryWords out;
  const auto excluded = profile_words();
  // The word whose frame count is nearest `target` among those that occur at all.
  const auto nearest = [&](double target, std::size_t min_length) -> std::optional<std::size_t> {
    std::optional<std::size_t> best;
    double best_distance = 0;
    for (std::size_t k = 0; k < s.english.size(); ++k) {
      if (s.english_frames[k] == 0 || s.english[k].size() < min_length || excluded.contains(s.english[k])) continue;
      const double distance = std::abs(static_cast<double>(s.english_frames[k]) - target);
      if (!best || distance < best_distance) {
        best = k;
        best_distance = distance;
      }
    }
    return best;
  };
  const double frames = static_cast<double>(s.frames);
  if (auto rare = nearest(std::max(1.0, frames * 0.0005), 4)) {
    out.rare_word = s.english[*rare];
    out.rare_word_frames = s.english_frames[*rare];
  }
  if (auto common = nearest(frames * 0.3, 4)) {
    out.common_word = s.english[*common];
    out.common_word_frames = s.english_frames[*common];
  }
  // The most frequent sampled pair of words that are not among the ten most frequent (whose
  // pairs would make the phrase as common as its words).
  std::uint32_t best_pair = 0;
  for (const auto& [pair, count] : s.bigrams) {
    if (pair.first < 10 || pair.second < 10 || pair.first == pair.second) continue;
    if (count > best_pair) {
      best_pair = count;
      out.phrase = std::string(s.english[pair.first]) + " " + std::string(s.english[pair.second]);
    }
  }
  if (!s.chinese.empty()) {
    const double target = std::max(1.0, static_cast<double>(s.chinese_frames) * 0.05);
    double best_distance = 0;
    for (std::size_t k = 0; k < s.chinese.size(); ++k) {
      if (s.chinese_word_frames[k] == 0) continue;
      const double distance = std::abs(static_cast<double>(s.chinese_word_frames[k]) - target);
      if (out.chinese_word.empty() || distance < best_distance) {
        out.chinese_word = s.chinese[k];
        out.chinese_word_frames = s.chinese_word_frames[k];
        best_distance = distance;
      }
    }
    for (const PinyinProbe& probe : kPinyinProbes) {
      const auto it = std::find(s.chinese.begin(), s.chinese.end(), probe.word);
      if (it != s.chinese.end() && s.chinese_word_frames[static_cast<std::size_t>(it - s.chinese.begin())] > 0) {
        out.pinyin = probe.pinyin;
        out.pinyin_word = probe.word;
        break;
      }
    }
  }
  const auto top_app = std::max_element(s.app_frames.begin(), s.app_frames.end());
  if (s.frames > 0) out.app_name = apps()[static_cast<std::size_t>(top_app - s.app_frames.begin())].name;
  return out;
}

}  // namespace glimmerbox::synthetic

template struct glimmerbox::base::JsonRecordCodec<glimmerbox::synthetic::QueryWords>;
