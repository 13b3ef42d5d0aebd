#include "kestrove_cli/interop/importer.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/json_forms.hpp"
#include "common/key_index.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/engine/session.hpp"
#include "kestrove_cli/interop/json_lines.hpp"

namespace kestrove::interop {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kThinkingChars = 2000;
constexpr std::size_t kToolDetailChars = 80;
constexpr const char* kManifestError =
    "That's a Claude export manifest, not the data. Import the conversations-*.zip it points to "
    "instead.";
constexpr const char* kUnrecognized =
    "Unrecognized export (expected a Claude or ChatGPT conversations.json).";

using Path = std::vector<const Json*>;

// What a kept message costs beyond its text: the {role, content} object.
constexpr std::size_t KEPT_MESSAGE_COST = 256;

bool ends_with_ci(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && common::to_lower(s.substr(s.size() - suffix.size())) == suffix;
}

const Json* find_key(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The value at key as text when it is "not empty", else "".
std::string text_at(const Json& obj, std::string_view key) {
  const Json* v = find_key(obj, key);
  return v && !is_falsy(*v) ? text_form(*v) : std::string();
}

// ---- reading ------------------------------------------------------------------

void append_cp(std::string& out, char32_t cp) {
  // Unpaired surrogates cannot be written as UTF-8.
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
  common::append_utf8(out, cp);
}

std::string from_utf16(std::string_view b, bool big) {
  if (b.size() % 2) throw ExportError("The export is not valid UTF-16: it has an odd number of bytes.");
  std::string out;
  out.reserve(b.size());
  auto unit = [&](std::size_t i) -> char32_t {
    auto hi = static_cast<unsigned char>(b[i]), lo = static_cast<unsigned char>(b[i + 1]);
    return big ? (char32_t(hi) << 8 | lo) : (char32_t(lo) << 8 | hi);
  };
  for (std::size_t i = 0; i < b.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 2 < b.size()) {
      char32_t v = unit(i + 2);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        append_cp(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        i += 2;
        continue;
      }
    }
    append_cp(out, u);
  }
  return out;
}

std::string from_utf32(std::string_view b, bool big) {
  if (b.size() % 4)
    throw ExportError("The export is not valid UTF-32: its length is not a multiple of 4 bytes.");
  std::string out;
  out.reserve(b.size() / 2);
  for (std::size_t i = 0; i < b.size(); i += 4) {
    char32_t cp = 0;
    for (int k = 0; k < 4; ++k) {
      auto byte = static_cast<unsigned char>(b[i + (big ? k : 3 - k)]);
      cp = cp << 8 | byte;
    }
    if (cp > 0x10FFFF)
      throw ExportError("The export is not valid UTF-32: code point out of range at byte " +
                        std::to_string(i) + ".");
    append_cp(out, cp);
  }
  return out;
}

std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t before = pos;
    char32_t cp = common::decode_cp(s, pos);
    if (cp == 0xFFFD && pos == before + 1) return before;  // a real U+FFFD takes 3 bytes
  }
  return s.size();
}

void require_utf8(std::string_view s) {
  if (common::is_valid_utf8(s)) return;
  throw ExportError("The export is not valid UTF-8 (byte " + std::to_string(first_invalid_utf8(s)) +
                    ").");
}

// The library's message without its "[json.exception...]" tag, capitalised.
std::string json_error_text(const std::exception& e) {
  std::string m = e.what();
  if (m.rfind("[json.exception.", 0) == 0) {
    std::size_t cut = m.find("] ");
    if (cut != std::string::npos) m.erase(0, cut + 2);
  }
  if (!m.empty()) m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  return m;
}

// The export's text, in UTF-8.
std::string load_text(const fs::path& path, std::size_t max_member_bytes) {
  if (ends_with_ci(path.string(), ".zip")) {
    std::optional<std::string> bytes = read_zip_member(path, "conversations.json", max_member_bytes);
    if (!bytes) throw ExportError("No conversations.json in the archive.");
    std::string text = decode_json_bytes(*bytes);
    *bytes = std::string();  // the decoded copy replaces the bytes
    return text;
  }
  std::string text;
  if (!common::read_file(path, text)) throw std::runtime_error("cannot read " + path.string());
  if (std::string_view(text).starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  require_utf8(text);
  return text;
}

std::string mib(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// Reads a document one top-level element at a time: each element of a
// top-level array (or the whole document when it is not an array) is built
// as a value under the per-conversation budget and handed on, then dropped,
// so what the text parses into never has to fit in memory at once.
class ElementReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;
  /// The finished element, and whether it came from a top-level array.
  using Sink = std::function<void(Json&& element, bool in_array)>;

  ElementReader(const ImportLimits& limits, Sink sink) : limits_(limits), sink_(std::move(sink)) {}

  bool null() { return value(Json(nullptr), 0); }
  bool boolean(bool v) { return value(Json(v), 0); }
  bool number_integer(number_integer_t v) { return value(Json(v), 0); }
  bool number_unsigned(number_unsigned_t v) { return value(Json(v), 0); }
  bool number_float(number_float_t v, const string_t&) { return value(Json(v), 0); }
  bool string(string_t& v) {
    const std::size_t extra = v.size() >= 16 ? v.size() + 1 : 0;  // beyond the small-string buffer
    return value(Json(std::move(v)), STRING_COST + extra);
  }
  bool binary(binary_t&) { return value(Json(nullptr), 0); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return charge(0, KEY_COST + key_.size());
  }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) {
    if (!top_seen_ && stack_.empty()) {
      top_seen_ = true;
      in_array_ = true;
      return true;
    }
    return open(Json::array());
  }
  bool end_object() { return close(); }
  bool end_array() {
    if (stack_.empty()) return true;  // the top-level array itself
    return close();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    throw ExportError(json_error_text(e));
  }

 private:
  static constexpr std::size_t VALUE_COST = sizeof(Json);
  static constexpr std::size_t STRING_COST = 48;     // the string object and its allocation
  static constexpr std::size_t CONTAINER_COST = 64;  // the container object and its allocation
  static constexpr std::size_t KEY_COST = 48;

  bool charge(std::size_t values, std::size_t bytes) {
    values_ += values;
    bytes_ += bytes;
    if (values_ > limits_.conversation_values)
      throw ExportError("The export is too large to import: one conversation holds more than " +
                        std::to_string(limits_.conversation_values) + " values.");
    if (bytes_ > limits_.conversation_bytes)
      throw ExportError("The export is too large to import: one conversation would take more than " +
                        mib(limits_.conversation_bytes) + " of memory.");
    return true;
  }

  // Places v in the open container (or as the element) and returns where it went.
  Json* place(Json&& v) {
    top_seen_ = true;
    if (stack_.empty()) {
      element_ = std::move(v);
      return &element_;
    }
    Open& parent = stack_.back();
    if (parent.value->is_array()) {
      parent.value->push_back(std::move(v));
      return &parent.value->back();
    }
    // Found through the index: the library's own lookup would compare the
    // key with every earlier one, and a wide object would take time in the
    // square of its keys.
    auto& members = static_cast<Json::object_t::Container&>(parent.value->get_ref<Json::object_t&>());
    const std::size_t at = parent.keys.find_or_add(
        key_, members.size(), [&](std::size_t i) -> std::string_view { return members[i].first; });
    if (at == members.size()) members.emplace_back(std::move(key_), nullptr);
    Json& slot = members[at].second;
    slot = std::move(v);
    return &slot;
  }

  bool value(Json&& v, std::size_t extra) {
    charge(1, VALUE_COST + extra);
    const bool whole = stack_.empty();
    place(std::move(v));
    if (whole) finish();
    return true;
  }
  bool open(Json&& container) {
    charge(1, VALUE_COST + CONTAINER_COST);
    stack_.push_back({place(std::move(container)), {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (stack_.empty()) finish();
    return true;
  }
  void finish() {
    Json done = std::move(element_);
    element_ = Json();
    values_ = bytes_ = 0;
    sink_(std::move(done), in_array_);
  }

  const ImportLimits& limits_;
  Sink sink_;
  bool top_seen_ = false;
  bool in_array_ = false;
  Json element_;
  // An open array or object, and the keys of an object.
  struct Open {
    Json* value;
    common::KeyIndex keys;
  };
  std::vector<Open> stack_;
  string_t key_;
  std::size_t values_ = 0, bytes_ = 0;
};

// ---- time ----------------------------------------------------------------------

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

std::optional<double> parse_iso(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  double frac = 0;
  std::size_t p = 0;
  if (!digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day))
    return std::nullopt;
  p = 10;
  if (p < s.size()) {
    if (s[p] != 'T' && s[p] != 't' && s[p] != ' ') return std::nullopt;
    ++p;
    if (!digits(s, p, 2, hour)) return std::nullopt;
    p += 2;
    if (p < s.size() && s[p] == ':') {
      if (!digits(s, p + 1, 2, minute)) return std::nullopt;
      p += 3;
      if (p < s.size() && s[p] == ':') {
        if (!digits(s, p + 1, 2, second)) return std::nullopt;
        p += 3;
        if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
          std::size_t q = p + 1;
          double scale = 0.1;
          while (q < s.size() && s[q] >= '0' && s[q] <= '9') {
            frac += (s[q] - '0') * scale;
            scale /= 10;
            ++q;
          }
          if (q == p + 1) return std::nullopt;
          p = q;
        }
      }
    }
  }
  std::optional<int> offset;  // seconds east of UTC
  if (p < s.size()) {
    std::string_view zone = s.substr(p);
    if (zone == "Z" || zone == "z") {
      offset = 0;
    } else if (zone[0] == '+' || zone[0] == '-') {
      int oh = 0, om = 0;
      if (!digits(zone, 1, 2, oh)) return std::nullopt;
      std::size_t q = 3;
      if (q < zone.size() && zone[q] == ':') ++q;
      if (q < zone.size()) {
        if (!digits(zone, q, 2, om)) return std::nullopt;
        q += 2;
      }
      if (q != zone.size()) return std::nullopt;
      offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    } else {
      return std::nullopt;
    }
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  std::time_t t;
  if (offset) {
    t = timegm(&tm) - *offset;
  } else {
    tm.tm_isdst = -1;
    t = std::mktime(&tm);
  }
  return static_cast<double>(t) + frac;
}

// ChatGPT's update time: a number as it is; a text holding a number or an
// ISO time is read too rather than stopping the import.
std::optional<double> number_time(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    double d = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return d;
  }
  return iso_ts(v);
}

// ---- Claude chat ----------------------------------------------------------------

std::vector<Path> claude_paths(const Json& chat) {
  std::vector<const Json*> kept;
  for (const Json& m : chat)
    if (m.is_object() && !text_at(m, "uuid").empty()) kept.push_back(&m);
  if (kept.empty()) {
    if (chat.empty()) return {};
    Path all;
    for (const Json& m : chat) all.push_back(&m);
    return {all};
  }
  std::unordered_map<std::string, const Json*> index;
  std::unordered_set<std::string> parents;
  for (const Json* m : kept) {
    index[text_at(*m, "uuid")] = m;
    std::string p = text_at(*m, "parent_message_uuid");
    if (!p.empty()) parents.insert(std::move(p));
  }
  std::vector<const Json*> leaves;
  for (const Json* m : kept)
    if (!parents.count(text_at(*m, "uuid"))) leaves.push_back(m);
  if (leaves.empty()) leaves.push_back(kept.back());
  auto created = [](const Json* m) {
    const Json* c = find_key(*m, "created_at");
    return c ? iso_ts(*c).value_or(0.0) : 0.0;
  };
  std::stable_sort(leaves.begin(), leaves.end(),
                   [&](const Json* a, const Json* b) { return created(a) > created(b); });

  std::vector<Path> paths;
  std::vector<std::vector<std::string>> seen_paths;
  for (const Json* leaf : leaves) {
    Path path;
    std::vector<std::string> ids;
    std::unordered_set<std::string> met;
    for (const Json* at = leaf; at;) {
      std::string id = text_at(*at, "uuid");
      if (!met.insert(id).second) break;
      path.push_back(at);
      ids.push_back(std::move(id));
      auto next = index.find(text_at(*at, "parent_message_uuid"));
      at = next == index.end() ? nullptr : next->second;
    }
    std::reverse(path.begin(), path.end());
    std::reverse(ids.begin(), ids.end());
    if (std::find(seen_paths.begin(), seen_paths.end(), ids) != seen_paths.end()) continue;
    seen_paths.push_back(std::move(ids));
    paths.push_back(std::move(path));
  }
  return paths;
}

std::string claude_msg_text(const Json& m) {
  std::vector<std::string> pieces;
  std::vector<std::string> notes;
  if (const Json* content = find_key(m, "content"); content && content->is_array()) {
    for (const Json& b : *content) {
      if (!b.is_object()) continue;
      const std::string type = string_at(b, "type");
      if (type == "text") {
        std::string t = text_at(b, "text");
        if (!t.empty()) pieces.push_back(std::move(t));
      } else if (type == "thinking") {
        std::string t = text_at(b, "thinking");
        if (t.empty()) t = text_at(b, "text");
        if (!t.empty()) pieces.push_back("> _thinking:_ " + common::cp_prefix(t, kThinkingChars));
      } else if (type == "tool_use") {
        std::string name = text_at(b, "name");
        if (name.empty()) name = "tool";
        const Json* input = find_key(b, "input");
        static const Json empty = Json::object();
        const Json& in = input ? *input : empty;
        if (name == "artifacts" && in.is_object() && !text_at(in, "content").empty()) {
          std::string title = text_at(in, "title");
          if (title.empty()) title = "Artifact";
          const std::string lang =
              text_at(in, "type").find("html") != std::string::npos ? "html" : "markdown";
          pieces.push_back("**\U0001F3A8 Artifact \u2014 " + title + "**\n\n```" + lang + "\n" +
                           text_at(in, "content") + "\n```");
        } else {
          std::string note = "\U0001F527 " + name;
          for (const char* key : {"query", "command", "path"}) {
            std::string detail = text_at(in, key);
            if (detail.empty()) continue;
            note += ": " + common::cp_prefix(detail, kToolDetailChars);
            break;
          }
          notes.push_back(std::move(note));
        }
      }
    }
  }
  if (pieces.empty()) {
    std::string t = text_at(m, "text");
    if (!t.empty()) pieces.push_back(std::move(t));
  }
  if (const Json* att = find_key(m, "attachments"); att && att->is_array()) {
    for (const Json& a : *att) {
      if (!a.is_object()) continue;
      std::string name = text_at(a, "file_name");
      std::string extracted = text_at(a, "extracted_content");
      if (!extracted.empty()) {
        pieces.push_back("\n**\U0001F4CE " + (name.empty() ? std::string("attachment") : name) +
                         "**\n\n" + extracted);
      } else if (!name.empty()) {
        pieces.push_back("_[attachment: " + name + "]_");
      }
    }
  }
  if (const Json* files = find_key(m, "files"); files && files->is_array()) {
    for (const Json& f : *files) {
      std::string name = text_at(f, "file_name");
      if (!name.empty()) pieces.push_back("_[file: " + name + " \u2014 not included in export]_");
    }
  }
  std::string text;
  for (const auto& p : pieces) {
    if (p.empty()) continue;
    if (!text.empty()) text += '\n';
    text += p;
  }
  if (!notes.empty()) {
    if (!text.empty()) text += "\n\n";
    for (std::size_t i = 0; i < notes.size(); ++i) text += (i ? "\n" : "") + notes[i];
  }
  return text;
}

std::string branch_title(const std::string& base, std::size_t i) {
  return i == 0 ? base : base + " (branch " + std::to_string(i + 1) + ")";
}

// One conversation's branches, appended to out.
void parse_claude_one(const Json& conv, bool all_branches, std::vector<ImportedConversation>& out) {
  {
    const Json* chat = find_key(conv, "chat_messages");
    if (!chat || !chat->is_array()) return;
    std::string base = text_at(conv, "name");
    if (base.empty()) base = "Imported Claude conversation";
    const Json* u = find_key(conv, "updated_at");
    std::optional<double> updated = u ? iso_ts(*u) : std::nullopt;
    std::vector<Path> paths = claude_paths(*chat);
    if (!all_branches && paths.size() > 1) paths.resize(1);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      ImportedConversation ic;
      for (const Json* m : paths[i]) {
        if (!m->is_object()) continue;
        std::string text = claude_msg_text(*m);
        if (text.empty()) continue;
        const std::string sender = common::to_lower(string_at(*m, "sender"));
        const bool user = sender == "human" || sender == "user";
        ic.messages.push_back(Json{{"role", user ? "user" : "assistant"}, {"content", text}});
      }
      if (ic.messages.empty()) continue;
      ic.title = branch_title(base, i);
      ic.updated = updated;
      out.push_back(std::move(ic));
    }
  }
}

// ---- ChatGPT --------------------------------------------------------------------

std::vector<std::vector<std::string>> chatgpt_paths(const Json& mapping, const std::string& current) {
  std::vector<std::vector<std::string>> paths;
  for (auto it = mapping.begin(); it != mapping.end(); ++it) {
    const Json* children = find_key(it.value(), "children");
    if (children && !is_falsy(*children)) continue;
    std::vector<std::string> path;
    std::unordered_set<std::string> met;
    std::string id = it.key();
    while (!id.empty() && mapping.contains(id) && met.insert(id).second) {
      path.push_back(id);
      id = text_at(mapping[id], "parent");
    }
    if (path.empty()) continue;
    std::reverse(path.begin(), path.end());
    if (std::find(paths.begin(), paths.end(), path) != paths.end()) continue;
    paths.push_back(std::move(path));
  }
  if (!current.empty()) {
    auto at = std::find_if(paths.begin(), paths.end(),
                           [&](const auto& p) { return p.back() == current; });
    if (at != paths.end()) std::rotate(paths.begin(), at, at + 1);
  }
  return paths;
}

std::string chatgpt_text(const Json& content) {
  if (!content.is_object()) return "";
  std::string type = string_at(content, "content_type");
  if (type.empty()) type = "text";
  std::vector<std::string> pieces;
  const Json* parts = find_key(content, "parts");
  if (type == "text" || type == "code" || type == "execution_output") {
    if (parts && parts->is_array())
      for (const Json& p : *parts)
        if (p.is_string()) pieces.push_back(p.get<std::string>());
  } else if (type == "multimodal_text") {
    if (parts && parts->is_array()) {
      for (const Json& p : *parts) {
        if (p.is_string()) {
          pieces.push_back(p.get<std::string>());
        } else if (p.is_object() && (!text_at(p, "asset_pointer").empty() ||
                                     string_at(p, "content_type").find("image") != std::string::npos)) {
          pieces.push_back("_[image]_");
        }
      }
    }
  } else {
    pieces.push_back(text_at(content, "text"));
  }
  std::string text;
  for (const auto& p : pieces) {
    if (p.empty()) continue;
    if (!text.empty()) text += '\n';
    text += p;
  }
  return text;
}

void parse_chatgpt_one(const Json& conv, bool all_branches, std::vector<ImportedConversation>& out) {
  {
    const Json* mapping = find_key(conv, "mapping");
    if (!mapping || !mapping->is_object() || mapping->empty()) return;
    std::string base = text_at(conv, "title");
    if (base.empty()) base = "Imported ChatGPT conversation";
    const Json* u = find_key(conv, "update_time");
    std::optional<double> updated = u ? number_time(*u) : std::nullopt;
    auto paths = chatgpt_paths(*mapping, text_at(conv, "current_node"));
    if (!all_branches && paths.size() > 1) paths.resize(1);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      ImportedConversation ic;
      for (const std::string& id : paths[i]) {
        const Json* msg = find_key((*mapping)[id], "message");
        if (!msg || !msg->is_object()) continue;
        const Json* author = find_key(*msg, "author");
        std::string role = author ? common::to_lower(text_at(*author, "role")) : "";
        if (role.empty()) role = "assistant";
        if (role == "system") continue;
        const Json* meta = find_key(*msg, "metadata");
        if (meta) {
          const Json* hidden = find_key(*meta, "is_visually_hidden_from_conversation");
          if (hidden && !is_falsy(*hidden)) continue;
        }
        const Json* content = find_key(*msg, "content");
        std::string text = content ? chatgpt_text(*content) : "";
        if (text.empty()) continue;
        const bool assistant = role == "assistant" || role == "tool";
        ic.messages.push_back(
            Json{{"role", assistant ? "assistant" : "user"}, {"content", std::move(text)}});
      }
      if (ic.messages.empty()) continue;
      ic.title = branch_title(base, i);
      ic.updated = updated;
      out.push_back(std::move(ic));
    }
  }
}

// Sets the title (and the conversation's time) on the record just saved.
// Whatever fails here leaves the record as the store saved it.
void patch_record(const fs::path& file, const ImportedConversation& conv) {
  try {
    std::string text;
    if (!common::read_file(file, text)) return;
    Json record;
    if (!common::try_parse(text, record) || !record.is_object()) return;
    text = std::string();
    record["title"] = conv.title;
    if (conv.updated && *conv.updated != 0) record["updated"] = *conv.updated;
    struct stat st {};
    std::optional<mode_t> mode;
    if (::stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
    common::atomic_write(file, common::dump_compact(record), mode);
  } catch (...) {
  }
}

}  // namespace

std::string decode_json_bytes(std::string_view b) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.starts_with("\xEF\xBB\xBF")) {
    require_utf8(b.substr(3));
    return std::string(b.substr(3));
  }
  if (b.starts_with(std::string_view("\xFF\xFE\x00\x00", 4))) return from_utf32(b.substr(4), false);
  if (b.starts_with(std::string_view("\x00\x00\xFE\xFF", 4))) return from_utf32(b.substr(4), true);
  if (b.starts_with("\xFF\xFE")) return from_utf16(b.substr(2), false);
  if (b.starts_with("\xFE\xFF")) return from_utf16(b.substr(2), true);
  if (b.size() >= 4) {
    if (at(0) == 0) return at(1) ? from_utf16(b, true) : from_utf32(b, true);
    if (at(1) == 0) return (at(2) || at(3)) ? from_utf16(b, false) : from_utf32(b, false);
  } else if (b.size() == 2) {
    if (at(0) == 0) return from_utf16(b, true);
    if (at(1) == 0) return from_utf16(b, false);
  }
  require_utf8(b);
  return std::string(b);
}

std::optional<double> iso_ts(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string() && !value.get_ref<const std::string&>().empty())
    return parse_iso(value.get_ref<const std::string&>());
  return std::nullopt;
}

ParsedExport parse_export(const fs::path& path, bool all_branches, std::size_t max_member_bytes,
                          const ImportLimits& limits) {
  std::string text = load_text(path, max_member_bytes);
  if (!within_json_depth(text)) throw ExportError("The export nests its data too deeply to read.");
  ParsedExport out;
  std::size_t n = 0;
  std::size_t kept = 0;
  // A document that does not read as JSON is reported as such, even when
  // its first part already showed something else wrong: that waits.
  std::exception_ptr deferred;
  ElementReader reader(limits, [&](Json&& conv, bool in_array) {
    ++n;
    if (deferred) return;
    try {
      if (n == 1) {
        if (!in_array && conv.is_object() && conv.contains("data_files") && conv.contains("version"))
          throw ExportError(kManifestError);
        if (!conv.is_object()) throw ExportError(kUnrecognized);
        if (conv.contains("mapping")) out.kind = "chatgpt";
        else if (conv.contains("chat_messages")) out.kind = "claude";
        else throw ExportError(kUnrecognized);
      }
      if (!conv.is_object()) throw std::runtime_error("conversation " + std::to_string(n) + " is not an object");
      const std::size_t before = out.conversations.size();
      if (out.kind == "chatgpt") parse_chatgpt_one(conv, all_branches, out.conversations);
      else parse_claude_one(conv, all_branches, out.conversations);
      for (std::size_t i = before; i < out.conversations.size(); ++i) {
        const ImportedConversation& c = out.conversations[i];
        kept += sizeof(ImportedConversation) + c.title.size();
        for (const Json& m : c.messages) kept += KEPT_MESSAGE_COST + m["content"].get_ref<const std::string&>().size();
      }
    } catch (...) {
      deferred = std::current_exception();
      return;
    }
    if (kept > limits.kept_bytes)
      throw ExportError("The export is too large to import: its conversations would take more than " +
                        mib(limits.kept_bytes) + " of memory.");
  });
  try {
    Json::sax_parse(text, &reader);
  } catch (const ExportError&) {
    throw;
  } catch (const Json::exception& e) {
    throw ExportError(json_error_text(e));
  }
  if (deferred) std::rethrow_exception(deferred);
  if (n == 0) throw ExportError(kUnrecognized);
  return out;
}

int run_import(const std::string& path_text, bool all_branches, common::StyledWriter& out) {
  const fs::path path = common::expand_user(path_text);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    out.line({{"No such file:", "red", ""}, {" " + path_text, "", ""}});
    return 1;
  }
  ParsedExport parsed;
  try {
    parsed = parse_export(path, all_branches);
  } catch (const ExportError& e) {
    out.line({{e.what(), "red", ""}});
    return 1;
  } catch (const std::bad_alloc&) {
    out.line({{"Could not read the export:", "red", ""}, {" not enough memory", "", ""}});
    return 1;
  } catch (const std::exception& e) {
    out.line({{"Could not read the export:", "red", ""}, {" " + std::string(e.what()), "", ""}});
    return 1;
  }
  if (parsed.conversations.empty()) {
    out.line({{"No conversations found in that export.", "yellow", ""}});
    return 0;
  }
  const std::string cwd = fs::current_path().string();
  const std::string provider = "import:" + parsed.kind;
  for (const ImportedConversation& conv : parsed.conversations) {
    engine::session::Session s = engine::session::new_session();
    s.save(conv.messages, "", provider, cwd);
    patch_record(s.path(), conv);
  }
  const std::string kind = parsed.kind == "chatgpt" ? "ChatGPT" : "Claude";
  out.line({{"\u2713 Imported " + std::to_string(parsed.conversations.size()) + " " + kind +
                 " conversation(s)",
             "green", ""},
            {" into local sessions.", "", ""}});
  out.line({{"Run ", "dim", ""},
            {"kestrove --resume", "bold", ""},
            {" (or ", "dim", ""},
            {"/resume", "bold", ""},
            {") to pick one and continue.", "dim", ""}});
  return 0;
}

}  // namespace kestrove::interop
