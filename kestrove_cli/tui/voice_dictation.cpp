#include "kestrove_cli/tui/voice_dictation.hpp"

#include <any>
#include <chrono>
#include <optional>

#include "kestrove_cli/engine/auth_services.hpp"
#include "kestrove_cli/tui/kestrove_app.hpp"
#include "kestrove_cli/tui/look.hpp"
#include "kestrove_cli/tui/voice_screen.hpp"
#include "kestrove_cli/voice/dictation.hpp"
#include "kestrove_cli/voice/streaming.hpp"
#include "kestrove_cli/voice/stt.hpp"

namespace kestrove::tui {

using termkit::StyledText;
using voice::Severity;

namespace {

// The application as the dictation controller sees it.
class AppHost : public voice::DictationHost {
 public:
  explicit AppHost(KestroveApp& app) : app_(app) {}

  double now() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  TimerId start_timer(double seconds, bool repeat, std::function<void()> fn) override {
    const auto ms = std::chrono::milliseconds(static_cast<long>(seconds * 1000 + 0.5));
    return repeat ? app_.set_interval(ms, std::move(fn)) : app_.set_timer(ms, std::move(fn));
  }
  void stop_timer(TimerId id) override { app_.cancel_timer(id); }
  void post_ui(std::function<void()> fn) override { app_.post(std::move(fn)); }
  void run_worker(const std::string& name, std::function<void()> fn) override {
    app_.start_worker(name, [fn = std::move(fn)](termkit::Worker&) {
      fn();
      return std::any();
    });
  }
  bool streaming_available() override { return voice::streaming_available(); }
  std::shared_ptr<voice::Transcriber> make_transcriber(voice::TranscriptCallback on_t, voice::ErrorCallback on_e,
                                                       voice::StartedCallback on_started) override {
    // The UI thread does not wait for the connection: the start is reported.
    voice::StreamServices services;
    services.limits.start_wait = std::chrono::milliseconds(0);
    return std::make_shared<voice::StreamingTranscriber>(std::move(on_t), std::move(on_e), voice::SAMPLE_RATE,
                                                         std::move(services), std::move(on_started));
  }
  voice::Availability audio_available() override { return voice::available(); }
  bool signed_in() override {
    try {
      auto auth = engine::auth_services();
      return auth.is_logged_in && auth.is_logged_in();
    } catch (...) {
      return false;
    }
  }
  bool direct_provider() override { return voice::stt_backend().has_value(); }

  std::string prompt_text() override { return app_._prompt_text(); }
  void set_prompt(const std::string& text) override { app_._set_prompt(text); }
  void insert_text(const std::string& text) override {
    app_.prompt().edit([&](termkit::EditorModel& m) { m.insert(text); });
  }
  std::string line_before_cursor() override {
    const auto& m = app_.prompt().model();
    const auto c = m.cursor();
    const std::string& line = m.line(c.row);
    std::size_t byte = 0;
    for (int cp = 0; cp < c.col && byte < line.size(); ++cp) {
      ++byte;
      while (byte < line.size() && (static_cast<unsigned char>(line[byte]) & 0xc0) == 0x80) ++byte;
    }
    return line.substr(0, byte);
  }
  void delete_before_cursor(std::size_t n) override {
    app_.prompt().edit([&](termkit::EditorModel& m) {
      const auto c = m.cursor();
      m.delete_range({c.row, std::max(0, c.col - static_cast<int>(n))}, c);
    });
  }
  bool show_indicator(const std::string& title) override {
    if (!app_.screen_widgets().prompt) return false;
    auto& p = app_.prompt();
    auto& border = p.props().border;
    if (!p.has_class("-recording")) {
      saved_ = border;
      p.add_class("-recording");
    }
    // The success colour, focused or not.
    border.color = colors::GREEN;
    border.focus_color = colors::GREEN;
    border.title = title;
    border.title_style = fg(colors::GREEN);
    p.refresh();
    return true;
  }
  void hide_indicator() override {
    if (!app_.screen_widgets().prompt) return;
    auto& p = app_.prompt();
    if (p.has_class("-recording")) {
      p.props().border = saved_;
      p.remove_class("-recording");
    }
    p.props().border.title.clear();
    p.refresh();
  }
  void notify(const std::string& message, Severity s, double timeout) override {
    app_.notify(message, {}, s == Severity::information ? "information" : s == Severity::warning ? "warning" : "error",
                timeout);
  }
  void add_status(const std::vector<voice::Span>& spans) override {
    StyledText line;
    for (const auto& s : spans) {
      if (s.style == "dim") line.append(s.text, fg(colors::DIM));
      else if (s.style == "cyan") line.append(s.text, fg(colors::CYAN));
      else if (s.style == "bold") line.append(s.text, fg({}, termkit::ATTR_BOLD));
      else line.append(s.text);
    }
    app_.add_line(line, LineClass::status);
  }
  void open_voice_modal() override {
    KestroveApp* app = &app_;
    app_.push_view(std::make_unique<VoiceScreen>(), [app](std::optional<std::string> wav) {
      if (!wav || wav->empty()) return;
      app->notify("Transcribing…");
      // The "voice" worker's end is handled by the application.
      app->start_worker("voice", [clip = std::move(*wav)](termkit::Worker&) { return std::any(voice::transcribe(clip)); });
    });
  }

 private:
  KestroveApp& app_;
  termkit::Border saved_;
};

class VoiceDictation : public DictationKeys {
 public:
  VoiceDictation(KestroveApp& app, bool kitty_hold) : host_(app), c_(host_, kitty_hold) {}

  bool keys_enabled() const override { return c_.hold_enabled(); }
  bool unavailable() const override {
    const std::optional<bool> ready = c_.hold_ready();
    return ready && !*ready;
  }
  bool capturing() const override { return c_.hold_active(); }
  bool toggle_capture() const override { return c_.toggle(); }
  void toggle() override { c_.toggle_dictation(); }
  void space_release() override { c_.on_space_release(); }
  SpaceVerdict space() override {
    return c_.on_space() == voice::SpaceAction::consume ? SpaceVerdict::consume : SpaceVerdict::type;
  }
  void other_key() override { c_.on_other_key(); }
  void end_capture() override { c_.end_hold_voice(); }
  void submitted() override { c_.on_submit(); }

  voice::DictationController& controller() { return c_; }

 private:
  AppHost host_;
  voice::DictationController c_;
};

}  // namespace

std::unique_ptr<DictationKeys> make_voice_dictation(KestroveApp& app, bool kitty_hold) {
  return std::make_unique<VoiceDictation>(app, kitty_hold);
}

void voice_command(KestroveApp& app, const std::string& arg) {
  auto* v = dynamic_cast<VoiceDictation*>(app.composer_state().dictation.get());
  if (!v) {
    app.notify("Voice input is not available in this session.", {}, "warning");
    return;
  }
  v->controller().voice_command(arg);
}

}  // namespace kestrove::tui
