#include "kestrove_cli/tui/voice_screen.hpp"

#include "kestrove_cli/tui/look.hpp"
#include "kestrove_cli/voice/recorder.hpp"

namespace kestrove::tui {

using termkit::StyledText;

namespace {
StyledText recording_label(int seconds) {
  StyledText t;
  if (seconds == 0) {
    t.append("🎙  Recording…  ");
    t.append("Enter/Space to stop · Esc cancel", fg(colors::DIM));
  } else {
    t.append("🎙  Recording… " + std::to_string(seconds) + "s  ");
    t.append("Enter/Space stop · Esc cancel", fg(colors::DIM));
  }
  return t;
}
}  // namespace

VoiceScreen::VoiceScreen() : termkit::ModalView<std::string>("voice") {
  props().align_h = termkit::AlignH::center;
  props().align_v = termkit::AlignV::middle;
  auto& box = emplace<termkit::Container>(termkit::Axis::vertical, "voicedialog");
  box.props().width = termkit::Size::automatic();
  box.props().height = termkit::Size::automatic();
  box.props().padding = termkit::Edges::xy(1, 3);
  box.props().border.kind = termkit::BorderKind::thick;
  box.props().style.bg = colors::PANEL;
  label_ = &box.emplace<termkit::Static>(recording_label(0), "voicelabel");
  label_->set_wrap(false);
  bind("enter", [this] { action_stop(); }, "Stop");
  bind("space", [this] { action_stop(); }, "Stop");
  bind("escape", [this] { action_cancel(); }, "Cancel");
}

VoiceScreen::~VoiceScreen() = default;

void VoiceScreen::on_mount() {
  try {
    auto rec = std::make_unique<voice::Recorder>();
    rec->start();
    recorder_ = std::move(rec);
  } catch (const std::exception& e) {
    recorder_.reset();
    StyledText t;
    t.append("Mic error:", fg(colors::RED_ANSI));
    t.append(std::string(" ") + e.what() + "  ");
    t.append("Esc to close", fg(colors::DIM));
    label_->update(t);
    return;
  }
  if (auto* a = app()) timer_ = a->set_interval(std::chrono::seconds(1), [this] { tick(); });
}

void VoiceScreen::on_unmount() {
  if (timer_) {
    if (auto* a = app()) a->cancel_timer(timer_);
    timer_ = 0;
  }
  if (recorder_) {
    // Closed from outside: the microphone must not stay open.
    try {
      recorder_->stop();
    } catch (...) {
    }
    recorder_.reset();
  }
}

void VoiceScreen::tick() {
  ++seconds_;
  label_->update(recording_label(seconds_));
}

void VoiceScreen::action_stop() {
  std::string wav;
  if (recorder_) {
    // A recorder that fails to stop gives no clip: close without one.
    try {
      wav = recorder_->stop();
    } catch (...) {
      wav.clear();
    }
    recorder_.reset();
  }
  if (wav.empty()) dismiss(std::nullopt);
  else dismiss(std::move(wav));
}

void VoiceScreen::action_cancel() {
  if (recorder_) {
    try {
      recorder_->stop();
    } catch (...) {
    }
    recorder_.reset();
  }
  dismiss(std::nullopt);
}

}  // namespace kestrove::tui
