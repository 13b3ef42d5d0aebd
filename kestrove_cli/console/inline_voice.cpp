#include "kestrove_cli/console/inline_voice.hpp"

#include "kestrove_cli/voice/recorder.hpp"
#include "kestrove_cli/voice/stt.hpp"

namespace kestrove::console {

namespace {

class MicrophoneRecording : public Recording {
 public:
  MicrophoneRecording() { recorder_.start(); }
  std::string stop_and_transcribe() override { return voice::transcribe(recorder_.stop()); }

 private:
  voice::Recorder recorder_;
};

}  // namespace

std::optional<std::string> microphone_unavailable() {
  voice::Availability a = voice::available();
  if (a.ok) return std::nullopt;
  return a.hint;
}

std::unique_ptr<Recording> start_microphone_recording() { return std::make_unique<MicrophoneRecording>(); }

}  // namespace kestrove::console
