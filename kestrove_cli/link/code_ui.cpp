#include "kestrove_cli/link/code_ui.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace kestrove::link {

void CodeUI::start(const std::string& model, const std::string& provider, const std::string& cwd,
                   const std::string& mode) {
  base_.start(model, provider, cwd, mode);
  quietly([&] { session_.activity("status", Json{{"msg", model + " (" + provider + ") · " + mode}}); });
}

void CodeUI::agent_text(const std::string& text) {
  base_.agent_text(text);
  buffer_ += text;
  quietly([&] { session_.activity("text", Json{{"text", text}}); });
}

void CodeUI::agent_text_end() {
  base_.agent_text_end();
  quietly([&] { session_.activity("text", Json{{"end", true}}); });
  std::string text;
  text.swap(buffer_);
  if (!common::is_blank(text)) quietly([&] { session_.message("assistant", text, Json::array()); });
}

void CodeUI::tool_call(const std::string& name, const std::string& detail) {
  base_.tool_call(name, detail);
  last_tool_ = name;
  quietly([&] {
    SessionUpdate u;
    u.status = "working";
    session_.update(u);
  });
  quietly([&] { session_.activity("tool_call", Json{{"name", name}, {"detail", detail}}); });
}

void CodeUI::tool_result(const std::string& summary, int extra_lines, bool is_error,
                         const std::optional<std::string>& full) {
  base_.tool_result(summary, extra_lines, is_error, full);
  quietly([&] {
    session_.activity("tool_result",
                      Json{{"summary", summary}, {"extra_lines", extra_lines}, {"is_error", is_error}});
  });
  if (std::find(MUTATING_TOOLS.begin(), MUTATING_TOOLS.end(), last_tool_) != MUTATING_TOOLS.end())
    quietly([&] { session_.push_diff(); });
  last_tool_.clear();
}

void CodeUI::status(const std::string& msg, const std::string& style) {
  base_.status(msg, style);
  quietly([&] { session_.activity("status", Json{{"msg", msg}}); });
}

void CodeUI::warning(const std::string& msg) {
  base_.warning(msg);
  quietly([&] { session_.activity("status", Json{{"msg", msg}}); });
}

void CodeUI::todos(const engine::Json& items) {
  base_.todos(items);
  quietly([&] { session_.activity("status", Json{{"todos", items}}); });
}

void CodeUI::replay(const std::vector<engine::Json>& messages) {
  quietly([&] { base_.replay(messages); });
}

bool CodeUI::confirm(const std::string& action, const std::string& detail) {
  base_.status("awaiting approval on your Code surfaces: " + action + " — " + detail, "yellow");
  try {
    return session_.await_approval(action, detail, APPROVAL_TIMEOUT);
  } catch (...) {
    return false;
  }
}

bool CodeUI::confirm_diff(const std::string& title, const std::string& /*diff*/) {
  base_.status("awaiting approval on your Code surfaces: change to " + title, "yellow");
  try {
    return session_.await_approval("apply change", title, APPROVAL_TIMEOUT);
  } catch (...) {
    return false;
  }
}

void CodeUI::finish(bool ok, const std::optional<std::string>& note) {
  base_.finish(ok, note);
  account::DiffStats d;
  quietly([&] { d = session_.push_diff(); });
  quietly([&] {
    SessionUpdate u;
    u.status = d.added + d.removed > 0 ? "ready_for_review" : "completed";
    session_.update(u);
  });
  quietly([&] {
    session_.activity("done", Json{{"ok", ok}, {"note", note ? Json(*note) : Json(nullptr)}});
  });
}

}  // namespace kestrove::link
