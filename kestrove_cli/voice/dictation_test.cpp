// ctest-label: voice.dictation
#include "kestrove_cli/voice/dictation.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace kestrove::voice {
namespace {

struct FakeTranscriber : Transcriber {
  TranscriptCallback on_transcript;
  ErrorCallback on_error;
  StartedCallback on_started;
  bool auto_start = true;  // reports the capture started from start()
  int starts = 0, stops = 0;
  void start() override {
    ++starts;
    if (auto_start) on_started();
  }
  void stop() override { ++stops; }
};

// The application as dictation sees it: a virtual clock with timers, a
// one-line composer with a cursor, and records of what was shown.
struct FakeHost : DictationHost {
  double t = 100.0;
  struct Timer {
    double due, period;
    bool repeat;
    std::function<void()> fn;
  };
  std::map<TimerId, Timer> timers;
  TimerId next_id = 1;
  std::vector<std::function<void()>> posts;
  std::vector<std::string> workers;
  bool ready = true, logged_in = true, direct = false, mic_ok = true, auto_start = true;
  std::string start_error;
  std::vector<std::shared_ptr<FakeTranscriber>> made;
  std::string text;
  std::size_t cursor = 0;
  std::string title;
  bool recording_style = false, composer_present = true;
  std::vector<std::string> titles, notices;
  std::vector<std::vector<Span>> status;
  int modals = 0, readiness_tests = 0;

  double now() override { return t; }
  TimerId start_timer(double seconds, bool repeat, std::function<void()> fn) override {
    timers[next_id] = {t + seconds, seconds, repeat, std::move(fn)};
    return next_id++;
  }
  void stop_timer(TimerId id) override { timers.erase(id); }
  void post_ui(std::function<void()> fn) override { posts.push_back(std::move(fn)); }
  void run_worker(const std::string& name, std::function<void()> fn) override {
    workers.push_back(name);
    fn();
  }
  bool streaming_available() override {
    ++readiness_tests;
    return ready;
  }
  std::shared_ptr<Transcriber> make_transcriber(TranscriptCallback on_t, ErrorCallback on_e,
                                                StartedCallback on_s) override {
    if (!start_error.empty()) throw std::runtime_error(start_error);
    auto f = std::make_shared<FakeTranscriber>();
    f->on_transcript = std::move(on_t);
    f->on_error = std::move(on_e);
    f->on_started = std::move(on_s);
    f->auto_start = auto_start;
    made.push_back(f);
    return f;
  }
  Availability audio_available() override {
    return mic_ok ? Availability{true, ""} : Availability{false, "Audio capture unavailable (x). Reinstall the CLI, or check mic/OS audio."};
  }
  bool signed_in() override { return logged_in; }
  bool direct_provider() override { return direct; }
  std::string prompt_text() override { return text; }
  void set_prompt(const std::string& s) override {
    text = s;
    cursor = s.size();
  }
  void insert_text(const std::string& s) override {
    text.insert(cursor, s);
    cursor += s.size();
  }
  std::string line_before_cursor() override {
    const auto nl = text.rfind('\n', cursor ? cursor - 1 : 0);
    const std::size_t b = nl == std::string::npos ? 0 : nl + 1;
    return text.substr(b, cursor - b);
  }
  void delete_before_cursor(std::size_t n) override {
    text.erase(cursor - n, n);
    cursor -= n;
  }
  bool show_indicator(const std::string& s) override {
    if (!composer_present) return false;
    recording_style = true;
    title = s;
    titles.push_back(s);
    return true;
  }
  void hide_indicator() override {
    recording_style = false;
    title.clear();
  }
  void notify(const std::string& m, Severity s, double) override {
    notices.push_back((s == Severity::information ? "i:" : s == Severity::warning ? "w:" : "e:") + m);
  }
  void add_status(const std::vector<Span>& spans) override { status.push_back(spans); }
  void open_voice_modal() override { ++modals; }

  // Moves the clock to `to`, firing due timers in order.
  void advance_to(double to) {
    for (;;) {
      auto best = timers.end();
      for (auto it = timers.begin(); it != timers.end(); ++it)
        if (it->second.due <= to && (best == timers.end() || it->second.due < best->second.due)) best = it;
      if (best == timers.end()) break;
      t = best->second.due;
      const TimerId id = best->first;
      auto fn = best->second.fn;
      if (best->second.repeat) best->second.due += best->second.period;
      else timers.erase(best);
      fn();
      (void)id;
    }
    t = to;
  }
  void run_posts() {
    auto p = std::move(posts);
    posts.clear();
    for (auto& f : p) f();
  }
};

// A timeline: "<seconds> <event>" steps, events:
//   space | up | ctrl+t | esc | submit     keys (a SPACE the controller lets
//                                           through is typed by the composer)
//   type:<text>                             keys typed at the cursor, all at
//                                           once (a SPACE among them as above)
//   interim:<text> | final:<text>          a piece from the newest transcriber
//   started | fail:<text>                   the newest capture really started,
//                                           or failed
//   wait                                    only moves the clock
// What transcribers hand to the UI thread is delivered after each step.
struct Timeline {
  const char* name;
  bool kitty;
  std::string start_text;
  std::vector<std::pair<double, std::string>> steps;
  std::string want_text;
  int want_captures;  // transcribers built
  int want_stops;     // of them stopped
  bool want_active;
  std::vector<std::string> want_notices;
  bool auto_start = true;  // false: each capture starts only on "started"
};

void type_key(FakeHost& host, DictationController& c, char ch) {
  const std::string key = ch == ' ' ? "space" : std::string(1, ch);
  if (!c.on_composer_key(key, false)) host.insert_text(std::string(1, ch));
}

void play(FakeHost& host, DictationController& c, const Timeline& tl, std::string* sent = nullptr) {
  for (const auto& [at, ev] : tl.steps) {
    host.advance_to(100.0 + at);
    if (ev == "space") {
      type_key(host, c, ' ');
    } else if (ev == "up" || ev == "ctrl+t") {
      c.on_composer_key(ev == "up" ? "ks_space_up" : "ctrl+t", false);
    } else if (ev == "esc") {
      c.on_app_escape();
    } else if (ev == "submit") {
      if (sent) *sent = host.text;
      c.on_submit();
      host.set_prompt("");
    } else if (ev.rfind("type:", 0) == 0) {
      for (char ch : ev.substr(5)) type_key(host, c, ch);
    } else if (ev.rfind("interim:", 0) == 0 || ev.rfind("final:", 0) == 0) {
      const bool fin = ev[0] == 'f';
      host.made.back()->on_transcript(ev.substr(fin ? 6 : 8), fin);
    } else if (ev == "started") {
      host.made.back()->on_started();
    } else if (ev.rfind("fail:", 0) == 0) {
      host.made.back()->on_error(ev.substr(5));
    }
    host.run_posts();
  }
}

TEST(Dictation, Timelines) {
  const std::string hold = "i:🎙 Listening… release SPACE to stop";
  const std::string tap = "i:🎙 Listening… tap Ctrl+T to stop";
  const std::vector<Timeline> cases = {
      // Key-release terminals.
      {"tap types one space at the release", true, "a", {{0, "space"}, {0.1, "up"}}, "a ", 0, 0, false, {}},
      {"press types nothing before the release", true, "a", {{0, "space"}, {0.1, "wait"}}, "a", 0, 0, false, {}},
      {"hold starts a capture, release ends it", true, "", {{0, "space"}, {0.2, "wait"}, {0.5, "up"}}, "", 1, 1, false, {hold}},
      {"a hold just at the delay is a hold", true, "", {{0, "space"}, {0.18, "wait"}}, "", 1, 0, true, {hold}},
      {"SPACE during the capture is dropped", true, "x", {{0, "space"}, {0.3, "space"}, {0.35, "space"}}, "x", 1, 0, true, {hold}},
      {"a second press re-arms the timer", true, "", {{0, "space"}, {0.1, "space"}, {0.25, "up"}}, " ", 0, 0, false, {}},
      {"a key while SPACE is still down types the space first", true, "a", {{0, "space"}, {0.05, "type:b"}, {0.08, "up"}},
       "a b", 0, 0, false, {}},
      {"a held SPACE whose capture fails is typed", true, "a",
       {{0, "space"}, {0.2, "fail:No default input device available"}, {0.3, "up"}}, "a ", 1, 1, false,
       {"e:Voice error: No default input device available"}, false},
      {"a held SPACE let go before its capture started is typed", true, "a", {{0, "space"}, {0.2, "up"}}, "a ", 1, 1,
       false, {}, false},
      {"words arrive while held and after the release", true, "Hi",
       {{0, "space"}, {0.2, "interim:wor"}, {0.4, "final:world"}, {0.5, "up"}, {0.6, "final:again"}},
       "Hi world again", 1, 1, false, {hold}},
      // Other terminals: autorepeat.
      {"slow SPACEs are all typed", false, "", {{0, "space"}, {0.1, "space"}, {0.2, "space"}, {0.29, "space"}}, "    ", 0, 0, false, {}},
      {"usual autorepeat: third repeat arms and takes back three spaces", false, "go",
       {{0, "space"}, {0.5, "space"}, {0.533, "space"}, {0.566, "space"}}, "go", 1, 0, true, {hold}},
      {"the release is a silence in the repeats", false, "",
       {{0, "space"}, {0.5, "space"}, {0.533, "space"}, {0.566, "space"}, {0.6, "space"}, {0.633, "space"}, {0.9, "wait"},
        {1.0, "wait"}},
       "", 1, 1, false, {hold}},
      {"SPACEs every 0.25 s keep it running", false, "",
       {{0, "space"}, {0.03, "space"}, {0.06, "space"}, {0.31, "space"}, {0.56, "space"}, {0.81, "space"}, {1.1, "wait"}},
       "", 1, 0, true, {hold}},
      {"a key between SPACEs starts the count again", false, "x",
       {{0, "space"}, {0.05, "type:a"}, {0.06, "space"}, {0.1, "space"}}, "x a  ", 0, 0, false, {}},
      {"machine-speed words keep their spaces", false, "", {{0, "type:one two three four five six"}},
       "one two three four five six", 0, 0, false, {}},
      {"fast SPACEs wait for the capture, and come back when it fails", false, "a",
       {{0, "type:   "}, {0.01, "fail:No default input device available"}, {0.02, "type:b"}}, "a   b", 1, 1, false,
       {"e:Voice error: No default input device available"}, false},
      {"a key before the capture starts types the held SPACEs ahead of it", false, "a", {{0, "type:    b"}},
       "a    b", 1, 1, false, {}, false},
      {"a capture that starts late takes back the burst and drops what it held", false, "go",
       {{0, "space"}, {0.5, "space"}, {0.533, "space"}, {0.566, "space"}, {0.6, "space"}, {0.62, "started"}}, "go", 1,
       0, true, {hold}, false},
      {"let go before the capture started: the SPACEs were typing", false, "",
       {{0, "space"}, {0.03, "space"}, {0.06, "space"}, {0.09, "space"}, {0.5, "wait"}}, "    ", 1, 1, false, {},
       false},
      {"another key ends an autorepeat capture", false, "",
       {{0, "space"}, {0.03, "space"}, {0.06, "space"}, {0.08, "type:k"}}, "k", 1, 1, false, {hold}},
      {"a gap of 0.6 s starts a new run", false, "",
       {{0, "space"}, {0.05, "space"}, {0.65, "space"}, {0.7, "space"}, {0.75, "space"}}, "  ", 1, 0, true, {hold}},
      // Ctrl+T.
      {"Ctrl+T starts and ends; SPACE types meanwhile", true, "",
       {{0, "ctrl+t"}, {0.1, "space"}, {0.2, "up"}, {0.3, "space"}, {0.4, "up"}, {1.0, "ctrl+t"}}, "  ", 1, 1, false, {tap}},
      {"Ctrl+T capture: SPACE is ordinary text on autorepeat terminals", false, "",
       {{0, "ctrl+t"}, {0.1, "space"}, {0.12, "space"}, {0.14, "space"}, {0.16, "space"}}, "    ", 1, 0, true, {tap}},
      {"Ctrl+T ends a SPACE-hold capture", true, "", {{0, "space"}, {0.19, "wait"}, {0.2, "ctrl+t"}}, "", 1, 1, false,
       {hold}},
      {"Esc ends any capture", false, "", {{0, "ctrl+t"}, {0.5, "esc"}}, "", 1, 1, false, {tap}},
      {"Ctrl+T: a capture that cannot start ends at once", true, "",
       {{0, "ctrl+t"}, {0.1, "fail:No default input device available"}}, "", 1, 1, false,
       {"e:Voice error: No default input device available"}, false},
      {"what the service reports while the capture runs is only told", true, "",
       {{0, "ctrl+t"}, {0.5, "fail:server down"}}, "", 1, 0, true, {tap, "e:Voice: server down"}},
      // Pieces.
      {"interim pieces replace each other, finals settle", true, "T",
       {{0, "ctrl+t"}, {0.1, "interim:P1"}, {0.2, "interim:P2"}, {0.3, "final:F"}, {0.4, "final:  "}}, "T F", 1, 0, true, {tap}},
      {"an empty composer gets no leading space", true, "", {{0, "ctrl+t"}, {0.1, "interim:P1"}}, "P1", 1, 0, true, {tap}},
      {"an edit during the capture is overwritten", true, "T",
       {{0, "ctrl+t"}, {0.1, "type:zz"}, {0.2, "interim:P1"}}, "T P1", 1, 0, true, {tap}},
      {"Enter sends final and interim words; later pieces are dropped", true, "T",
       {{0, "ctrl+t"}, {0.1, "final:one"}, {0.2, "interim:two"}, {0.3, "submit"}, {0.5, "final:two three"}}, "", 1, 1, false, {tap}},
  };
  for (const Timeline& tl : cases) {
    SCOPED_TRACE(tl.name);
    FakeHost host;
    host.auto_start = tl.auto_start;
    DictationController c(host, tl.kitty);
    host.set_prompt(tl.start_text);
    std::string sent;
    play(host, c, tl, &sent);
    EXPECT_EQ(host.text, tl.want_text);
    EXPECT_EQ(static_cast<int>(host.made.size()), tl.want_captures);
    int stops = 0;
    for (auto& m : host.made) {
      EXPECT_EQ(m->starts, 1);
      stops += m->stops;
    }
    EXPECT_EQ(stops, tl.want_stops);
    EXPECT_EQ(c.hold_active(), tl.want_active);
    EXPECT_EQ(host.recording_style, tl.want_active);
    EXPECT_EQ(host.notices, tl.want_notices);
    if (std::string(tl.name).rfind("Enter", 0) == 0) {
      EXPECT_EQ(sent, "T one two");
    }
    for (const auto& w : host.workers) EXPECT_EQ(w, "voice_stop");
  }
}

TEST(Dictation, WatchdogEndsAtTheFirstTickPastTheSilence) {
  FakeHost host;
  DictationController c(host, false);
  for (double at : {0.0, 0.03, 0.06}) {
    host.advance_to(100 + at);
    if (!c.on_composer_key("space", false)) host.insert_text(" ");
  }
  host.run_posts();
  ASSERT_TRUE(c.live());
  // Ticks at 0.16, 0.26, 0.36 (0.30 since the last SPACE: not more), 0.46.
  host.advance_to(100.36);
  EXPECT_TRUE(c.hold_active());
  host.advance_to(100.46);
  EXPECT_FALSE(c.hold_active());
  EXPECT_TRUE(host.timers.empty());  // watchdog and meter stopped
}

TEST(Dictation, ReadinessFailures) {
  {  // Ctrl+T: one warning, keys off, further Ctrl+T passes through.
    FakeHost host;
    host.ready = false;
    DictationController c(host, true);
    EXPECT_TRUE(c.on_composer_key("ctrl+t", false));
    EXPECT_FALSE(c.on_composer_key("ctrl+t", false));
    EXPECT_EQ(host.notices, std::vector<std::string>{"w:Voice dictation isn't available (sign in / check your mic)."});
    EXPECT_FALSE(c.hold_enabled());
    EXPECT_FALSE(c.on_composer_key("space", false));  // SPACE types from now on
    EXPECT_TRUE(c.on_composer_key("ks_space_up", false));  // still consumed, nothing to do
    EXPECT_TRUE(host.made.empty());
    // /voice on forgets the cached answer: the next start tests again.
    c.voice_command("on");
    host.ready = true;
    EXPECT_TRUE(c.on_composer_key("ctrl+t", false));
    EXPECT_TRUE(c.hold_active());
    EXPECT_EQ(host.readiness_tests, 2);
  }
  {  // A SPACE hold: silent, and the held SPACE is typed after all.
    FakeHost host;
    host.ready = false;
    DictationController c(host, true);
    c.on_composer_key("space", false);
    host.advance_to(100.3);
    c.on_composer_key("ks_space_up", false);
    EXPECT_EQ(host.text, " ");
    EXPECT_TRUE(host.notices.empty());
    EXPECT_FALSE(c.hold_enabled());
  }
  {  // Autorepeat: the arming SPACE is typed when the start fails.
    FakeHost host;
    host.ready = false;
    DictationController c(host, false);
    for (double at : {0.0, 0.03, 0.06}) {
      host.advance_to(100 + at);
      if (!c.on_composer_key("space", false)) host.insert_text(" ");
    }
    EXPECT_EQ(host.text, "   ");
    EXPECT_FALSE(c.hold_enabled());
  }
  {  // A transcriber that cannot be built.
    FakeHost host;
    host.start_error = "no thread";
    DictationController c(host, true);
    c.on_composer_key("ctrl+t", false);
    EXPECT_EQ(host.notices, std::vector<std::string>{"e:Voice error: no thread"});
    EXPECT_FALSE(c.hold_active());
    EXPECT_FALSE(c.toggle());
    EXPECT_FALSE(host.recording_style);
    EXPECT_TRUE(c.hold_enabled());
  }
}

TEST(Dictation, KeysThatPassThrough) {
  FakeHost host;
  DictationController c(host, true);
  EXPECT_FALSE(c.on_composer_key("space", true));  // vim normal or visual
  EXPECT_FALSE(c.on_composer_key("a", false));
  EXPECT_FALSE(c.on_app_escape());  // no capture: Esc goes on to the other rules
  c.voice_command("off");
  EXPECT_FALSE(c.on_composer_key("ctrl+t", false));
  EXPECT_FALSE(c.on_composer_key("space", false));
}

TEST(Dictation, IndicatorAndErrorsFromTheTranscriberThread) {
  FakeHost host;
  host.auto_start = false;
  DictationController c(host, true);
  c.on_composer_key("ctrl+t", false);
  // Nothing shows until the capture has really started.
  EXPECT_TRUE(c.hold_active());
  EXPECT_FALSE(host.recording_style);
  EXPECT_TRUE(host.notices.empty());
  host.made.back()->on_started();
  EXPECT_FALSE(host.recording_style);  // handed to the UI thread, not shown yet
  host.run_posts();
  EXPECT_EQ(host.title, "🎙 Listening  ▁▂▃▄▅");
  host.advance_to(100 + 0.18 * 9 + 0.001);
  const std::vector<std::string> frames = {"▁▂▃▄▅", "▂▃▄▅▆", "▃▄▅▆▇", "▄▅▆▇▆", "▅▆▇▆▅",
                                           "▆▇▆▅▄", "▇▆▅▄▃", "▆▅▄▃▂", "▁▂▃▄▅", "▂▃▄▅▆"};
  ASSERT_EQ(host.titles.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(host.titles[i], "🎙 Listening  " + frames[i]);
  host.made.back()->on_error("server down");
  EXPECT_TRUE(host.notices.size() == 1);  // handed to the UI thread, not shown yet
  host.run_posts();
  EXPECT_EQ(host.notices.back(), "e:Voice: server down");
  EXPECT_TRUE(c.hold_active());  // a running capture goes on
  c.on_composer_key("ctrl+t", false);
  EXPECT_EQ(host.title, "");
  EXPECT_FALSE(host.recording_style);
  // A capture that fails before it starts leaves no listening state behind,
  // and a late start report of it changes nothing.
  c.on_composer_key("ctrl+t", false);
  host.made.back()->on_error("No default input device available");
  host.run_posts();
  EXPECT_EQ(host.notices.back(), "e:Voice error: No default input device available");
  EXPECT_FALSE(c.hold_active());
  EXPECT_TRUE(host.timers.empty());
  EXPECT_EQ(host.made.back()->stops, 1);
  host.made.back()->on_started();
  host.run_posts();
  EXPECT_FALSE(host.recording_style);
  // A composer that cannot be found shows no indicator; the capture runs.
  host.composer_present = false;
  c.on_composer_key("ctrl+t", false);
  host.made.back()->on_started();
  host.run_posts();
  EXPECT_TRUE(c.hold_active());
  EXPECT_FALSE(host.recording_style);
}

TEST(Dictation, PiecesAfterTheControllerEndedGoNowhere) {
  auto host = std::make_unique<FakeHost>();
  auto c = std::make_unique<DictationController>(*host, true);
  c->on_composer_key("ctrl+t", false);
  host->run_posts();
  auto t = host->made.back();
  t->on_transcript("early", true);  // posted while the controller lives
  c.reset();
  host->run_posts();
  t->on_transcript("late", true);
  t->on_error("late");
  t->on_started();
  EXPECT_TRUE(host->posts.empty());
  EXPECT_EQ(t->stops, 1);  // stopped on the way out
  EXPECT_EQ(host->text, "");
}

std::string flat(const std::vector<Span>& spans) {
  std::string out;
  for (const auto& s : spans) out += (s.style.empty() ? "" : "[" + s.style + "]") + s.text;
  return out;
}

TEST(Dictation, VoiceCommand) {
  struct Case {
    const char* arg;
    bool mic_ok, logged_in, direct, enabled_before, capture_running;
    std::string want;  // notice or status line ("" none)
    int modals;
    bool enabled_after;
  };
  const std::string status_on =
      "[cyan]🎙 Voice dictation is on. [dim]Tap [bold]Ctrl+T[dim] to start, tap again to stop — the reliable way, smooth "
      "in any terminal. Or hold SPACE in the composer (a quick tap still types a space). The transcript lands in the box "
      "to review, then Enter sends. /voice off to disable · /voice tap for record-then-transcribe.";
  std::string status_off = status_on;
  status_off.replace(status_off.find("is on."), 6, "is off.");
  const std::vector<Case> cases = {
      {"", true, true, false, true, false, status_on, 0, true},
      {"status", true, true, false, false, false, status_off, 0, false},
      {"  TAP ", true, true, false, true, false, "", 1, true},
      {"tap", true, false, true, true, false, "", 1, true},
      {"tap", true, false, false, true, false, "w:For voice, sign in (kestrove login) or set GROQ_API_KEY/OPENAI_API_KEY.", 0, true},
      {"off", true, true, false, true, true,
       "[dim]🎙 Hold-to-talk off. SPACE now only types; use /voice on to re-enable, or /voice tap.", 0, false},
      {"On", true, true, false, false, false,
       "[cyan]🎙 Dictation on — [dim]tap [bold]Ctrl+T[dim] to start/stop (reliable); or hold SPACE in the composer. "
       "Transcript lands in the box; Enter sends.",
       0, true},
      {"off", false, true, false, true, false,
       "w:Audio capture unavailable (x). Reinstall the CLI, or check mic/OS audio.", 0, true},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.arg);
    FakeHost host;
    host.mic_ok = cs.mic_ok;
    host.logged_in = cs.logged_in;
    host.direct = cs.direct;
    DictationController c(host, true);
    if (cs.capture_running) c.on_composer_key("ctrl+t", false);
    if (!cs.enabled_before) c.voice_command("off");
    host.status.clear();
    host.notices.clear();
    c.voice_command(cs.arg);
    std::string got = host.notices.empty() ? "" : host.notices.back();
    if (!host.status.empty()) got = flat(host.status.back());
    EXPECT_EQ(got, cs.want);
    EXPECT_EQ(host.modals, cs.modals);
    EXPECT_EQ(c.hold_enabled(), cs.enabled_after);
    EXPECT_FALSE(c.hold_active());
    if (cs.capture_running) {
      EXPECT_EQ(host.made.back()->stops, 1);
    }
  }
}

}  // namespace
}  // namespace kestrove::voice
