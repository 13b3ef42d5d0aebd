#include "kestrove_cli/engine/adapters/compaction.hpp"

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "kestrove_cli/engine/adapters/base.hpp"

namespace kestrove::engine {

namespace {

constexpr int FORCE_FIT_MAX_CUTS = 500;
// A message is only worth cutting when it is longer than what a cut leaves.
constexpr std::size_t CUT_HEAD = 4000;
constexpr std::size_t CUT_TAIL = 1500;
constexpr std::size_t CUT_RESULT = CUT_HEAD + CUT_TAIL + 4 + 41;  // 5545: head, tail, breaks, marker
constexpr std::size_t CUT_WORTHWHILE = 5550;

constexpr std::string_view SUMMARY_INSTRUCTION =
    "Summarise the conversation so far as a concise, specific and compact brief that lets the work "
    "continue without it. Keep: the decisions made and why; the key facts learned; every file "
    "created or edited, with what changed in it; the commands run and their results; and every "
    "task that is still open. Leave out pleasantries and repetition.";

// floor(value * num / den) in exact integer arithmetic (no 0.6 rounding).
long long floor_part(long long value, long long num, long long den) {
  const long long p = value * num;
  long long q = p / den;
  if (p % den != 0 && ((p < 0) != (den < 0))) --q;
  return q;
}

std::string plain_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string role_of(const Json& message) {
  if (!message.is_object()) return {};
  auto role = message.find("role");
  return role != message.end() && role->is_string() ? role->get<std::string>() : std::string();
}

std::string content_text(const Json& message) {
  if (!message.is_object()) return {};
  auto content = message.find("content");
  return content == message.end() ? std::string() : Adapter::content_to_text(*content);
}

const Json* tool_calls_of(const Json& message) {
  if (!message.is_object()) return nullptr;
  auto calls = message.find("tool_calls");
  if (calls == message.end() || !calls->is_array() || calls->empty()) return nullptr;
  return &*calls;
}

// Length of the texts force_fit may cut: a text content, or the text parts
// of a list content.
std::size_t trimmable_chars(const Json& message) {
  if (!message.is_object()) return 0;
  auto content = message.find("content");
  if (content == message.end()) return 0;
  if (content->is_string()) return common::cp_count(content->get_ref<const std::string&>());
  if (!content->is_array()) return 0;
  std::size_t total = 0;
  for (const auto& part : *content) {
    if (!part.is_object() || part.value("type", Json()) != "text") continue;
    auto text = part.find("text");
    if (text != part.end() && text->is_string()) total += common::cp_count(text->get_ref<const std::string&>());
  }
  return total;
}

bool cut_text(Json& text) {
  const std::string& s = text.get_ref<const std::string&>();
  if (common::cp_count(s) <= CUT_RESULT) return false;
  std::string cut = common::cp_prefix(s, CUT_HEAD);
  cut += "\n\n";
  cut += TRUNCATION_MARKER;
  cut += "\n\n";
  cut += common::cp_suffix(s, CUT_TAIL);
  text = std::move(cut);
  return true;
}

void cut_message(Json& message) {
  auto content = message.find("content");
  if (content == message.end()) return;
  if (content->is_string()) {
    cut_text(*content);
    return;
  }
  if (!content->is_array()) return;
  for (auto& part : *content) {
    if (!part.is_object() || part.value("type", Json()) != "text") continue;
    auto text = part.find("text");
    if (text != part.end() && text->is_string()) cut_text(*text);
  }
}

}  // namespace

std::size_t message_chars(const Json& message) {
  std::size_t chars = common::cp_count(content_text(message));
  if (const Json* calls = tool_calls_of(message)) {
    for (const auto& call : *calls) {
      if (!call.is_object()) continue;
      auto fn = call.find("function");
      if (fn == call.end() || !fn->is_object()) continue;
      auto args = fn->find("arguments");
      if (args != fn->end()) chars += common::cp_count(plain_text(*args));
    }
  }
  return chars;
}

std::size_t conversation_chars(const std::vector<Json>& messages) {
  std::size_t total = 0;
  for (const auto& m : messages) total += message_chars(m);
  return total;
}

std::optional<std::size_t> normal_cut_index(const std::vector<Json>& messages) {
  const auto n = static_cast<long long>(messages.size());
  const auto start = static_cast<std::size_t>(std::max<long long>(1, floor_part(n, 6, 10)));
  for (std::size_t i = start; i < messages.size(); ++i)
    if (role_of(messages[i]) == "user") return i;
  return std::nullopt;
}

std::optional<std::size_t> aggressive_keep_start(const std::vector<Json>& messages, long context_limit) {
  const std::size_t n = messages.size();
  if (n <= 2) return std::nullopt;
  const long long budget = floor_part(context_limit, 1, 2) * 4;
  std::size_t keep = n - 1;  // the newest message stays whatever its size
  long long total = static_cast<long long>(message_chars(messages[n - 1]));
  for (std::size_t i = n - 2; i >= 1; --i) {
    const auto chars = static_cast<long long>(message_chars(messages[i]));
    if (total + chars > budget) break;
    total += chars;
    keep = i;
  }
  while (keep < n && role_of(messages[keep]) == "tool") ++keep;
  if (keep >= n || keep <= 1) return std::nullopt;
  return keep;
}

std::string compaction_transcript(const std::vector<Json>& messages, std::size_t begin, std::size_t end) {
  std::string out;
  std::size_t chars = 0;
  end = std::min(end, messages.size());
  for (std::size_t i = begin; i < end; ++i) {
    const Json& m = messages[i];
    const std::string role = role_of(m);
    std::string line;
    if (const Json* calls = tool_calls_of(m); calls && role == "assistant") {
      line = "assistant (called: ";
      bool first = true;
      for (const auto& call : *calls) {
        if (!first) line += ", ";
        first = false;
        const Json* name = nullptr;
        if (call.is_object()) {
          auto fn = call.find("function");
          if (fn != call.end() && fn->is_object()) {
            auto n = fn->find("name");
            if (n != fn->end()) name = &*n;
          }
        }
        line += name ? plain_text(*name) : "?";
      }
      line += "): " + content_text(m);
    } else if (role == "tool") {
      line = "tool result: " + common::cp_prefix(content_text(m), TRANSCRIPT_TOOL_RESULT_CHARS);
    } else {
      line = (role.empty() ? std::string("?") : role) + ": " + content_text(m);
    }
    if (i > begin) {
      out += '\n';
      ++chars;
    }
    out += line;
    chars += common::cp_count(line);
    // Lines past the cap would be cut away anyway.
    if (chars >= TRANSCRIPT_MAX_CHARS) break;
  }
  if (chars > TRANSCRIPT_MAX_CHARS) return common::cp_prefix(out, TRANSCRIPT_MAX_CHARS);
  return out;
}

std::string summary_request_text(const std::string& transcript) {
  std::string text(SUMMARY_INSTRUCTION);
  text += "\n\n";
  text += transcript;
  return text;
}

Json summary_note(const std::string& summary) {
  std::string text(SUMMARY_NOTE_HEADER);
  text += '\n';
  text += summary;
  return Json{{"role", "user"}, {"content", std::move(text)}};
}

long force_fit_messages(std::vector<Json>& messages, long context_limit, bool* cut_input) {
  const long long target = floor_part(context_limit, 6, 10);
  // Kept up to date as messages are cut, so each round costs one scan of
  // lengths instead of a re-count of the whole conversation.
  auto chars = static_cast<long long>(conversation_chars(messages));
  std::vector<std::size_t> lengths(messages.size(), 0);
  for (std::size_t i = 1; i < messages.size(); ++i) lengths[i] = trimmable_chars(messages[i]);

  long long removed = 0;
  for (int round = 0; round < FORCE_FIT_MAX_CUTS; ++round) {
    if (chars / 4 <= target) break;
    std::size_t best = 0;
    for (std::size_t i = 1; i < lengths.size(); ++i)
      if (best == 0 || lengths[i] > lengths[best]) best = i;
    if (best == 0 || lengths[best] <= CUT_WORTHWHILE) break;
    cut_message(messages[best]);
    const std::size_t after = trimmable_chars(messages[best]);
    if (after >= lengths[best]) break;
    if (cut_input && role_of(messages[best]) == "user") *cut_input = true;
    const auto delta = static_cast<long long>(lengths[best] - after);
    removed += delta;
    chars -= delta;
    lengths[best] = after;
  }
  return static_cast<long>(removed);
}

// ---- the block shape -------------------------------------------------------------

namespace {

std::string block_type(const Json& block) {
  if (!block.is_object()) return {};
  auto t = block.find("type");
  return t != block.end() && t->is_string() ? t->get<std::string>() : std::string();
}

// The text of a tool_result's content: a text, or its text blocks joined.
std::string tool_result_text(const Json& block) {
  auto content = block.find("content");
  if (content == block.end()) return {};
  if (content->is_string()) return content->get<std::string>();
  return Adapter::content_to_text(*content);
}

bool holds_tool_results(const Json& message) {
  if (!message.is_object()) return false;
  auto content = message.find("content");
  if (content == message.end() || !content->is_array()) return false;
  for (const auto& block : *content)
    if (block_type(block) == "tool_result") return true;
  return false;
}

bool is_prompt(const Json& message) { return role_of(message) == "user" && !holds_tool_results(message); }

// Texts force_fit may cut in a block-shaped message: the text content, or
// the text blocks and the texts of tool results.
template <typename Fn>
void for_each_cuttable(Json& message, Fn&& fn) {
  auto content = message.find("content");
  if (content == message.end()) return;
  if (content->is_string()) {
    fn(*content);
    return;
  }
  if (!content->is_array()) return;
  for (auto& block : *content) {
    const std::string type = block_type(block);
    if (type == "text") {
      auto text = block.find("text");
      if (text != block.end() && text->is_string()) fn(*text);
    } else if (type == "tool_result") {
      auto inner = block.find("content");
      if (inner == block.end()) continue;
      if (inner->is_string()) {
        fn(*inner);
      } else if (inner->is_array()) {
        for (auto& part : *inner) {
          if (block_type(part) != "text") continue;
          auto text = part.find("text");
          if (text != part.end() && text->is_string()) fn(*text);
        }
      }
    }
  }
}

std::size_t block_trimmable_chars(const Json& message) {
  if (!message.is_object()) return 0;
  std::size_t total = 0;
  for_each_cuttable(const_cast<Json&>(message), [&](const Json& text) {
    total += common::cp_count(text.get_ref<const std::string&>());
  });
  return total;
}

}  // namespace

std::size_t block_message_chars(const Json& message) {
  if (!message.is_object()) return 0;
  auto content = message.find("content");
  if (content == message.end()) return 0;
  if (content->is_string()) return common::cp_count(content->get_ref<const std::string&>());
  if (!content->is_array()) return 0;
  std::size_t chars = 0;
  for (const auto& block : *content) {
    const std::string type = block_type(block);
    if (type == "text") {
      chars += common::cp_count(plain_text(block.value("text", Json())));
    } else if (type == "tool_use") {
      chars += common::cp_count(plain_text(block.value("input", Json::object())));
    } else if (type == "tool_result") {
      chars += common::cp_count(tool_result_text(block));
    }
  }
  return chars;
}

std::size_t block_conversation_chars(const std::vector<Json>& messages) {
  std::size_t total = 0;
  for (const auto& m : messages) total += block_message_chars(m);
  return total;
}

std::optional<std::size_t> block_normal_cut_index(const std::vector<Json>& messages) {
  const auto n = static_cast<long long>(messages.size());
  const auto start = static_cast<std::size_t>(std::max<long long>(1, floor_part(n, 6, 10)));
  for (std::size_t i = start; i < messages.size(); ++i)
    if (is_prompt(messages[i])) return i;
  return std::nullopt;
}

std::optional<std::size_t> block_aggressive_keep_start(const std::vector<Json>& messages, long context_limit) {
  const std::size_t n = messages.size();
  if (n <= 1) return std::nullopt;
  const long long budget = floor_part(context_limit, 1, 2) * 4;
  std::size_t keep = n - 1;  // the newest message stays whatever its size
  long long total = static_cast<long long>(block_message_chars(messages[n - 1]));
  for (std::size_t i = n - 1; i-- > 0;) {
    const auto chars = static_cast<long long>(block_message_chars(messages[i]));
    if (total + chars > budget) break;
    total += chars;
    keep = i;
  }
  while (keep < n && holds_tool_results(messages[keep])) ++keep;
  if (keep >= n || keep == 0) return std::nullopt;
  return keep;
}

std::string block_compaction_transcript(const std::vector<Json>& messages, std::size_t begin, std::size_t end) {
  std::string out;
  std::size_t chars = 0;
  end = std::min(end, messages.size());
  auto add = [&](const std::string& line) {
    if (!out.empty()) {
      out += '\n';
      ++chars;
    }
    out += line;
    chars += common::cp_count(line);
  };
  for (std::size_t i = begin; i < end && chars < TRANSCRIPT_MAX_CHARS; ++i) {
    const Json& m = messages[i];
    const std::string role = role_of(m);
    const Json content = m.is_object() ? m.value("content", Json()) : Json();
    std::vector<std::string> called;
    std::vector<std::string> results;
    if (content.is_array()) {
      for (const auto& block : content) {
        const std::string type = block_type(block);
        if (type == "tool_use") {
          auto name = block.find("name");
          called.push_back(name != block.end() ? plain_text(*name) : "?");
        } else if (type == "tool_result") {
          results.push_back(tool_result_text(block));
        }
      }
    }
    if (role == "assistant" && !called.empty()) {
      std::string line = "assistant (called: ";
      for (std::size_t k = 0; k < called.size(); ++k) line += (k ? ", " : "") + called[k];
      add(line + "): " + content_text(m));
    } else if (!results.empty()) {
      for (const auto& r : results) add("tool result: " + common::cp_prefix(r, TRANSCRIPT_TOOL_RESULT_CHARS));
    } else {
      add((role.empty() ? std::string("?") : role) + ": " + content_text(m));
    }
  }
  if (chars > TRANSCRIPT_MAX_CHARS) return common::cp_prefix(out, TRANSCRIPT_MAX_CHARS);
  return out;
}

std::vector<Json> block_with_summary(std::vector<Json> messages, std::size_t cut, const std::string& summary) {
  const std::string note = summary_note(summary)["content"].get<std::string>();
  std::vector<Json> next;
  next.reserve(messages.size() - std::min(cut, messages.size()) + 1);
  if (cut < messages.size() && is_prompt(messages[cut])) {
    Json& first = messages[cut];
    Json blocks = Json::array({Json{{"type", "text"}, {"text", note}}});
    const Json content = first.value("content", Json());
    if (content.is_array()) {
      for (const auto& b : content) blocks.push_back(b);
    } else if (content.is_string() && !content.get_ref<const std::string&>().empty()) {
      blocks.push_back(Json{{"type", "text"}, {"text", content}});
    }
    first["content"] = std::move(blocks);
  } else {
    next.push_back(Json{{"role", "user"}, {"content", note}});
  }
  for (std::size_t i = cut; i < messages.size(); ++i) next.push_back(std::move(messages[i]));
  return next;
}

long block_force_fit(std::vector<Json>& messages, long context_limit, std::size_t fixed_chars,
                     bool* cut_input) {
  const long long target = floor_part(context_limit, 6, 10);
  auto chars = static_cast<long long>(fixed_chars + block_conversation_chars(messages));
  std::vector<std::size_t> lengths(messages.size(), 0);
  for (std::size_t i = 0; i < messages.size(); ++i) lengths[i] = block_trimmable_chars(messages[i]);

  long long removed = 0;
  for (int round = 0; round < FORCE_FIT_MAX_CUTS; ++round) {
    if (chars / 4 <= target) break;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < lengths.size(); ++i)
      if (!best || lengths[i] > lengths[*best]) best = i;
    if (!best || lengths[*best] <= CUT_WORTHWHILE) break;
    for_each_cuttable(messages[*best], [](Json& text) { cut_text(text); });
    const std::size_t after = block_trimmable_chars(messages[*best]);
    if (after >= lengths[*best]) break;
    if (cut_input && is_prompt(messages[*best])) *cut_input = true;
    const auto delta = static_cast<long long>(lengths[*best] - after);
    removed += delta;
    chars -= delta;
    lengths[*best] = after;
  }
  return static_cast<long>(removed);
}

}  // namespace kestrove::engine
