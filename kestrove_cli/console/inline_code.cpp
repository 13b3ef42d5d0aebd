#include "kestrove_cli/console/inline_code.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "kestrove_cli/link/peer_name.hpp"

namespace kestrove::console {

namespace {

template <class F>
void quietly(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

void set_status(link::CodeSession& session, const std::string& status) {
  quietly([&] {
    link::SessionUpdate u;
    u.status = status;
    session.update(u);
  });
}

}  // namespace

// --- RacingCodeUI ------------------------------------------------------------

RacingCodeUI::RacingCodeUI(InlineUI& inner, link::CodeSession& session)
    : link::CodeUI(inner, session), inner_(inner), session_(session) {}

bool RacingCodeUI::confirm(const std::string& action, const std::string& detail) {
  if (!inner_.can_ask()) return link::CodeUI::confirm(action, detail);
  return race(action, detail, [&] { return inner_.confirm(action, detail); });
}

bool RacingCodeUI::confirm_diff(const std::string& title, const std::string& diff) {
  if (!inner_.can_ask()) return link::CodeUI::confirm_diff(title, diff);
  return race("apply change", title, [&] { return inner_.confirm_diff(title, diff); });
}

bool RacingCodeUI::race(const std::string& action, const std::string& detail, const std::function<bool()>& local) {
  // Without the relay nobody else can answer: the terminal asks alone.
  if (!session_.connected()) return local();
  const std::string id = link::random_hex(32);
  std::shared_ptr<link::PendingApproval> answer;
  try {
    answer = session_.approvals().insert(id);
    session_.activity("approval_request", link::Json{{"request_id", id},
                                                     {"kind", "confirm"},
                                                     {"action", action},
                                                     {"detail", detail},
                                                     {"notify", true},
                                                     {"summary", "Approve: " + action}});
  } catch (...) {
    // Asking the surfaces failed: no entry is left for them to answer.
    quietly([&] { session_.approvals().remove(id); });
    return local();
  }
  set_status(session_, "needs_input");

  // A surface's answer (or a stop, or closing the session) ends the
  // terminal question; the terminal's answer ends the watch.
  QuestionBreaker breaker;
  std::thread watch([&] {
    while (!answer->wait_for(std::chrono::hours(24))) {
    }
    breaker.trip();
  });
  bool here = false;
  {
    QuestionBreakScope scope(breaker);
    try {
      here = local();
    } catch (...) {
      here = false;
    }
  }
  const bool local_first = answer->answer(here);
  watch.join();
  const bool decision = local_first ? here : answer->approved();
  quietly([&] { session_.approvals().remove(id); });
  set_status(session_, "working");
  if (!local_first) inner_.status(decision ? "approved on your Code surface" : "refused on your Code surface");
  return decision;
}

// --- InlineCodeMirror --------------------------------------------------------

std::string code_session_title(const std::string& folder) {
  std::string f = folder;
  while (!f.empty() && f.back() == '/') f.pop_back();
  const std::size_t slash = f.rfind('/');
  std::string name = slash == std::string::npos ? f : f.substr(slash + 1);
  return name.empty() ? "session" : name;
}

InlineCodeMirror::InlineCodeMirror(link::CodeSessionOptions options)
    : session_(std::make_unique<link::CodeSession>(std::move(options))) {
  // The link's thread only hands work over: the prompt goes to the line
  // editor's queue, a stop to the agent's cancel flag.
  session_->on_prompt([this](const std::string& text, const link::Json&, std::optional<std::int64_t>) {
    std::function<void(std::string)> prompt;
    {
      std::lock_guard lock(mu_);
      prompt = prompt_;
    }
    if (prompt) prompt(text);
  });
  session_->on_stop([this] {
    {
      // Called under the lock (it only sets a cancel flag), so once
      // set_stop returns no stop reaches the agent it replaced.
      std::lock_guard lock(mu_);
      if (stop_) stop_();
    }
    // A stopped run asks nothing more: a question waiting for an answer
    // is refused.
    session_->approvals().refuse_all();
  });
}

InlineCodeMirror::~InlineCodeMirror() {
  quietly([&] { session_->close(); });
  if (connecting_.joinable()) connecting_.join();
  // The session's client threads end here, before the callbacks' state.
  session_.reset();
}

engine::AgentUI& InlineCodeMirror::wrap(InlineUI& inner) {
  for (auto& [ui, wrapper] : wrappers_)
    if (ui == &inner) return *wrapper;
  wrappers_.emplace_back(&inner, std::make_unique<RacingCodeUI>(inner, *session_));
  return *wrappers_.back().second;
}

void InlineCodeMirror::set_stop(std::function<void()> stop) {
  std::lock_guard lock(mu_);
  stop_ = std::move(stop);
}

void InlineCodeMirror::set_prompt_callback(std::function<void(std::string)> on_prompt) {
  std::lock_guard lock(mu_);
  prompt_ = std::move(on_prompt);
}

void InlineCodeMirror::connect() {
  if (connecting_.joinable()) connecting_.join();
  connecting_ = std::thread([this] { quietly([&] { session_->connect(); }); });
}

std::optional<std::string> InlineCodeMirror::session_url() { return link::session_url(session_->session_id()); }

void InlineCodeMirror::complete_and_close() {
  set_status(*session_, "completed");
  quietly([&] { session_->close(); });
}

std::unique_ptr<CodeMirror> make_code_mirror(const engine::Config& config, const std::string& session_id) {
  link::CodeSessionOptions o;
  o.cwd = config.cwd.string();
  o.title = code_session_title(o.cwd);
  o.session_id = session_id;
  o.model = config.model;
  o.effort = config.effort;
  o.mode = config.permission_mode;
  return std::make_unique<InlineCodeMirror>(std::move(o));
}

}  // namespace kestrove::console
