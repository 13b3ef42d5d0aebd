#include "kestrove_cli/interop/claude_code.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/json_forms.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/engine/context.hpp"
#include "kestrove_cli/interop/json_lines.hpp"

namespace kestrove::interop {
namespace fs = std::filesystem;

namespace {

constexpr const char* kImportedTitle = "(imported Claude Code session)";
constexpr const char* kFallbackTitlePrefix = "Claude Code session ";

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_plain_name(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\\') == std::string::npos && id.find('\0') == std::string::npos;
}

// Folders of the store, in the order the file system lists them.
std::vector<fs::path> project_folders(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (it->is_directory(ec2)) out.push_back(it->path());
  }
  return out;
}

// The .jsonl files directly inside a folder, in listing order.
std::vector<fs::path> session_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".jsonl") continue;
    std::error_code ec2;
    if (it->is_regular_file(ec2)) out.push_back(p);
  }
  return out;
}

double mtime_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0.0;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// How much of a session file the readers of its first lines look through:
// a file of any size in the store (a sparse one of terabytes, a line that
// never ends) costs a listing no more than that.
constexpr std::uint64_t HEAD_READ_BYTES = 8u << 20;

std::optional<Json> read_first_json_line(const fs::path& path) {
  LineReader reader(path, HEAD_READ_BYTES);
  std::string line;
  while (reader.next(line)) {
    if (auto j = parse_object_line(line)) return j;
  }
  return std::nullopt;
}

struct HeadMeta {
  std::string cwd, session_id, git_branch;
  // The text of the last "summary" line of the head: the other program
  // writes these at the top of a file, before its first dated line.
  std::string summary;
  // Whether the file holds a turn of the main conversation, and one of a
  // side conversation: a file of a sub-agent's side lines alone resumes to
  // nothing and is not a session.
  bool main_turn = false, side_turn = false;
  bool empty() const { return cwd.empty() && session_id.empty() && git_branch.empty(); }
};

// A key's value when it is "not empty", as text.
std::string value_text(const Json& line, std::string_view key) {
  auto it = line.find(key);
  if (it == line.end() || is_falsy(*it)) return "";
  return text_form(*it);
}

bool is_convo_turn(const Json& line);

HeadMeta head_meta(const fs::path& path) {
  HeadMeta m;
  LineReader reader(path, HEAD_READ_BYTES);
  std::string line;
  bool head_done = false;
  for (std::size_t index = 0; reader.next(line); ++index) {
    if (!head_done && index >= HEAD_LINE_LIMIT && !m.cwd.empty()) head_done = true;
    if (head_done && m.main_turn) break;
    auto j = parse_object_line(line);
    if (!j) continue;
    if (!m.main_turn && is_convo_turn(*j)) m.main_turn = true;
    if (!m.side_turn && true_at(*j, "isSidechain")) m.side_turn = true;
    if (head_done) continue;
    if (string_at(*j, "type") == "summary") {
      if (std::string t = value_text(*j, "summary"); !common::is_blank(t)) m.summary = t;
    }
    if (m.cwd.empty()) m.cwd = value_text(*j, "cwd");
    if (m.session_id.empty()) m.session_id = value_text(*j, "sessionId");
    if (m.git_branch.empty()) m.git_branch = value_text(*j, "gitBranch");
    if (!m.cwd.empty() && !m.session_id.empty()) head_done = true;
    if (head_done && m.main_turn) break;
  }
  return m;
}

bool read_range(int fd, off_t offset, std::size_t n, std::string& out) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  count_bytes_read(got);
  return true;
}

std::string tail_title(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  std::string window;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size > TITLE_WINDOW_BYTES) {
      ok = read_range(fd, static_cast<off_t>(size - TITLE_WINDOW_BYTES), TITLE_WINDOW_BYTES, window);
      // The first line of the window may be a cut one; it is never used.
      std::size_t nl = window.find('\n');
      window.erase(0, nl == std::string::npos ? window.size() : nl + 1);
    } else {
      ok = read_range(fd, 0, size, window);
    }
  }
  ::close(fd);
  if (!ok) return "";
  std::string title;
  std::string_view rest(window);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.find("\"ai-title\"") == std::string_view::npos) continue;
    auto j = parse_object_line(line);
    if (!j || string_at(*j, "type") != "ai-title") continue;
    auto t = j->find("aiTitle");
    if (t != j->end() && !is_falsy(*t)) title = text_form(*t);
  }
  return title;
}

// `needle` occurs in line when every space of line is left out.
bool contains_without_spaces(std::string_view line, std::string_view needle) {
  if (needle.empty()) return true;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != needle[0]) continue;
    std::size_t k = 1, j = i + 1;
    while (k < needle.size() && j < line.size()) {
      if (line[j] == ' ') {
        ++j;
        continue;
      }
      if (line[j] != needle[k]) break;
      ++k;
      ++j;
    }
    if (k == needle.size()) return true;
  }
  return false;
}

// Runs of white space made one blank, ends trimmed.
std::string squash_blanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool blank = false;
  for (char c : s) {
    if (common::is_space(c)) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

const Json* message_of(const Json& line) {
  auto it = line.find("message");
  if (it == line.end() || !it->is_object()) return nullptr;
  return &*it;
}

const Json& content_of(const Json& message) {
  static const Json null_value;
  auto it = message.find("content");
  return it == message.end() ? null_value : *it;
}

// A text unchanged; else the non-empty texts of "text" blocks joined by line
// feeds; else "".
std::string blocks_to_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  std::string out;
  bool first = true;
  for (const Json& b : content) {
    if (!b.is_object() || string_at(b, "type") != "text") continue;
    auto t = b.find("text");
    if (t == b.end() || is_falsy(*t)) continue;
    if (!first) out += '\n';
    out += text_form(*t);
    first = false;
  }
  return out;
}

// The text without the markup the other program wraps around what is not the
// user's own words: slash commands and their output, and what an editor
// attached (a selection, an opened file). A command's arguments are the
// user's words: their tags go, their text stays.
std::string without_markup(std::string text) {
  static constexpr std::string_view TAGS[] = {
      "command-name",         "command-message",       "command-contents",
      "local-command-stdout", "local-command-stderr",  "local-command-caveat",
      "ide_selection",        "ide_opened_file",       "ide_diagnostics",
  };
  for (std::string_view tag : TAGS) {
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
      const std::size_t end = text.find(close, at + open.size());
      text.erase(at, end == std::string::npos ? std::string::npos : end + close.size() - at);
    }
  }
  for (std::string_view tag : {"<command-args>", "</command-args>"})
    for (std::size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at))
      text.replace(at, tag.size(), " ");
  return text;
}

std::string first_user_text(const fs::path& path) {
  LineReader reader(path, HEAD_READ_BYTES);
  std::string line;
  while (reader.next(line)) {
    if (!contains_without_spaces(line, "\"type\":\"user\"")) continue;
    auto j = parse_object_line(line);
    // A sub-agent's prompt (a side line) is not what the session is about.
    if (!j || string_at(*j, "type") != "user" || true_at(*j, "isMeta") || true_at(*j, "isSidechain")) continue;
    const Json* msg = message_of(*j);
    if (!msg) continue;
    std::string text = without_markup(blocks_to_text(content_of(*msg)));
    if (common::is_blank(text)) continue;
    return common::cp_prefix(squash_blanks(text), FIRST_USER_TEXT_CHARS);
  }
  return "";
}

std::string tool_result_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_null()) return "";
  if (!content.is_array()) return text_form(content);
  std::vector<std::string> parts;
  for (const Json& item : content) {
    if (item.is_string()) {
      parts.push_back(item.get<std::string>());
    } else if (item.is_object()) {
      std::string type = string_at(item, "type");
      if (type == "text") {
        auto t = item.find("text");
        parts.push_back(t == item.end() ? std::string() : text_form(*t));
      } else if (type == "tool_result") {
        parts.push_back(tool_result_text(content_of(item)));
      }
    }
  }
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

// The parts of a user turn's block list: text and image_url parts, in order.
std::vector<Json> user_parts(const Json& blocks, bool& any_image) {
  std::vector<Json> parts;
  any_image = false;
  for (const Json& b : blocks) {
    if (!b.is_object()) continue;
    std::string type = string_at(b, "type");
    if (type == "text") {
      auto t = b.find("text");
      if (t == b.end() || is_falsy(*t)) continue;
      parts.push_back(Json{{"type", "text"}, {"text", text_form(*t)}});
    } else if (type == "image") {
      auto s = b.find("source");
      if (s == b.end() || !s->is_object()) continue;
      std::string kind = string_at(*s, "type");
      std::string url;
      if (kind == "base64") {
        auto d = s->find("data");
        if (d == s->end() || is_falsy(*d)) continue;
        std::string media = string_at(*s, "media_type");
        if (media.empty()) media = "image/png";
        url = "data:" + media + ";base64," + text_form(*d);
      } else if (kind == "url") {
        auto u = s->find("url");
        if (u == s->end() || is_falsy(*u)) continue;
        url = text_form(*u);
      } else {
        continue;
      }
      parts.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", url}}}});
      any_image = true;
    }
  }
  return parts;
}

bool is_convo_turn(const Json& line) {
  std::string type = string_at(line, "type");
  if (type != "user" && type != "assistant") return false;
  const Json* msg = message_of(line);
  if (!msg || msg->empty()) return false;
  if (true_at(line, "isSidechain") || true_at(line, "isMeta")) return false;
  return !string_at(line, "uuid").empty();
}

std::string uuid_of(const Json& line) { return string_at(line, "uuid"); }

std::string timestamp_of(const Json& line) {
  auto it = line.find("timestamp");
  if (it == line.end() || it->is_null()) return "";
  return text_form(*it);
}

// The lines of the active branch, root first, conversation turns only. The
// branch ends at the newest leaf of the main conversation: a sub-agent's
// side lines can be the newest lines of a file (a session stopped while a
// sub-agent ran), and a walk from them never reaches the main chain.
bool has_tool_result(const Json& content);
void note_call_ids(const Json& line, std::unordered_set<std::string>& ids);
bool answers_only(const Json& line, const std::unordered_set<std::string>& ids);
std::string reply_id(const Json& line);

std::vector<const Json*> active_path(const std::vector<Json>& lines) {
  std::vector<const Json*> index;
  std::unordered_map<std::string, std::size_t> slot;
  for (const Json& line : lines) {
    std::string id = uuid_of(line);
    if (id.empty()) continue;
    auto [pos, fresh] = slot.try_emplace(id, index.size());
    if (fresh) index.push_back(&line);
    else index[pos->second] = &line;  // a later copy takes the earlier place
  }
  if (index.empty()) return {};
  // Parents as the main conversation sees them: a side line that names a
  // main line as its parent does not make that line an inner one.
  std::unordered_set<std::string> parents;
  for (const Json* line : index) {
    if (true_at(*line, "isSidechain")) continue;
    auto it = line->find("parentUuid");
    if (it != line->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      parents.insert(it->get<std::string>());
  }

  auto pick_tip = [&](bool leaves_only) -> const Json* {
    const Json* best = nullptr;
    std::string best_ts;
    for (const Json* line : index) {
      if (true_at(*line, "isSidechain")) continue;
      if (leaves_only && parents.count(uuid_of(*line))) continue;
      std::string ts = timestamp_of(*line);
      if (!best || ts > best_ts) {
        best = line;
        best_ts = std::move(ts);
      }
    }
    return best;
  };
  const Json* tip = pick_tip(true);
  if (!tip) tip = pick_tip(false);

  std::vector<const Json*> walk;
  std::unordered_set<std::string> passed;
  for (const Json* at = tip; at;) {
    std::string id = uuid_of(*at);
    if (!passed.insert(id).second) break;
    walk.push_back(at);
    auto p = at->find("parentUuid");
    if (p == at->end() || !p->is_string() || p->get_ref<const std::string&>().empty()) break;
    auto found = slot.find(p->get<std::string>());
    if (found == slot.end()) break;
    at = index[found->second];
  }
  std::reverse(walk.begin(), walk.end());

  // Parallel calls: the other program writes one line per block of a reply,
  // all with the reply's message id. It may chain the second call through a
  // progress line, hang a call's result off the call line itself (its
  // parent, or sourceToolAssistantUUID, names the call), and go on from the
  // first call's result, which leaves the reply's other lines and their
  // results off the path the walk took. Each line of a reply on the path
  // brings the reply's lines off the path that follow it in the file (the
  // first one met also those before it), each line followed by the result
  // lines that answer the reply's calls.
  std::unordered_map<std::string, std::vector<const Json*>> results_of;
  struct Reply {
    std::vector<const Json*> lines;  // in file order
    std::unordered_set<std::string> calls;
    bool met = false;
  };
  std::unordered_map<std::string, Reply> replies;
  std::unordered_map<const Json*, std::size_t> place_in_reply;
  for (const Json* line : index) {
    if (!is_convo_turn(*line)) continue;
    if (string_at(*line, "type") == "assistant") {
      if (std::string id = reply_id(*line); !id.empty()) {
        Reply& reply = replies[id];
        place_in_reply[line] = reply.lines.size();
        reply.lines.push_back(line);
        note_call_ids(*line, reply.calls);
      }
      continue;
    }
    const Json* msg = message_of(*line);
    if (!msg || !has_tool_result(content_of(*msg))) continue;
    const std::string parent = string_at(*line, "parentUuid");
    const std::string source = string_at(*line, "sourceToolAssistantUUID");
    if (!parent.empty()) results_of[parent].push_back(line);
    if (!source.empty() && source != parent) results_of[source].push_back(line);
  }
  const std::unordered_set<const Json*> on_path(walk.begin(), walk.end());
  std::vector<const Json*> turns;
  std::unordered_set<const Json*> taken;
  auto take = [&](const Json* call, const std::unordered_set<std::string>& calls) {
    if (!taken.insert(call).second) return;
    turns.push_back(call);
    auto found = results_of.find(uuid_of(*call));
    if (found == results_of.end()) return;
    for (const Json* result : found->second)
      if (!on_path.count(result) && answers_only(*result, calls) && taken.insert(result).second)
        turns.push_back(result);
  };
  for (const Json* line : walk) {
    if (!is_convo_turn(*line) || taken.count(line)) continue;
    if (string_at(*line, "type") != "assistant") {
      taken.insert(line);
      turns.push_back(line);
      continue;
    }
    auto reply = replies.find(reply_id(*line));
    if (reply == replies.end()) {
      std::unordered_set<std::string> calls;
      note_call_ids(*line, calls);
      take(line, calls);
      continue;
    }
    Reply& r = reply->second;
    const std::size_t at = place_in_reply[line];
    if (!r.met)
      for (std::size_t k = 0; k < at; ++k)
        if (!on_path.count(r.lines[k])) take(r.lines[k], r.calls);
    r.met = true;
    take(line, r.calls);
    for (std::size_t k = at + 1; k < r.lines.size() && !on_path.count(r.lines[k]); ++k) take(r.lines[k], r.calls);
  }
  return turns;
}

bool has_tool_result(const Json& content) {
  if (!content.is_array()) return false;
  return std::any_of(content.begin(), content.end(), [](const Json& b) {
    return b.is_object() && string_at(b, "type") == "tool_result";
  });
}

// One assistant message of a reply's blocks (a text, or a list of blocks):
// its texts joined, one call per tool_use block. A reply with neither text
// nor calls (thinking alone, say) gives nothing: the providers refuse an
// empty message before the last one.
void convert_reply(const Json& content, std::vector<Json>& out) {
  Json m = Json::object();
  m["role"] = "assistant";
  m["content"] = blocks_to_text(content);
  Json calls = Json::array();
  if (content.is_array()) {
    for (const Json& b : content) {
      if (!b.is_object() || string_at(b, "type") != "tool_use") continue;
      auto id = b.find("id");
      auto name = b.find("name");
      auto input = b.find("input");
      Json call = Json::object();
      call["id"] = id == b.end() ? std::string() : text_form(*id);
      call["type"] = "function";
      Json fn = Json::object();
      fn["name"] = (name == b.end() || is_falsy(*name)) ? std::string("tool") : text_form(*name);
      fn["arguments"] = (input == b.end() || is_falsy(*input)) ? std::string("{}")
                                                               : common::dump_spaced(*input);
      call["function"] = std::move(fn);
      calls.push_back(std::move(call));
    }
  }
  if (calls.empty() && m["content"].get_ref<const std::string&>().empty()) return;
  if (!calls.empty()) m["tool_calls"] = std::move(calls);
  out.push_back(std::move(m));
}

void convert_turn(const Json& line, std::vector<Json>& out) {
  const Json& msg = *message_of(line);
  std::string role = string_at(msg, "role");
  if (role.empty()) role = string_at(line, "type");
  const Json& content = content_of(msg);

  if (role == "user") {
    if (has_tool_result(content)) {
      for (const Json& b : content) {
        if (!b.is_object() || string_at(b, "type") != "tool_result") continue;
        auto id = b.find("tool_use_id");
        Json m = Json::object();
        m["role"] = "tool";
        m["tool_call_id"] = id == b.end() ? std::string() : text_form(*id);
        m["content"] = tool_result_text(content_of(b));
        out.push_back(std::move(m));
      }
    } else if (content.is_string()) {
      if (!content.get_ref<const std::string&>().empty())
        out.push_back(Json{{"role", "user"}, {"content", content}});
    } else if (content.is_array()) {
      bool any_image = false;
      std::vector<Json> parts = user_parts(content, any_image);
      if (parts.empty()) return;
      Json m = Json::object();
      m["role"] = "user";
      if (any_image) {
        m["content"] = Json(std::move(parts));
      } else {
        std::string text;
        for (std::size_t i = 0; i < parts.size(); ++i) {
          if (i) text += '\n';
          text += parts[i]["text"].get<std::string>();
        }
        m["content"] = std::move(text);
      }
      out.push_back(std::move(m));
    }
    return;
  }
  if (role != "assistant") return;
  convert_reply(content, out);
}

// The id the other program gives one reply: every line it writes for the
// blocks of one reply carries the same message id.
std::string reply_id(const Json& line) {
  if (string_at(line, "type") != "assistant") return "";
  const Json* msg = message_of(line);
  return msg ? string_at(*msg, "id") : std::string();
}

// The tool_use ids of an assistant line.
void note_call_ids(const Json& line, std::unordered_set<std::string>& ids) {
  const Json& content = content_of(*message_of(line));
  if (!content.is_array()) return;
  for (const Json& b : content)
    if (b.is_object() && string_at(b, "type") == "tool_use") ids.insert(string_at(b, "id"));
}

// A user line that holds only answers to calls among ids (and what a line
// of results may carry beside them, which is dropped with them).
bool answers_only(const Json& line, const std::unordered_set<std::string>& ids) {
  if (string_at(line, "type") != "user") return false;
  const Json& content = content_of(*message_of(line));
  if (!has_tool_result(content)) return false;
  for (const Json& b : content) {
    if (!b.is_object() || string_at(b, "type") != "tool_result") continue;
    auto id = b.find("tool_use_id");
    if (id == b.end() || !ids.count(text_form(*id))) return false;
  }
  return true;
}

}  // namespace

bool is_mirror_file(const fs::path& path) {
  auto first = read_first_json_line(path);
  return first && true_at(*first, "kestroveMirror");
}

std::optional<ClaudeSession> session_meta(const fs::path& path) {
  if (is_mirror_file(path)) return std::nullopt;
  HeadMeta head = head_meta(path);
  if (head.empty() || (head.side_turn && !head.main_turn)) return std::nullopt;
  ClaudeSession s;
  s.path = path;
  s.session_id = head.session_id.empty() ? path.stem().string() : head.session_id;
  s.cwd = head.cwd;
  s.git_branch = head.git_branch;
  s.updated = mtime_of(path);
  s.title = tail_title(path);
  if (s.title.empty()) s.title = common::cp_prefix(squash_blanks(head.summary), FIRST_USER_TEXT_CHARS);
  if (s.title.empty()) s.title = first_user_text(path);
  if (s.title.empty()) s.title = kFallbackTitlePrefix + common::cp_prefix(s.session_id, 8);
  return s;
}

std::vector<ClaudeSession> discover_sessions(const std::string& folder, bool all_dirs,
                                             std::size_t limit) {
  const fs::path root = projects_root();
  if (!is_dir(root)) return {};
  const std::string target = common::resolve_path(folder.empty() ? "." : folder).string();

  std::vector<fs::path> folders;
  if (!all_dirs) {
    // The other program's own folder name for this folder, and the name an
    // older rule gives (only "/" and "." replaced), when it differs.
    for (const std::string& name : {peer_project_dir(target), engine::encode_project_dir(target)}) {
      fs::path dir = root / name;
      if (is_dir(dir) && std::find(folders.begin(), folders.end(), dir) == folders.end())
        folders.push_back(dir);
    }
  }
  if (folders.empty()) folders = project_folders(root);

  std::vector<ClaudeSession> out;
  for (const fs::path& dir : folders) {
    for (const fs::path& file : session_files(dir)) {
      auto meta = session_meta(file);
      if (!meta) continue;
      if (!all_dirs && !meta->cwd.empty() && meta->cwd != target) continue;
      out.push_back(std::move(*meta));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const ClaudeSession& a, const ClaudeSession& b) {
    return a.updated > b.updated;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::optional<fs::path> find_session(const std::string& session_id) {
  const fs::path root = projects_root();
  if (!is_dir(root) || !is_plain_name(session_id)) return std::nullopt;
  const std::vector<fs::path> folders = project_folders(root);
  for (const fs::path& dir : folders) {
    fs::path file = dir / (session_id + ".jsonl");
    std::error_code ec;
    if (fs::is_regular_file(file, ec) && !is_mirror_file(file)) return file;
  }
  for (const fs::path& dir : folders) {
    for (const fs::path& file : session_files(dir)) {
      auto first = read_first_json_line(file);
      if (!first || true_at(*first, "kestroveMirror")) continue;
      auto sid = first->find("sessionId");
      if (sid != first->end() && text_form(*sid) == session_id) return file;
    }
  }
  return std::nullopt;
}

std::vector<Json> to_messages(const std::vector<Json>& lines) {
  const std::vector<const Json*> turns = active_path(lines);
  std::vector<Json> out;
  // The messages made of one line keep its time, so that a copy written
  // back to the other program's store shows when they happened.
  auto stamp = [&out](std::size_t from, const Json& line) {
    auto t = line.find("timestamp");
    if (t == line.end() || !t->is_string() || t->get_ref<const std::string&>().empty()) return;
    for (std::size_t k = from; k < out.size(); ++k) out[k]["timestamp"] = *t;
  };
  for (std::size_t i = 0; i < turns.size();) {
    const std::string id = reply_id(*turns[i]);
    if (id.empty()) {
      const std::size_t from = out.size();
      convert_turn(*turns[i], out);
      stamp(from, *turns[i++]);
      continue;
    }
    const Json& first = *turns[i];
    // One reply spread over several lines (one per block, the results of its
    // calls possibly written between them) becomes one assistant message
    // with every call, followed by every result: tool messages must follow
    // the message that holds their calls.
    Json blocks = Json::array();
    std::unordered_set<std::string> call_ids;
    std::vector<const Json*> answers;
    for (; i < turns.size(); ++i) {
      const Json& line = *turns[i];
      if (reply_id(line) == id) {
        const Json& content = content_of(*message_of(line));
        if (content.is_array()) {
          for (const Json& b : content) blocks.push_back(b);
        } else if (content.is_string() && !content.get_ref<const std::string&>().empty()) {
          blocks.push_back(Json{{"type", "text"}, {"text", content}});
        }
        note_call_ids(line, call_ids);
      } else if (answers_only(line, call_ids)) {
        answers.push_back(&line);
      } else {
        break;
      }
    }
    std::size_t from = out.size();
    convert_reply(blocks, out);
    stamp(from, first);
    for (const Json* line : answers) {
      from = out.size();
      convert_turn(*line, out);
      stamp(from, *line);
    }
  }
  return out;
}

ClaudeConversation load_session(const fs::path& path) {
  std::vector<Json> lines;
  {
    LineReader reader(path);
    std::string line;
    while (reader.next(line)) {
      if (auto j = parse_object_line(line)) lines.push_back(std::move(*j));
    }
  }
  ClaudeConversation c;
  c.session_id = path.stem().string();
  std::string summary;
  for (const Json& line : lines) {
    if (c.cwd.empty()) c.cwd = value_text(line, "cwd");
    if (string_at(line, "type") == "ai-title") {
      auto t = line.find("aiTitle");
      if (t != line.end() && !is_falsy(*t)) c.title = text_form(*t);
    }
    if (string_at(line, "type") == "summary") {
      if (std::string t = value_text(line, "summary"); !common::is_blank(t)) summary = t;
    }
  }
  if (c.title.empty()) c.title = common::cp_prefix(squash_blanks(summary), FIRST_USER_TEXT_CHARS);
  if (c.title.empty()) c.title = kImportedTitle;
  c.messages = to_messages(lines);
  return c;
}

}  // namespace kestrove::interop
