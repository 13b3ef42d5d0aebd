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

long force_fit_messages(std::vector<Json>& messages, long context_limit) {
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
    const auto delta = static_cast<long long>(lengths[best] - after);
    removed += delta;
    chars -= delta;
    lengths[best] = after;
  }
  return static_cast<long>(removed);
}

}  // namespace kestrove::engine
