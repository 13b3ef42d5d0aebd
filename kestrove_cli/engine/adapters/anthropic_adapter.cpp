#include "kestrove_cli/engine/adapters/anthropic_adapter.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "common/http.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/engine/adapters/compaction.hpp"
#include "kestrove_cli/engine/cancel_scope.hpp"
#include "kestrove_cli/engine/adapters/block_shape.hpp"
#include "kestrove_cli/engine/adapters/factory.hpp"
#include "kestrove_cli/engine/errors.hpp"

namespace kestrove::engine {

namespace {

// The image types the messages interface takes; others are refused with a
// 400 that would repeat on every later turn of the conversation.
constexpr std::string_view ACCEPTED_IMAGE_TYPES[] = {"image/png", "image/jpeg", "image/gif", "image/webp"};

std::string string_field(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto v = object.find(key);
  return v != object.end() && v->is_string() ? v->get<std::string>() : std::string();
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool has_content(const Json& content) {
  if (content.is_string()) return !content.get_ref<const std::string&>().empty();
  if (content.is_array()) return !content.empty();
  return !content.is_null();
}

// A model that does not take adaptive thinking or an effort level answers
// 400 and names the field.
bool refuses_thinking_fields(const common::HttpStatusError& e) {
  if (e.status() != 400) return false;
  const std::string text = common::to_lower(e.body() + "\n" + e.what());
  for (std::string_view word : {"thinking", "effort", "output_config"})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

// The base64 image block of a data URL, or null for a type the provider
// does not take.
Json image_block(const std::string& data_url) {
  const auto marker = data_url.find(";base64,");
  if (data_url.rfind("data:", 0) != 0 || marker == std::string::npos) return nullptr;
  const std::string media = data_url.substr(5, marker - 5);
  if (std::find(std::begin(ACCEPTED_IMAGE_TYPES), std::end(ACCEPTED_IMAGE_TYPES), media) ==
      std::end(ACCEPTED_IMAGE_TYPES))
    return nullptr;
  return Json{{"type", "image"},
              {"source", {{"type", "base64"}, {"media_type", media}, {"data", data_url.substr(marker + 8)}}}};
}

}  // namespace

AnthropicAdapter::AnthropicAdapter(std::string system, std::string model, std::string effort, int max_tokens,
                                   ClientOverrides overrides)
    : Adapter(std::move(system)), model_(std::move(model)), effort_(std::move(effort)), max_tokens_(max_tokens) {
  // A key pasted with its line break would otherwise be refused as a
  // malformed header rather than used.
  options_.api_key = common::trim(env_text("ANTHROPIC_API_KEY"));
  if (options_.api_key.empty())
    throw AuthError("ANTHROPIC_API_KEY is not set: Claude models need your Anthropic API key in it.");
  if (std::string base = env_text("ANTHROPIC_BASE_URL"); !base.empty()) options_.base_url = std::move(base);
  while (!options_.base_url.empty() && options_.base_url.back() == '/') options_.base_url.pop_back();
  if (overrides.transport) options_.transport = overrides.transport;
  if (overrides.idle_timeout) options_.idle_timeout = *overrides.idle_timeout;
  if (overrides.retry_delay) options_.retry_delay = *overrides.retry_delay;
  if (overrides.max_retries) options_.max_retries = *overrides.max_retries;
  client_ = std::make_unique<MessagesClient>(options_);
}

AnthropicAdapter::~AnthropicAdapter() = default;

void AnthropicAdapter::close() { client_.reset(); }

void AnthropicAdapter::append(Json message) {
  std::lock_guard lock(mutex_);
  messages_.push_back(std::move(message));
}

void AnthropicAdapter::add_user(const std::string& text) { append(Json{{"role", "user"}, {"content", text}}); }

void AnthropicAdapter::add_user_multimodal(const std::string& text, const std::vector<std::string>& images) {
  Json blocks = Json::array();
  for (const auto& path : images) {
    auto url = image_data_url(path);
    if (!url) continue;
    Json block = image_block(*url);
    if (!block.is_null()) blocks.push_back(std::move(block));
  }
  if (blocks.empty()) {
    add_user(text);
    return;
  }
  // Images go first: the provider reads them better ahead of the question.
  if (!text.empty()) blocks.push_back({{"type", "text"}, {"text", text}});
  append(Json{{"role", "user"}, {"content", std::move(blocks)}});
}

void AnthropicAdapter::add_tool_results(const std::vector<ToolOutcome>& results) {
  Json blocks = Json::array();
  for (const auto& r : results)
    blocks.push_back(
        {{"type", "tool_result"}, {"tool_use_id", r.id}, {"content", r.content}, {"is_error", r.is_error}});
  append(Json{{"role", "user"}, {"content", std::move(blocks)}});
}

std::vector<Json> AnthropicAdapter::dump_messages() const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  out.reserve(messages_.size());
  for (const auto& m : messages_) {
    if (!m.is_object()) continue;
    out.push_back(Json{{"role", m.value("role", Json())}, {"content", m.value("content", Json())}});
  }
  return out;
}

void AnthropicAdapter::restore_messages(const std::vector<Json>& messages) {
  std::vector<Json> converted = to_block_shape(messages);
  std::lock_guard lock(mutex_);
  for (auto& m : converted) messages_.push_back(std::move(m));
}

void AnthropicAdapter::restore_messages(std::vector<Json>&& messages) {
  std::vector<Json> converted = to_block_shape(std::move(messages));
  std::lock_guard lock(mutex_);
  messages_.reserve(messages_.size() + converted.size());
  for (auto& m : converted) messages_.push_back(std::move(m));
}

Json AnthropicAdapter::turn_request(const std::vector<Json>& tools, bool full) const {
  Json messages = Json::array();
  {
    std::lock_guard lock(mutex_);
    for (const auto& m : messages_) {
      const std::string role = string_field(m, "role");
      if (role != "user" && role != "assistant") continue;
      const Json content = m.value("content", Json());
      // A reply that came back without any block would make the provider
      // refuse every later request ("all messages must have non-empty
      // content"); the stored history keeps it.
      if (!has_content(content)) continue;
      messages.push_back(Json{{"role", role}, {"content", content}});
    }
  }
  Json body = {{"model", model_}, {"max_tokens", max_tokens_}};
  if (!system_.empty()) body["system"] = system_;
  body["messages"] = std::move(messages);
  body["tools"] = Json(tools);
  if (full) {
    body["thinking"] = {{"type", "adaptive"}};
    body["output_config"] = {{"effort", effort_}};
  }
  body["stream"] = true;
  return body;
}

TurnResult AnthropicAdapter::run_turn(const std::vector<Json>& tools, const TextCallback& on_text,
                                      const CancelCheck& should_cancel, const TextCallback& on_thinking) {
  // Reasoning is not shown. A cancel ends the stream being read (an answer
  // that never ends must not hold a stop up) and nothing is appended.
  (void)on_thinking;
  if (!client_) client_ = std::make_unique<MessagesClient>(options_);
  client_->set_on_resend(resend_notice_);
  struct Unset {
    MessagesClient& client;
    ~Unset() { client.set_on_resend(nullptr); }
  } unset{*client_};

  Json message;
  std::vector<std::size_t> cut_inputs;
  cut_streams_.run([&] {
    try {
      message = client_->stream(turn_request(tools, true), on_text, should_cancel, &cut_inputs);
    } catch (const common::HttpStatusError& e) {
      if (!refuses_thinking_fields(e)) throw;
      message = client_->stream(turn_request(tools, false), on_text, should_cancel, &cut_inputs);
    }
    return true;
  });

  Json content = message.value("content", Json::array());
  if (!content.is_array()) content = Json::array();

  TurnResult result;
  for (std::size_t i = 0; i < content.size(); ++i) {
    const Json& block = content[i];
    const std::string type = string_field(block, "type");
    if (type == "text") {
      result.text += string_field(block, "text");
    } else if (type == "tool_use") {
      ToolCall call{string_field(block, "id"), string_field(block, "name"), Json::object()};
      if (auto input = block.find("input"); input != block.end() && input->is_object()) call.input = *input;
      call.input_cut = std::find(cut_inputs.begin(), cut_inputs.end(), i) != cut_inputs.end();
      result.tool_calls.push_back(std::move(call));
    }
  }
  append(Json{{"role", "assistant"}, {"content", std::move(content)}});

  if (!result.tool_calls.empty()) result.stop_reason = "tool_use";
  else if (string_field(message, "stop_reason") == "max_tokens") result.stop_reason = "max_tokens";
  else result.stop_reason = "end";
  return result;
}

long AnthropicAdapter::estimate_tokens() const {
  std::lock_guard lock(mutex_);
  return static_cast<long>((common::cp_count(system_) + block_conversation_chars(messages_)) / 4);
}

int AnthropicAdapter::rewind_to(long index) {
  std::lock_guard lock(mutex_);
  if (index < 0 || static_cast<std::size_t>(index) >= messages_.size()) return 0;
  const auto removed = static_cast<int>(messages_.size() - static_cast<std::size_t>(index));
  messages_.erase(messages_.begin() + index, messages_.end());
  return removed;
}

std::optional<int> AnthropicAdapter::maybe_compact(long context_limit, bool aggressive) {
  if (!aggressive) {
    const long threshold = static_cast<long>((static_cast<long long>(context_limit) * 3) / 4);
    if (estimate_tokens() < threshold) return std::nullopt;
  }
  std::size_t cut = 0;
  std::string transcript;
  {
    std::lock_guard lock(mutex_);
    auto index = aggressive ? block_aggressive_keep_start(messages_, context_limit)
                            : block_normal_cut_index(messages_);
    if (!index || *index == 0) return std::nullopt;
    cut = *index;
    transcript = block_compaction_transcript(messages_, 0, cut);
  }

  std::string summary;
  try {
    if (!client_) client_ = std::make_unique<MessagesClient>(options_);
    Json body = {{"model", model_},
                 {"max_tokens", SUMMARY_MAX_TOKENS},
                 {"messages", Json::array({Json{{"role", "user"}, {"content", summary_request_text(transcript)}}})},
                 {"stream", true}};
    const Json message =
        client_->stream(body, [](const std::string&) {}, [] { return thread_cancel_requested(); });
    const Json content = message.value("content", Json::array());
    if (content.is_array())
      for (const auto& block : content)
        if (string_field(block, "type") == "text") summary += string_field(block, "text");
    summary = common::trim(summary);
  } catch (...) {
    // No summary, no change: the loop goes on to aggressive compaction and
    // then to force_fit.
    return std::nullopt;
  }
  // A summary that came as the user stopped the compaction is not used.
  if (summary.empty() || thread_cancel_requested()) return std::nullopt;

  std::lock_guard lock(mutex_);
  // The history cannot have changed meanwhile: one thread drives the adapter.
  if (cut > messages_.size()) return std::nullopt;
  messages_ = block_with_summary(std::move(messages_), cut, summary);
  return static_cast<int>(cut);
}

long AnthropicAdapter::force_fit(long context_limit) {
  std::lock_guard lock(mutex_);
  fit_cut_input_ = false;
  return block_force_fit(messages_, context_limit, common::cp_count(system_), &fit_cut_input_);
}

bool AnthropicAdapter::fit_cut_input() const {
  std::lock_guard lock(mutex_);
  return fit_cut_input_;
}

void register_anthropic_adapter() {
  register_anthropic_factory([](const std::string& system, const std::string& model, const std::string& effort,
                                int max_tokens) -> std::unique_ptr<Adapter> {
    return std::make_unique<AnthropicAdapter>(system, model, effort, max_tokens);
  });
}

}  // namespace kestrove::engine
