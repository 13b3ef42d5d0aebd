#include "kestrove_cli/tui/code_mirror.hpp"

#include <sstream>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/engine/adapters/base.hpp"
#include "kestrove_cli/link/code_session.hpp"
#include "kestrove_cli/tui/approval_race.hpp"
#include "kestrove_cli/tui/code_sender.hpp"

namespace kestrove::tui {

namespace {

std::string words_joined(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return common::join(words, " ");
}

std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump();
}

Json item(const char* kind, Json payload) { return Json{{"kind", kind}, {"payload", std::move(payload)}}; }

class QueuedApprovalLink : public ApprovalLink {
 public:
  QueuedApprovalLink(std::shared_ptr<link::CodeSession> s, std::shared_ptr<CodeSender> tx)
      : s_(std::move(s)), tx_(std::move(tx)) {}
  std::shared_ptr<link::PendingApproval> enter(const std::string& id) override { return s_->approvals().insert(id); }
  void remove(const std::string& id) override { s_->approvals().remove(id); }
  void activity(const std::string& kind, const Json& payload) override {
    if (!tx_->post([s = s_, kind, payload] { s->activity(kind, payload); }))
      throw std::runtime_error("the Code link is closing");
  }
  void set_status(const std::string& status) override {
    tx_->post([s = s_, status] {
      link::SessionUpdate u;
      u.status = status;
      s->update(u);
    });
  }

 private:
  std::shared_ptr<link::CodeSession> s_;
  std::shared_ptr<CodeSender> tx_;
};

}  // namespace

Backfill backfill_items(const std::vector<Json>& messages) {
  Backfill out;
  for (const Json& m : messages) {
    if (!m.is_object()) continue;
    const std::string role = m.value("role", "");
    const auto content = m.find("content");
    const bool has_text = content != m.end() && content->is_string() && !common::is_blank(content->get<std::string>());
    if (role == "user") {
      if (!has_text) continue;
      const std::string text = common::trim(content->get<std::string>());
      out.items.push_back(
          item("message", Json{{"role", "user"}, {"content", common::cp_prefix(text, BACKFILL_USER_CHARS)}}));
      if (!out.title) out.title = common::cp_prefix(words_joined(text), BACKFILL_TITLE_CHARS);
    } else if (role == "assistant") {
      if (has_text)
        out.items.push_back(item("message", Json{{"role", "assistant"},
                                                 {"content", common::cp_prefix(content->get<std::string>(),
                                                                               BACKFILL_ASSISTANT_CHARS)}}));
      const auto calls = m.find("tool_calls");
      if (calls == m.end() || !calls->is_array()) continue;
      for (const Json& call : *calls) {
        if (!call.is_object()) continue;
        const Json fn = call.value("function", Json::object());
        const std::string name = fn.is_object() ? text_of(fn.value("name", Json())) : "";
        const std::string args = fn.is_object() ? text_of(fn.value("arguments", Json())) : "";
        out.items.push_back(
            item("tool_call", Json{{"name", name}, {"detail", common::cp_prefix(args, BACKFILL_DETAIL_CHARS)}}));
      }
    } else if (role == "tool") {
      const std::string text = content == m.end() ? "" : text_of(*content);
      out.items.push_back(item("tool_result", Json{{"summary", common::cp_prefix(text, BACKFILL_SUMMARY_CHARS)}}));
    }
  }
  return out;
}

std::optional<long> user_turn_position(const std::vector<Json>& messages, long ordinal) {
  if (ordinal < 0) return std::nullopt;
  long seen = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!messages[i].is_object() || messages[i].value("role", "") != "user") continue;
    if (seen++ == ordinal) return static_cast<long>(i);
  }
  return std::nullopt;
}

bool rewind_user_turn(engine::Adapter& adapter, long ordinal) {
  try {
    const auto at = user_turn_position(adapter.dump_messages(), ordinal);
    if (!at) return false;
    adapter.rewind_to(*at);
    return true;
  } catch (...) {
    return false;
  }
}

std::string files_note(const std::vector<std::string>& files) {
  if (files.empty()) return {};
  std::string note = std::string("\n\n") + FILES_NOTE_HEAD;
  for (const auto& f : files) note += "\n- " + f;
  return note;
}

std::shared_ptr<ApprovalLink> queued_approval_link(std::shared_ptr<link::CodeSession> session,
                                                   std::shared_ptr<CodeSender> sender) {
  return std::make_shared<QueuedApprovalLink>(std::move(session), std::move(sender));
}

}  // namespace kestrove::tui
