#include "kestrove_cli/engine/adapters/fireworks_adapter.hpp"

#include <map>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/http.hpp"
#include "common/json_forms.hpp"
#include "common/outside_json.hpp"
#include "common/text.hpp"
#include "kestrove_cli/engine/adapters/chat_shape.hpp"
#include "kestrove_cli/engine/adapters/compaction.hpp"
#include "kestrove_cli/engine/cancel_scope.hpp"

namespace kestrove::engine {

namespace {

// Thrown from the chunk handler to stop reading at a cancel; it passes
// through the transport unchanged and is caught in run_turn.
struct StopReading {};
// What one more tool call of an answer counts toward the answer's bound.
constexpr std::size_t SLOT_COST = 256;

std::string string_field(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto v = object.find(key);
  return v != object.end() && v->is_string() ? v->get<std::string>() : std::string();
}

bool is_role(const Json& message, std::string_view role) {
  if (!message.is_object()) return false;
  auto r = message.find("role");
  return r != message.end() && r->is_string() && r->get_ref<const std::string&>() == role;
}

// The id -> name of every call in the assistant messages; a later call with
// the same id wins.
std::map<std::string, std::string> call_names(const std::vector<Json>& messages) {
  std::map<std::string, std::string> names;
  for (const auto& m : messages) {
    if (!is_role(m, "assistant")) continue;
    auto calls = m.find("tool_calls");
    if (calls == m.end() || !calls->is_array()) continue;
    for (const auto& call : *calls) {
      const std::string id = string_field(call, "id");
      if (id.empty() || !call.is_object()) continue;
      auto fn = call.find("function");
      if (fn != call.end()) names[id] = string_field(*fn, "name");
    }
  }
  return names;
}

Json provider_tool(const Json& schema) {
  Json parameters = schema.is_object() && schema.contains("input_schema")
                        ? schema["input_schema"]
                        : Json{{"type", "object"}, {"properties", Json::object()}};
  return Json{{"type", "function"},
              {"function",
               {{"name", string_field(schema, "name")},
                {"description", string_field(schema, "description")},
                {"parameters", std::move(parameters)}}}};
}

// The usage counter takes whole numbers; anything else is ignored.
std::optional<long> usage_tokens(const Json& usage) {
  auto total = usage.find("total_tokens");
  if (total == usage.end() || total->is_null()) return 0;
  if (total->is_number_integer()) return total->get<long>();
  if (total->is_number_float()) return static_cast<long>(total->get<double>());
  return std::nullopt;
}

struct Slot {
  std::string id;
  std::string name;
  std::string arguments;
};

}  // namespace

FireworksAdapter::FireworksAdapter(std::string system, std::string model_path, int max_tokens)
    : Adapter(std::move(system)), model_path_(std::move(model_path)), max_tokens_(max_tokens) {
  messages_.push_back(Json{{"role", "system"}, {"content", system_}});
}

FireworksAdapter::~FireworksAdapter() = default;

void FireworksAdapter::close() { client_.reset(); }

std::string FireworksAdapter::model_path() const {
  std::lock_guard lock(mutex_);
  return model_path_;
}

void FireworksAdapter::set_model_path(std::string name) {
  std::lock_guard lock(mutex_);
  model_path_ = std::move(name);
}

void FireworksAdapter::append(Json message) {
  std::lock_guard lock(mutex_);
  messages_.push_back(std::move(message));
}

void FireworksAdapter::add_user(const std::string& text) { append(Json{{"role", "user"}, {"content", text}}); }

void FireworksAdapter::add_user_multimodal(const std::string& text, const std::vector<std::string>& images) {
  Json content = openai_multimodal_content(text, images);
  if (content.empty()) content = text;
  append(Json{{"role", "user"}, {"content", std::move(content)}});
}

void FireworksAdapter::add_tool_results(const std::vector<ToolOutcome>& results) {
  std::lock_guard lock(mutex_);
  for (const auto& r : results) {
    // The newest assistant message holding the id names the call.
    std::string name = "tool";
    for (auto m = messages_.rbegin(); m != messages_.rend(); ++m) {
      if (!is_role(*m, "assistant")) continue;
      auto calls = m->find("tool_calls");
      if (calls == m->end() || !calls->is_array()) continue;
      bool found = false;
      for (const auto& call : *calls) {
        if (string_field(call, "id") != r.id) continue;
        name = string_field(call.value("function", Json::object()), "name");
        found = true;
        break;
      }
      if (found) break;
    }
    messages_.push_back(
        Json{{"role", "tool"}, {"tool_call_id", r.id}, {"name", name}, {"content", r.content}});
  }
}

std::vector<Json> FireworksAdapter::dump_messages() const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  out.reserve(messages_.size());
  for (const auto& m : messages_)
    if (!is_role(m, "system")) out.push_back(m);
  return out;
}

void FireworksAdapter::lend_messages(const std::function<void(const std::vector<Json>&)>& fn) {
  std::lock_guard lock(mutex_);
  // The messages dump_messages() would copy are lent where they are: the
  // system messages (the prompt, at the front) are set aside and the gaps
  // closed, and afterwards, even when fn throws, everything is put back in
  // its place. No second list of a long conversation is made.
  std::vector<std::pair<std::size_t, Json>> aside;
  for (std::size_t i = 0; i < messages_.size(); ++i)
    if (is_role(messages_[i], "system")) aside.emplace_back(i, std::move(messages_[i]));
  if (!aside.empty()) {
    std::size_t kept = 0, k = 0;
    for (std::size_t i = 0; i < messages_.size(); ++i) {
      if (k < aside.size() && aside[k].first == i) {
        ++k;
        continue;
      }
      if (kept != i) messages_[kept] = std::move(messages_[i]);
      ++kept;
    }
    messages_.resize(kept);  // the room stays: putting back needs none
  }
  struct PutBack {
    std::vector<Json>& to;
    std::vector<std::pair<std::size_t, Json>>& aside;
    ~PutBack() {
      if (aside.empty()) return;
      const std::size_t n = to.size() + aside.size();
      std::size_t kept = to.size(), k = aside.size();
      to.resize(n);
      // From the back, each message to its old index.
      for (std::size_t i = n; i-- > 0;) {
        if (k > 0 && aside[k - 1].first == i) {
          to[i] = std::move(aside[--k].second);
        } else if (--kept != i) {
          to[i] = std::move(to[kept]);
        }
      }
    }
  } put_back{messages_, aside};
  fn(messages_);
}

void FireworksAdapter::restore_messages(const std::vector<Json>& messages) {
  std::lock_guard lock(mutex_);
  std::vector<Json> converted = to_chat_shape(messages, messages_);
  for (auto& m : converted) messages_.push_back(std::move(m));
}

void FireworksAdapter::restore_messages(std::vector<Json>&& messages) {
  std::lock_guard lock(mutex_);
  std::vector<Json> converted = to_chat_shape(std::move(messages), messages_);
  messages_.reserve(messages_.size() + converted.size());
  for (auto& m : converted) messages_.push_back(std::move(m));
}

long FireworksAdapter::estimate_tokens() const {
  std::lock_guard lock(mutex_);
  return static_cast<long>(conversation_chars(messages_) / 4);
}

int FireworksAdapter::rewind_to(long index) {
  std::lock_guard lock(mutex_);
  std::vector<std::size_t> visible;
  for (std::size_t i = 0; i < messages_.size(); ++i)
    if (!is_role(messages_[i], "system")) visible.push_back(i);
  if (index < 0 || static_cast<std::size_t>(index) >= visible.size()) return 0;
  const auto removed = static_cast<int>(visible.size() - static_cast<std::size_t>(index));
  messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(visible[index]), messages_.end());
  return removed;
}

Json FireworksAdapter::turn_request(const std::vector<Json>& tools) const {
  return turn_body(tools, true);
}

Json FireworksAdapter::turn_body(const std::vector<Json>& tools, bool with_tools) const {
  std::lock_guard lock(mutex_);
  // The backend rejects tool messages without a name, and restored,
  // imported or compacted histories may lack it; the stored history stays
  // as it is.
  std::map<std::string, std::string> names;
  bool names_ready = false;
  Json messages = Json::array();
  for (const auto& m : messages_) {
    const bool unnamed = is_role(m, "tool") && string_field(m, "name").empty();
    // A message resumed from another program's file keeps the time it was
    // written at; that is ours to store, not the provider's to read.
    const bool stamped = m.is_object() && m.contains("timestamp");
    if (!unnamed && !stamped) {
      messages.push_back(m);
      continue;
    }
    Json copy = m;
    if (stamped) copy.erase("timestamp");
    if (unnamed) {
      if (!names_ready) {
        names = call_names(messages_);
        names_ready = true;
      }
      auto it = names.find(string_field(m, "tool_call_id"));
      copy["name"] = it == names.end() || it->second.empty() ? std::string("tool") : it->second;
    }
    messages.push_back(std::move(copy));
  }
  Json provider_tools = Json::array();
  if (with_tools)
    for (const auto& t : tools) provider_tools.push_back(provider_tool(t));

  Json body = {{"model", model_path_},
               {"messages", std::move(messages)},
               {"tools", std::move(provider_tools)},
               {"max_tokens", max_tokens_},
               {"stream", true},
               {"stream_options", {{"include_usage", true}}}};
  for (const auto& [key, value] : sampling_.items()) body[key] = value;
  for (const auto& [key, value] : extra_body_.items()) body[key] = value;
  return body;
}

std::string FireworksAdapter::turn_request_text(const std::vector<Json>& tools) const {
  // Extra fields that replace the tool table (or what surrounds it) take the
  // plain way.
  for (const Json* extra : {&sampling_, &extra_body_})
    if (extra->contains("tools") || extra->contains("model") || extra->contains("messages"))
      return common::dump_compact(turn_request(tools));
  std::string tools_text;
  {
    std::lock_guard lock(mutex_);
    if (cached_tools_text_.empty() || cached_tools_ != tools) {
      Json provider_tools = Json::array();
      for (const auto& t : tools) provider_tools.push_back(provider_tool(t));
      cached_tools_text_ = common::dump_compact(provider_tools);
      cached_tools_ = tools;
    }
    tools_text = cached_tools_text_;
  }
  // The body is written in two parts around the kept text: what comes before
  // the tool table and what comes after it, in the order of the whole body,
  // so the bytes are those of serialising it whole.
  Json body = turn_body(tools, false);
  Json head = Json::object(), tail = Json::object();
  bool past_tools = false;
  for (auto& [key, value] : body.items()) {
    if (key == "tools") {
      past_tools = true;
      continue;
    }
    (past_tools ? tail : head)[key] = std::move(value);
  }
  std::string text = common::dump_compact(head);
  text.pop_back();  // the closing brace
  text += text.size() > 1 ? ",\"tools\":" : "\"tools\":";
  text += tools_text;
  const std::string rest = common::dump_compact(tail);
  if (rest.size() > 2) text += ',';
  text.append(rest, 1);  // past the opening brace
  return text;
}

TurnResult FireworksAdapter::run_turn(const std::vector<Json>& tools, const TextCallback& on_text,
                                      const CancelCheck& should_cancel, const TextCallback& on_thinking) {
  // The client first: an offline model's server names the model.
  ChatClient& first_client = client_for_request();
  std::string body = turn_request_text(tools);

  std::map<long long, Slot> slots;
  long long last_index = -1;
  std::string text;
  std::string finish;
  bool cancelled = false;
  AnswerBound bound;

  auto cancel_now = [&]() {
    if (should_cancel && should_cancel()) cancelled = true;
    return cancelled;
  };

  auto on_chunk = [&](const Json& chunk) {
    if (cancel_now()) throw StopReading{};

    if (auto usage = chunk.find("usage"); usage != chunk.end() && usage->is_object()) {
      if (auto n = usage_tokens(*usage)) total_tokens_.fetch_add(*n, std::memory_order_relaxed);
    }

    auto choices = chunk.find("choices");
    if (choices == chunk.end() || !choices->is_array() || choices->empty()) return;
    const Json& choice = (*choices)[0];
    if (!choice.is_object()) return;
    static const Json no_delta = Json::object();
    auto d = choice.find("delta");
    const Json& delta = d != choice.end() && d->is_object() ? *d : no_delta;

    if (on_thinking) {
      std::string reasoning = string_field(delta, "reasoning_content");
      if (reasoning.empty()) reasoning = string_field(delta, "reasoning");
      if (!reasoning.empty()) {
        try {
          on_thinking(reasoning);
        } catch (...) {
          // Reasoning display is a nicety; it must not end the turn.
        }
      }
    }

    if (std::string piece = string_field(delta, "content"); !piece.empty()) {
      bound.text(piece.size());
      on_text(piece);
      text += piece;
    }

    if (auto calls = delta.find("tool_calls"); calls != delta.end() && calls->is_array()) {
      for (const auto& frag : *calls) {
        if (!frag.is_object()) continue;
        const std::string frag_id = string_field(frag, "id");
        long long index;
        if (auto i = frag.find("index"); i != frag.end() && i->is_number_integer()) {
          index = i->get<long long>();
        } else if (last_index < 0 || (!frag_id.empty() && !slots[last_index].id.empty() &&
                                      slots[last_index].id != frag_id)) {
          // No index: a fragment with a new id opens the next call, any
          // other continues the last one.
          index = slots.empty() ? 0 : slots.rbegin()->first + 1;
        } else {
          index = last_index;
        }
        last_index = index;
        // A call costs memory before it holds any text: endless empty calls
        // meet the answer's bound as well.
        if (!slots.contains(index)) bound.arguments(SLOT_COST, 0);
        Slot& slot = slots[index];
        if (!frag_id.empty()) slot.id = frag_id;
        if (auto fn = frag.find("function"); fn != frag.end() && fn->is_object()) {
          const std::string name = string_field(*fn, "name");
          slot.name += name;
          bound.arguments(name.size(), slot.name.size() + slot.arguments.size());
          if (auto args = fn->find("arguments"); args != fn->end()) {
            const std::size_t before = slot.arguments.size();
            if (args->is_string()) slot.arguments += args->get_ref<const std::string&>();
            else if (!args->is_null()) slot.arguments += common::dump_compact(*args);
            bound.arguments(slot.arguments.size() - before, slot.arguments.size());
          }
        }
      }
    }

    if (std::string reason = string_field(choice, "finish_reason"); !reason.empty()) finish = reason;
  };

  // One send on the current client; the resend notice is the turn's, so a
  // later summary request repeats unsaid.
  auto send = [&](ChatClient& client, std::string request) {
    client.set_on_resend(resend_notice_);
    struct Unset {
      ChatClient& client;
      ~Unset() { client.set_on_resend(nullptr); }
    } unset{client};
    cut_streams_.run([&] {
      client.stream_text(std::move(request), on_chunk, should_cancel ? std::function<bool()>(cancel_now) : nullptr);
      return true;
    });
  };
  try {
    try {
      send(first_client, std::move(body));
    } catch (const common::HttpStatusError& e) {
      // Credentials refused before any answer (revoked or rotated early):
      // renewed once, and the same request sent again. A second refusal
      // passes out as it is.
      if (e.status() != 401 || !renew_refused_credentials() || !client_) throw;
      send(*client_, turn_request_text(tools));
    }
  } catch (const StopReading&) {
  } catch (const common::NetworkError& e) {
    if (!(cancelled && e.kind() == common::NetworkError::Kind::cancelled)) throw;
  }
  if (cancelled) finish = "cancelled";

  TurnResult result;
  result.text = text;
  Json message = {{"role", "assistant"}, {"content", text.empty() ? Json(nullptr) : Json(text)}};
  if (!slots.empty()) {
    Json calls = Json::array();
    std::size_t position = 0;
    for (auto& [index, slot] : slots) {
      if (slot.id.empty()) slot.id = "call_" + std::to_string(position);
      ++position;
      const std::string arguments = slot.arguments.empty() ? "{}" : slot.arguments;
      calls.push_back({{"id", slot.id},
                       {"type", "function"},
                       {"function", {{"name", slot.name}, {"arguments", arguments}}}});
      ToolCall call{slot.id, slot.name, Json::object()};
      Json parsed;
      // Arguments cut mid-JSON (the output limit) are never run with a
      // made-up input; the stored text stays as it came.
      if (common::parse_outside_json(arguments, parsed) && parsed.is_object()) call.input = std::move(parsed);
      else call.input_cut = true;
      result.tool_calls.push_back(std::move(call));
    }
    message["tool_calls"] = std::move(calls);
  }
  append(std::move(message));

  if (!result.tool_calls.empty()) result.stop_reason = "tool_use";
  else if (finish == "length") result.stop_reason = "max_tokens";
  else result.stop_reason = "end";
  return result;
}

std::optional<int> FireworksAdapter::maybe_compact(long context_limit, bool aggressive) {
  compaction_failure_.clear();
  before_compaction_check();
  if (!aggressive) {
    const long threshold = static_cast<long>((static_cast<long long>(context_limit) * 3) / 4);
    if (estimate_tokens() < threshold) return std::nullopt;
  }

  std::size_t cut = 0;
  std::string transcript;
  std::string model;
  {
    std::lock_guard lock(mutex_);
    auto index = aggressive ? aggressive_keep_start(messages_, context_limit) : normal_cut_index(messages_);
    if (!index || *index <= 1) return std::nullopt;
    cut = *index;
    transcript = compaction_transcript(messages_, 1, cut);
    model = model_path_;
  }

  std::string summary;
  try {
    ChatClient& client = client_for_request();
    Json body = {{"model", model},
                 {"messages", Json::array({Json{{"role", "user"}, {"content", summary_request_text(transcript)}}})},
                 {"max_tokens", SUMMARY_MAX_TOKENS}};
    const Json answer = client.complete(body);
    const Json& choices = answer.at("choices");
    summary = common::trim(string_field(choices.at(0).at("message"), "content"));
  } catch (const std::exception& e) {
    // A summary that cannot be had leaves the history as it was; the loop
    // falls back to aggressive compaction and force_fit.
    compaction_failure_ = e.what();
    if (compaction_failure_.empty()) compaction_failure_ = "the summary request failed";
    return std::nullopt;
  } catch (...) {
    compaction_failure_ = "the summary request failed";
    return std::nullopt;
  }
  if (summary.empty()) {
    compaction_failure_ = "the summary came back empty";
    return std::nullopt;
  }
  // A summary that came as the user stopped the compaction is not used.
  if (thread_cancel_requested()) {
    compaction_failure_ = "interrupted";
    return std::nullopt;
  }

  std::lock_guard lock(mutex_);
  std::vector<Json> next;
  next.reserve(messages_.size() - cut + 2);
  next.push_back(std::move(messages_[0]));
  next.push_back(summary_note(summary));
  for (std::size_t i = cut; i < messages_.size(); ++i) next.push_back(std::move(messages_[i]));
  messages_ = std::move(next);
  return static_cast<int>(cut - 1);
}

long FireworksAdapter::force_fit(long context_limit) {
  std::lock_guard lock(mutex_);
  fit_cut_input_ = false;
  return force_fit_messages(messages_, context_limit, &fit_cut_input_);
}

bool FireworksAdapter::fit_cut_input() const {
  std::lock_guard lock(mutex_);
  return fit_cut_input_;
}

}  // namespace kestrove::engine
