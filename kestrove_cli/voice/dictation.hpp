#pragma once
// Dictation in the composer, as pure logic: the key rules (Ctrl+T, SPACE
// held on terminals that report releases, SPACE autorepeat elsewhere), the
// captures with their readiness test, watchdog and level-meter title, the
// merging of transcript pieces into the composer, and the /voice command.
// Everything outside (clock, timers, workers, the composer, notices, the
// transcriber) comes through DictationHost, so every timeline runs in a
// test without a terminal or a microphone.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrove_cli/voice/streaming.hpp"
#include "kestrove_cli/voice/stt.hpp"

namespace kestrove::voice {

/// Seconds a SPACE must be held on a key-release terminal to dictate.
inline constexpr double SPACE_HOLD_DELAY = 0.18;
/// Autorepeat: a gap of at least this starts a new run of SPACEs.
inline constexpr double RUN_RESET_GAP = 0.6;
/// Autorepeat: a gap under this counts as a repeat.
inline constexpr double FAST_GAP = 0.09;
/// Autorepeat: consecutive fast gaps that start a capture.
inline constexpr int FAST_GAPS_TO_START = 2;
/// Autorepeat capture: release detector period and the silence that ends it.
inline constexpr double WATCHDOG_PERIOD = 0.1;
inline constexpr double RELEASE_SILENCE = 0.3;
/// Level-meter frame period.
inline constexpr double REC_FRAME_PERIOD = 0.18;
/// The level meter's frames, shown in turn.
extern const char* const REC_FRAMES[8];

enum class Severity { information, warning, error };

/// What a SPACE press does (the dictation keys on, no Ctrl+T capture, vim
/// not in its normal or visual mode).
enum class SpaceAction {
  type,     ///< an ordinary space
  consume,  ///< swallowed: a capture starts or runs, or the tap-or-hold timer is armed
};

/// One piece of a status line: text and a style ("", "dim", "cyan",
/// "bold").
struct Span {
  std::string text;
  std::string style;
  bool operator==(const Span&) const = default;
};

/// What dictation needs of the application. Every call comes on the UI
/// thread, except post_ui, which the transcriber's thread calls.
class DictationHost {
 public:
  using TimerId = std::uint64_t;
  virtual ~DictationHost() = default;
  /// Monotonic seconds.
  virtual double now() = 0;
  /// A UI-thread timer calling fn after seconds (again every seconds when
  /// repeat) until stopped. Ids are never 0.
  virtual TimerId start_timer(double seconds, bool repeat, std::function<void()> fn) = 0;
  virtual void stop_timer(TimerId id) = 0;
  /// Hands fn to the UI thread and returns at once. Any thread.
  virtual void post_ui(std::function<void()> fn) = 0;
  /// Runs fn on a named, non-exclusive thread worker; its end and its
  /// failure are not reported.
  virtual void run_worker(const std::string& name, std::function<void()> fn) = 0;

  virtual bool streaming_available() = 0;
  /// A new transcriber for one capture (may throw). Its start() must not
  /// block for long: readiness comes through on_started.
  virtual std::shared_ptr<Transcriber> make_transcriber(TranscriptCallback on_transcript, ErrorCallback on_error,
                                                        StartedCallback on_started) = 0;
  virtual Availability audio_available() = 0;
  virtual bool signed_in() = 0;
  virtual bool direct_provider() = 0;

  /// The composer's text ("" without a composer).
  virtual std::string prompt_text() = 0;
  /// Replaces the composer's text and puts the cursor at the end.
  virtual void set_prompt(const std::string& text) = 0;
  /// Types text at the cursor.
  virtual void insert_text(const std::string& text) = 0;
  /// The cursor's line up to the cursor.
  virtual std::string line_before_cursor() = 0;
  /// Deletes n characters before the cursor on its line.
  virtual void delete_before_cursor(std::size_t n) = 0;
  /// Shows the recording style and the border title; false when the
  /// composer cannot be found.
  virtual bool show_indicator(const std::string& title) = 0;
  /// Removes the recording style and empties the border title.
  virtual void hide_indicator() = 0;

  virtual void notify(const std::string& message, Severity severity, double timeout) = 0;
  virtual void add_status(const std::vector<Span>& spans) = 0;
  /// Opens the record-then-transcribe dialog.
  virtual void open_voice_modal() = 0;
};

/// The dictation state of one application. UI thread only; the transcriber
/// callbacks it hands out are safe from any thread and after its end.
class DictationController {
 public:
  /// kitty_hold: the terminal reports key releases (read once).
  DictationController(DictationHost& host, bool kitty_hold);
  ~DictationController();
  DictationController(const DictationController&) = delete;
  DictationController& operator=(const DictationController&) = delete;

  // ---- key routing ----
  /// The composer's first key rules. key: "ctrl+t", "ks_space_up",
  /// "space", anything else (which goes to on_other_key). vim_normal_or_visual:
  /// vim-style editing is in its normal or visual mode. True when the key
  /// was consumed.
  bool on_composer_key(const std::string& key, bool vim_normal_or_visual);
  /// A SPACE press that passed the composer's conditions (see SpaceAction).
  SpaceAction on_space();
  /// Any other key reached the composer, before the composer handles it:
  /// a burst of SPACEs is over. The autorepeat counts start again, spaces
  /// held back for a capture that has not started are typed (ahead of the
  /// key), a tap-or-hold timer types its space, and a SPACE-autorepeat
  /// capture ends.
  void on_other_key();
  /// Esc that reached the application: ends a running capture (true,
  /// consumed); false when none runs.
  bool on_app_escape();
  /// Enter submitted the composer (its text already read): ends a running
  /// capture, and pieces of every capture so far are dropped from now on,
  /// so that the sent text never comes back.
  void on_submit();
  /// /voice with its argument text (the caller refuses it while busy).
  void voice_command(const std::string& arg);

  // ---- the operations behind the keys ----
  void toggle_dictation();
  bool start_toggle_voice();
  void on_space_press();
  void space_became_hold();
  void on_space_release();
  void insert_space();
  bool start_kitty_hold_voice();
  /// "hold" (a capture is starting: this SPACE is held back) or "insert".
  std::string hold_space_event();
  bool start_hold_voice();
  void hold_space_ping();
  void hold_space_tick();
  void end_hold_voice();
  /// Merges one piece of capture `capture` into the composer.
  void apply_voice_transcript(std::uint64_t capture, const std::string& text, bool is_final);
  /// Capture `capture` has really started (the microphone is open and
  /// audio flows): the listening state shows, and a SPACE-autorepeat hold
  /// takes back the spaces its burst typed.
  void capture_started(std::uint64_t capture);
  /// Capture `capture` reported a failure: shown; when it had not started
  /// yet it is over, and spaces held back while it was starting are typed.
  void capture_failed(std::uint64_t capture, const std::string& message);

  // ---- state, for the application and tests ----
  bool hold_enabled() const { return hold_enabled_; }
  std::optional<bool> hold_ready() const { return hold_ready_; }
  bool hold_active() const { return hold_active_; }
  bool toggle() const { return toggle_; }
  bool recording() const { return recording_; }
  /// The running capture has really started.
  bool live() const { return live_; }
  /// SPACEs held back while a SPACE-autorepeat capture starts.
  int held_spaces() const { return held_spaces_; }
  bool kitty_hold() const { return kitty_hold_; }
  int hold_retract() const { return hold_retract_; }
  int rec_frame() const { return rec_frame_; }
  const std::string& finalized() const { return finalized_; }
  const std::string& interim() const { return interim_; }

 private:
  enum class Mode { toggle, kitty_hold, autorepeat_hold };

  bool ready(bool warn);
  void start_ptt(Mode mode);
  void stop_ptt();
  /// Ends a capture that has not started and types the spaces it held.
  void abandon_start();
  void give_back_spaces();
  void reset_burst();
  void start_rec_indicator();
  void rec_tick();
  void stop_rec_indicator();
  void stop_timer(DictationHost::TimerId& id);

  // The road from a transcriber's thread back to this object: closed when
  // the controller ends, so late pieces of a draining run go nowhere.
  struct Mailbox {
    std::mutex mu;
    DictationController* target = nullptr;
    DictationHost* host = nullptr;
  };

  DictationHost& host_;
  std::shared_ptr<Mailbox> mailbox_;
  bool hold_enabled_ = true;
  std::optional<bool> hold_ready_;
  bool hold_active_ = false;
  bool toggle_ = false;
  bool kitty_hold_;
  DictationHost::TimerId space_timer_ = 0;
  std::shared_ptr<Transcriber> stream_;
  bool recording_ = false;  // a transcriber runs (starting or live)
  bool live_ = false;       // ... and its capture has really started
  Mode mode_ = Mode::toggle;
  int held_spaces_ = 0;     // SPACEs to type if the starting capture fails
  DictationHost::TimerId anim_timer_ = 0;
  int rec_frame_ = 0;
  std::string finalized_;
  std::string interim_;
  double last_space_ = 0;
  DictationHost::TimerId watchdog_ = 0;
  double sp_last_ = 0;
  int sp_inserted_ = 0;
  int sp_fast_ = 0;
  int hold_retract_ = 0;
  std::uint64_t capture_seq_ = 0;     // captures started so far
  std::uint64_t sealed_through_ = 0;  // pieces of captures up to this are dropped
};

}  // namespace kestrove::voice
