// The application's side of its dialogs: the agent's question dialogs that
// a stop closes, the link approvals race against, and the rewind flow.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "kestrove_cli/engine/adapters/base.hpp"
#include "kestrove_cli/tui/approval_race.hpp"
#include "kestrove_cli/tui/bridge.hpp"
#include "kestrove_cli/tui/kestrove_app.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/engine/permissions.hpp"
#include "kestrove_cli/tui/permissions_screen.hpp"
#include "kestrove_cli/tui/pickers.hpp"

namespace kestrove::tui {

namespace {

// The images a stored user message carries, in either message shape.
std::size_t image_parts(const engine::Json& message) {
  if (!message.is_object()) return 0;
  auto content = message.find("content");
  if (content == message.end() || !content->is_array()) return 0;
  std::size_t n = 0;
  for (const auto& part : *content) {
    if (!part.is_object()) continue;
    const std::string type = part.value("type", "");
    if (type == "image_url" || type == "image") ++n;
  }
  return n;
}

}  // namespace

void KestroveApp::forget_approval(termkit::ViewHandle h) {
  std::erase_if(approvals_, [&](const termkit::ViewHandle& o) { return o.serial == h.serial; });
}

std::size_t KestroveApp::open_approvals() const { return approvals_.size(); }

std::shared_ptr<ApprovalLink> KestroveApp::approval_link() const {
  std::lock_guard lock(link_mu_);
  return approval_link_;
}

void KestroveApp::set_approval_link(std::shared_ptr<ApprovalLink> link) {
  std::lock_guard lock(link_mu_);
  approval_link_ = std::move(link);
}

void KestroveApp::_open_rewind() {
  if (busy_ || !slot_) return;
  try {
    std::vector<engine::UserTurn> turns;
    try {
      turns = slot_->agent().user_turns();
    } catch (...) {
      turns.clear();
    }
    if (turns.empty()) {
      notify("Nothing to rewind to yet.");
      return;
    }
    push_view(std::make_unique<RewindScreen>(std::move(turns)), [this](std::optional<long> r) { _do_rewind(r); });
  } catch (const std::exception& e) {
    notify("Couldn't open rewind: " + std::string(e.what()), {}, "warning");
  }
}

void KestroveApp::_do_rewind(std::optional<long> index) {
  if (!index || !slot_) return;
  // A run started while the picker was open owns the conversation now.
  if (busy_) {
    notify("Busy — finish the current task first.", {}, "warning");
    return;
  }
  engine::Agent& agent = slot_->agent();
  // What the user typed and attached, where the agent knows it: the stored
  // text may hold expanded files, which a resend would send again.
  std::string text;
  std::vector<std::string> images;
  std::size_t sent_images = 0;
  try {
    for (const auto& t : agent.user_turns()) {
      if (t.index != *index) continue;
      text = t.typed.value_or(t.text);
      images = t.images;
    }
    // A resumed conversation holds its images without their files.
    agent.adapter().lend_messages([&](const std::vector<engine::Json>& messages) {
      if (*index >= 0 && static_cast<std::size_t>(*index) < messages.size())
        sent_images = image_parts(messages[static_cast<std::size_t>(*index)]);
    });
  } catch (...) {
  }
  int removed = 0;
  try {
    removed = agent.rewind_to(*index);
  } catch (...) {
    removed = 0;
  }
  if (removed <= 0) {
    notify("Couldn't rewind to that message.", {}, "warning");
    return;
  }
  _clear_log();
  try {
    // Lent, not copied: a long conversation is not held twice.
    agent.adapter().lend_messages([&](const std::vector<engine::Json>& messages) { slot_->ui().replay(messages); });
  } catch (...) {
  }
  prompt().set_text(text);
  composer_.pending_images.clear();
  std::size_t restored = 0;
  for (const auto& image : images)
    if (_attach_image(image, false)) ++restored;
  _render_attachments();
  _update_ctx_meter();
  prompt().focus();
  notify("Rewound — dropped " + std::to_string(removed) + " message(s). Edit and resend.");
  // A resend without them must not look like the same prompt.
  const std::size_t expected = std::max(images.size(), sent_images);
  const std::size_t lost = expected > restored ? expected - restored : 0;
  if (lost > 0)
    notify("Couldn't restore " + std::to_string(lost) + (lost == 1 ? " image" : " images") +
               " of that message — attach again before resending.",
           {}, "warning");
}

void KestroveApp::_open_model_picker() {
  std::vector<std::string> models;
  try {
    models = engine::available_models();
  } catch (...) {
  }
  push_view(std::make_unique<ModelPicker>(std::move(models), config_.snapshot().model),
            [this](std::optional<std::string> id) {
              if (id) _switch_model(*id);
            });
}

void KestroveApp::_open_mode_picker() {
  std::vector<std::string> modes(engine::MODES.begin(), engine::MODES.end());
  push_view(std::make_unique<ModePicker>(std::move(modes), config_.snapshot().permission_mode),
            [this](std::optional<std::string> mode) {
              if (mode) _set_mode(*mode);
            });
}

void KestroveApp::_open_permissions() {
  auto editor = std::make_unique<PermissionsScreen>(
      config_.snapshot().cwd, [this](const std::string& message, const std::string& severity) {
        notify(message, {}, severity);
      });
  push_view(std::move(editor), [this](std::optional<Closed>) {
    // The running agent takes the edited rules only now.
    if (!slot_) return;
    try {
      slot_->agent().reload_permissions();
    } catch (...) {
    }
  });
}

}  // namespace kestrove::tui
