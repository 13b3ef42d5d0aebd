#pragma once
// VoiceScreen: the record-then-transcribe dialog. It records a clip while
// open and closes with its WAV bytes (Enter or SPACE) or with nothing (Esc,
// a microphone that failed, an empty clip).
#include <memory>
#include <string>

#include "kestrove_cli/termkit/app.hpp"
#include "kestrove_cli/termkit/widgets.hpp"

namespace kestrove::voice {
class Recorder;
}

namespace kestrove::tui {

class VoiceScreen : public termkit::ModalView<std::string> {
 public:
  VoiceScreen();
  ~VoiceScreen() override;

  void on_mount() override;
  void on_unmount() override;
  void action_stop();
  void action_cancel();
  /// Whole seconds since it opened (UI thread).
  int seconds() const { return seconds_; }

 private:
  void tick();
  std::unique_ptr<voice::Recorder> recorder_;
  termkit::Static* label_ = nullptr;
  termkit::TimerId timer_ = 0;
  int seconds_ = 0;
};

}  // namespace kestrove::tui
