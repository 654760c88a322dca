#include "tokenizer.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>
#include <sstream>

namespace glimmerbox::sonaduct {
namespace {

using base::ErrorCode;
using base::fail;

// The GPT-2 byte-level mapping: printable bytes keep their code point, the other 68 bytes take
// 256, 257, ... in increasing order.
struct ByteTables {
  char32_t byte_to_cp[256];
  int cp_to_byte[512];
  ByteTables() {
    for (int& b : cp_to_byte) b = -1;
    int next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
      byte_to_cp[b] = static_cast<char32_t>(printable ? b : next++);
      cp_to_byte[byte_to_cp[b]] = b;
    }
  }
};

const ByteTables& tables() {
  static const ByteTables t;
  return t;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the UTF-8 sequence starting with `lead` (1 for a stray byte).
std::size_t utf8_len(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// A token's text turned back into raw bytes; a character that stands for no byte gives "?".
std::string text_to_bytes(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = std::min(utf8_len(lead), text.size() - i);
    char32_t cp = len == 1 ? lead : lead & (0xFF >> (len + 1));
    for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(text[i + j]) & 0x3F);
    i += len;
    const int b = cp < 512 ? tables().cp_to_byte[cp] : -1;
    out.push_back(b >= 0 ? static_cast<char>(b) : '?');
  }
  return out;
}

// vocab.json: one object of "token text": id. Reading stops at the first malformed member;
// what was read so far stays.
class VocabReader {
 public:
  explicit VocabReader(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool next(std::string& name, long long& id) {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n' || *p_ == ',' || *p_ == '{')) ++p_;
    if (p_ >= end_ || *p_ != '"') return false;
    ++p_;
    name.clear();
    while (p_ < end_ && *p_ != '"') {
      char c = *p_++;
      if (c != '\\') {
        name.push_back(c);
        continue;
      }
      if (p_ >= end_) return false;
      const char e = *p_++;
      if (e == 'n') name.push_back('\n');
      else if (e == 't') name.push_back('\t');
      else if (e == 'u') {
        char32_t cp = 0;
        for (int k = 0; k < 4 && p_ < end_ && std::isxdigit(static_cast<unsigned char>(*p_)); ++k, ++p_)
          cp = cp * 16 + static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(*p_)) ? *p_ - '0'
                                                                                            : (*p_ | 0x20) - 'a' + 10);
        append_utf8(name, cp);
      } else {
        name.push_back(e);
      }
      if (name.size() > 4095) return false;
    }
    if (p_ >= end_) return false;
    ++p_;
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
    if (p_ >= end_ || *p_ != ':') return false;
    ++p_;
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
    bool negative = false;
    if (p_ < end_ && *p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
    long long v = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      if (v > (std::numeric_limits<int>::max() - 9) / 10) return false;
      v = v * 10 + (*p_++ - '0');
    }
    id = negative ? -v : v;
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = std::move(s).str();
  return true;
}

}  // namespace

base::Result<Tokenizer> Tokenizer::load(const std::string& vocab_path) {
  std::string text;
  if (!read_file(vocab_path, text)) return fail(ErrorCode::kNotFound, "cannot open " + vocab_path);
  Tokenizer t;
  std::vector<std::pair<std::string, int>> members;
  {
    VocabReader r(text);
    std::string name;
    long long id = 0;
    int max_id = -1;
    while (r.next(name, id)) {
      if (id < 0) continue;
      members.emplace_back(name, static_cast<int>(id));
      max_id = std::max(max_id, static_cast<int>(id));
    }
    t.bytes_.resize(static_cast<std::size_t>(max_id + 1));
  }
  std::vector<const std::string*> texts(t.bytes_.size(), nullptr);
  for (const auto& [name, id] : members) {
    t.bytes_[static_cast<std::size_t>(id)] = text_to_bytes(name);
    texts[static_cast<std::size_t>(id)] = &name;
  }
  for (std::size_t id = 0; id < texts.size(); ++id)
    if (texts[id] != nullptr) t.ids_[*texts[id]] = static_cast<int>(id);

  const std::size_t slash = vocab_path.rfind('/');
  const std::string merges_path =
      slash == std::string::npos ? "merges.txt" : vocab_path.substr(0, slash) + "/merges.txt";
  std::ifstream merges(merges_path, std::ios::binary);
  std::string line;
  int rank = 0;
  while (merges && std::getline(merges, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || space == 0) continue;
    std::size_t right = space;
    while (right < line.size() && line[right] == ' ') ++right;
    if (right == line.size()) continue;
    t.merge_ranks_[line.substr(0, space) + " " + line.substr(right)] = rank++;
  }
  return t;
}

base::Result<std::vector<int>> Tokenizer::encode(std::string_view text) const {
  std::vector<std::string> symbols;
  symbols.reserve(text.size());
  for (unsigned char b : text) {
    std::string s;
    append_utf8(s, tables().byte_to_cp[b]);
    symbols.push_back(std::move(s));
  }
  std::string key;
  while (symbols.size() >= 2 && !merge_ranks_.empty()) {
    int best_rank = std::numeric_limits<int>::max();
    std::size_t best = 0;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      key.assign(symbols[i]).append(" ").append(symbols[i + 1]);
      const auto it = merge_ranks_.find(key);
      if (it != merge_ranks_.end() && it->second < best_rank) {
        best_rank = it->second;
        best = i;
      }
    }
    if (best_rank == std::numeric_limits<int>::max()) break;
    symbols[best] += symbols[best + 1];
    symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  std::vector<int> ids;
  ids.reserve(symbols.size());
  for (const std::string& s : symbols) {
    const auto it = ids_.find(s);
    if (it == ids_.end()) return fail(ErrorCode::kInvalidInput, "no token for symbol \"" + s + "\"");
    ids.push_back(it->second);
  }
  return ids;
}

const std::string& Tokenizer::decode(int id) const {
  static const std::string empty;
  if (id < 0 || static_cast<std::size_t>(id) >= bytes_.size()) return empty;
  return bytes_[static_cast<std::size_t>(id)];
}

}  // namespace glimmerbox::sonaduct
