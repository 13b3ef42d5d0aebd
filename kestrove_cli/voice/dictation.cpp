#include "kestrove_cli/voice/dictation.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace kestrove::voice {

const char* const REC_FRAMES[8] = {"▁▂▃▄▅", "▂▃▄▅▆", "▃▄▅▆▇", "▄▅▆▇▆", "▅▆▇▆▅", "▆▇▆▅▄", "▇▆▅▄▃", "▆▅▄▃▂"};

namespace {
std::string title_of(int frame) { return std::string("🎙 Listening  ") + REC_FRAMES[frame]; }
}  // namespace

DictationController::DictationController(DictationHost& host, bool kitty_hold)
    : host_(host), mailbox_(std::make_shared<Mailbox>()), kitty_hold_(kitty_hold) {
  mailbox_->target = this;
  mailbox_->host = &host;
}

DictationController::~DictationController() {
  {
    std::lock_guard lock(mailbox_->mu);
    mailbox_->target = nullptr;
    mailbox_->host = nullptr;
  }
  for (auto* id : {&space_timer_, &anim_timer_, &watchdog_}) {
    try {
      stop_timer(*id);
    } catch (...) {
    }
  }
  if (auto t = std::move(stream_)) {
    // Nothing waits for it: the run ends by itself on its own thread.
    try {
      host_.run_worker("voice_stop", [t] { t->stop(); });
    } catch (...) {
    }
  }
}

void DictationController::stop_timer(DictationHost::TimerId& id) {
  if (!id) return;
  const auto old = id;
  id = 0;
  host_.stop_timer(old);
}

// ---- key routing -----------------------------------------------------------

bool DictationController::on_composer_key(const std::string& key, bool vim_normal_or_visual) {
  if (key == "ctrl+t") {
    if (!hold_enabled_) return false;
    try {
      toggle_dictation();
    } catch (...) {
    }
    return true;
  }
  if (key == "ks_space_up") {
    try {
      on_space_release();
    } catch (...) {
    }
    return true;
  }
  if (key != "space") {
    try {
      on_other_key();
    } catch (...) {
    }
    return false;
  }
  if (!hold_enabled_ || vim_normal_or_visual || toggle_) return false;
  return on_space() == SpaceAction::consume;
}

SpaceAction DictationController::on_space() {
  if (kitty_hold_) {
    if (!hold_active_) {
      try {
        on_space_press();
      } catch (...) {
      }
    }
    return SpaceAction::consume;  // typed at the release, or dropped during a capture
  }
  if (hold_active_) {
    hold_space_ping();
    // Held back until the capture has really started; typed if it fails.
    if (!live_) ++held_spaces_;
    return SpaceAction::consume;
  }
  return hold_space_event() == "hold" ? SpaceAction::consume : SpaceAction::type;
}

void DictationController::on_other_key() {
  reset_burst();
  if (space_timer_) {
    // A SPACE still down when the next key comes is a typed space (fast
    // typing rolls over keys): it goes in ahead of that key.
    stop_timer(space_timer_);
    insert_space();
  }
  if (!hold_active_ || toggle_) return;
  if (!live_) {
    abandon_start();
  } else if (mode_ == Mode::autorepeat_hold) {
    // Another key ends the run of autorepeated SPACEs, so the hold is over.
    end_hold_voice();
  }
}

bool DictationController::on_app_escape() {
  if (!hold_active_) return false;
  end_hold_voice();
  return true;
}

void DictationController::on_submit() {
  end_hold_voice();
  sealed_through_ = capture_seq_;
}

// ---- readiness and captures ------------------------------------------------

bool DictationController::ready(bool warn) {
  if (!hold_ready_) hold_ready_ = host_.streaming_available();
  if (*hold_ready_) return true;
  hold_enabled_ = false;
  if (warn) host_.notify("Voice dictation isn't available (sign in / check your mic).", Severity::warning, 0);
  return false;
}

void DictationController::start_ptt(Mode mode) {
  recording_ = true;
  live_ = false;
  mode_ = mode;
  held_spaces_ = 0;
  interim_.clear();
  finalized_ = strip(host_.prompt_text());
  const std::uint64_t capture = ++capture_seq_;
  std::weak_ptr<Mailbox> box = mailbox_;
  auto on_transcript = [box, capture](const std::string& text, bool is_final) {
    auto b = box.lock();
    if (!b) return;
    std::lock_guard lock(b->mu);
    if (!b->host) return;
    b->host->post_ui([box, capture, text, is_final] {
      auto b2 = box.lock();
      if (!b2 || !b2->target) return;
      b2->target->apply_voice_transcript(capture, text, is_final);
    });
  };
  auto on_error = [box, capture](const std::string& message) {
    auto b = box.lock();
    if (!b) return;
    std::lock_guard lock(b->mu);
    if (!b->host) return;
    b->host->post_ui([box, capture, message] {
      auto b2 = box.lock();
      if (!b2 || !b2->target) return;
      b2->target->capture_failed(capture, message);
    });
  };
  auto on_started = [box, capture] {
    auto b = box.lock();
    if (!b) return;
    std::lock_guard lock(b->mu);
    if (!b->host) return;
    b->host->post_ui([box, capture] {
      auto b2 = box.lock();
      if (!b2 || !b2->target) return;
      b2->target->capture_started(capture);
    });
  };
  try {
    stream_ = host_.make_transcriber(on_transcript, on_error, on_started);
    stream_->start();
  } catch (const std::exception& e) {
    recording_ = false;
    stream_.reset();
    host_.notify(std::string("Voice error: ") + e.what(), Severity::error, 0);
  } catch (...) {
    recording_ = false;
    stream_.reset();
    host_.notify("Voice error: unknown error", Severity::error, 0);
  }
}

void DictationController::capture_started(std::uint64_t capture) {
  if (capture != capture_seq_ || !recording_ || live_) return;  // ended, or an older capture
  live_ = true;
  if (mode_ == Mode::autorepeat_hold) {
    // The spaces this burst typed before the hold was recognised come out
    // again; the ones held back since are dropped.
    const std::string line = host_.line_before_cursor();
    std::size_t n = 0;
    while (n < static_cast<std::size_t>(hold_retract_) && n < line.size() && line[line.size() - 1 - n] == ' ') ++n;
    if (n) host_.delete_before_cursor(n);
  }
  // The words land after what the composer holds now.
  finalized_ = strip(host_.prompt_text());
  held_spaces_ = 0;
  hold_retract_ = 0;
  start_rec_indicator();
  host_.notify(mode_ == Mode::toggle ? "🎙 Listening… tap Ctrl+T to stop" : "🎙 Listening… release SPACE to stop",
               Severity::information, mode_ == Mode::toggle ? 3 : 2);
}

void DictationController::capture_failed(std::uint64_t capture, const std::string& message) {
  const bool starting = capture == capture_seq_ && recording_ && !live_;
  // Once running, a run reports only what the service says (it goes on).
  host_.notify((starting ? "Voice error: " : "Voice: ") + message, Severity::error, 0);
  // A capture that could not start is over: no listening state stays
  // behind, and the SPACEs it held are typed.
  if (starting) abandon_start();
}

void DictationController::abandon_start() {
  const int held = held_spaces_;
  held_spaces_ = 0;
  end_hold_voice();
  held_spaces_ = held;
  give_back_spaces();
}

void DictationController::give_back_spaces() {
  const int n = held_spaces_;
  held_spaces_ = 0;
  if (n > 0) {
    try {
      host_.insert_text(std::string(static_cast<std::size_t>(n), ' '));
    } catch (...) {
    }
  }
}

void DictationController::reset_burst() {
  sp_last_ = 0;
  sp_inserted_ = 0;
  sp_fast_ = 0;
}

void DictationController::stop_ptt() {
  stop_rec_indicator();
  recording_ = false;
  live_ = false;
  if (auto t = std::move(stream_)) {
    host_.run_worker("voice_stop", [t] {
      try {
        t->stop();
      } catch (...) {
      }
    });
  }
}

void DictationController::toggle_dictation() {
  if (hold_active_) {
    end_hold_voice();
    return;
  }
  start_toggle_voice();
}

bool DictationController::start_toggle_voice() {
  if (!ready(true)) return false;
  hold_active_ = true;
  toggle_ = true;
  start_ptt(Mode::toggle);
  if (!recording_) {
    hold_active_ = false;
    toggle_ = false;
    return false;
  }
  return true;
}

void DictationController::on_space_press() {
  stop_timer(space_timer_);
  space_timer_ = host_.start_timer(SPACE_HOLD_DELAY, false, [this] { space_became_hold(); });
}

void DictationController::space_became_hold() {
  space_timer_ = 0;  // fired: nothing to stop
  if (hold_active_) return;
  // The held SPACE is typed after all when no capture can start for it.
  if (!start_kitty_hold_voice()) insert_space();
}

void DictationController::on_space_release() {
  if (space_timer_) {
    stop_timer(space_timer_);
    insert_space();
    return;
  }
  if (!hold_active_ || toggle_) return;
  if (!live_) abandon_start();  // let go before the capture started: a typed space
  else end_hold_voice();
}

void DictationController::insert_space() {
  try {
    host_.insert_text(" ");
  } catch (...) {
  }
}

bool DictationController::start_kitty_hold_voice() {
  if (!ready(false)) return false;
  hold_active_ = true;
  toggle_ = false;
  start_ptt(Mode::kitty_hold);
  if (!recording_) {
    hold_active_ = false;
    return false;
  }
  held_spaces_ = 1;  // the held SPACE itself, typed if the capture fails to start
  return true;
}

std::string DictationController::hold_space_event() {
  const double now = host_.now();
  const double gap = now - sp_last_;
  sp_last_ = now;
  if (gap >= RUN_RESET_GAP) {
    sp_inserted_ = 0;
    sp_fast_ = 0;
  }
  if (gap < FAST_GAP) ++sp_fast_;
  else sp_fast_ = 0;
  if (sp_fast_ >= FAST_GAPS_TO_START) {
    const int r = sp_inserted_;
    sp_fast_ = 0;
    sp_inserted_ = 0;
    if (start_hold_voice()) {
      // Nothing is taken back yet: that waits for the capture to start.
      hold_retract_ = r;
      held_spaces_ = 1;
      return "hold";
    }
  }
  ++sp_inserted_;
  return "insert";
}

bool DictationController::start_hold_voice() {
  if (!ready(false)) return false;
  hold_active_ = true;
  last_space_ = host_.now();
  start_ptt(Mode::autorepeat_hold);
  if (!recording_) {
    hold_active_ = false;
    return false;
  }
  if (!watchdog_) watchdog_ = host_.start_timer(WATCHDOG_PERIOD, true, [this] { hold_space_tick(); });
  return true;
}

void DictationController::hold_space_ping() { last_space_ = host_.now(); }

void DictationController::hold_space_tick() {
  if (!hold_active_) return;
  if (host_.now() - last_space_ <= RELEASE_SILENCE) return;
  // Released before the capture started: the SPACEs were only typing.
  if (!live_) abandon_start();
  else end_hold_voice();
}

void DictationController::end_hold_voice() {
  hold_active_ = false;
  try {
    stop_timer(watchdog_);
  } catch (...) {
  }
  if (recording_) stop_ptt();
  toggle_ = false;
  sp_inserted_ = 0;
  sp_fast_ = 0;
  hold_retract_ = 0;
  held_spaces_ = 0;
}

// ---- pieces and the indicator ----------------------------------------------

void DictationController::apply_voice_transcript(std::uint64_t capture, const std::string& text, bool is_final) {
  if (capture <= sealed_through_) return;  // its text was sent already
  if (is_final) {
    if (!strip(text).empty()) finalized_ = strip(finalized_ + " " + text);
    interim_.clear();
  } else {
    interim_ = text;
  }
  host_.set_prompt(strip(finalized_ + " " + interim_));
}

void DictationController::start_rec_indicator() {
  if (!host_.show_indicator(title_of(0))) return;
  rec_frame_ = 0;
  if (!anim_timer_) anim_timer_ = host_.start_timer(REC_FRAME_PERIOD, true, [this] { rec_tick(); });
}

void DictationController::rec_tick() {
  rec_frame_ = (rec_frame_ + 1) % 8;
  try {
    host_.show_indicator(title_of(rec_frame_));
  } catch (...) {
  }
}

void DictationController::stop_rec_indicator() {
  try {
    stop_timer(anim_timer_);
    host_.hide_indicator();
  } catch (...) {
  }
}

// ---- /voice -------------------------------------------------------------------

void DictationController::voice_command(const std::string& arg) {
  const Availability a = host_.audio_available();
  if (!a.ok) {
    host_.notify(a.hint, Severity::warning, 0);
    return;
  }
  const std::string what = common::to_lower(common::trim_view(arg));
  if (what == "tap") {
    if (!host_.signed_in() && !host_.direct_provider()) {
      host_.notify("For voice, sign in (kestrove login) or set GROQ_API_KEY/OPENAI_API_KEY.", Severity::warning, 0);
      return;
    }
    host_.open_voice_modal();
  } else if (what == "off") {
    end_hold_voice();
    hold_enabled_ = false;
    host_.add_status(
        {{"🎙 Hold-to-talk off. SPACE now only types; use /voice on to re-enable, or /voice tap.", "dim"}});
  } else if (what == "on") {
    hold_enabled_ = true;
    hold_ready_.reset();
    host_.add_status({{"🎙 Dictation on", "cyan"},
                      {" — ", ""},
                      {"tap ", "dim"},
                      {"Ctrl+T", "bold"},
                      {" to start/stop (reliable); or hold SPACE in the composer. Transcript lands in the box; Enter sends.",
                       "dim"}});
  } else {
    host_.add_status(
        {{std::string("🎙 Voice dictation is ") + (hold_enabled_ ? "on" : "off") + ".", "cyan"},
         {" ", ""},
         {"Tap ", "dim"},
         {"Ctrl+T", "bold"},
         {" to start, tap again to stop — the reliable way, smooth in any terminal. Or hold SPACE in the composer (a "
          "quick tap still types a space). The transcript lands in the box to review, then Enter sends. /voice off to "
          "disable · /voice tap for record-then-transcribe.",
          "dim"}});
  }
}

}  // namespace kestrove::voice
