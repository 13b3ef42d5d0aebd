// ctest-label: voice.dictation
// Dictation as a person meets it: the real program in tmux, speech that
// espeak-ng spoke as the microphone (the test-only paced WAV source) and the
// stand-in's streaming transcriber. Ctrl+T starts a capture, Ctrl+T ends it, and the words land
// in the composer after what was typed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/http.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/tmux.hpp"

namespace kestrove::tui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::home;
using testing::write_text;

std::string q(const std::string& s) { return testing::shell_quote(s); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool wait_file(const fs::path& p, int ms = 15000) {
  for (int i = 0; i < ms / 25; ++i) {
    if (fs::exists(p) && !read_file(p).empty()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

void post_json(const std::string& url, const nlohmann::json& body) {
  common::HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body.dump();
  ASSERT_EQ(common::default_transport().send(r).status, 200);
}

TEST(VoiceE2E, CtrlTDictatesIntoTheComposerInTmux) {
  if (!testing::Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  testing::FakeService service;
  // Speech for the microphone.
  const std::string spoken = (home() / "spoken.wav").string(), wav = (home() / "speech.wav").string();
  ASSERT_EQ(std::system(("espeak-ng -w " + q(spoken) + " 'dictation into the composer'").c_str()), 0);
  ASSERT_EQ(std::system(("sox " + q(spoken) + " -r 16000 -c 1 -b 16 -e signed-integer " + q(wav)).c_str()), 0);
  kestrove::testing::sign_in_for_tests();
  post_json(service.base_url() + "/__control/stt", {{"stream", {{"tokens", {"t"}}}}});

  const fs::path dir = testing::make_dir("run"), project = testing::make_dir("project");
  const std::string env = "HOME=" + q(home().string()) + " KESTROVE_API_BASE=" + q(service.base_url()) +
                          " KESTROVE_TWI_ISSUER=" + q(service.base_url()) +
                          " KESTROVE_BROWSER=off KESTROVE_DEVICE_NAME=e2e KESTROVE_DISABLE_AUTOUPDATE=1 TERM=xterm-256color KESTROVE_VOICE_TEST_WAV=" + q(wav);
  const std::string script = "cd " + q(project.string()) + "; stty -g > " + q((dir / "before").string()) + "; env " +
                             env + " " + q(KESTROVE_PROGRAM) + "; echo $? > " + q((dir / "code").string()) +
                             "; stty -g > " + q((dir / "after").string()) + "; sleep 60";
  testing::Tmux t("kestrove-voice");
  ASSERT_EQ(t.run("-f /dev/null new-session -d -s k -x 120 -y 32 " + q("sh -c " + q(script))), 0);
  std::string screen = t.wait_for("Ask Kestrove…");
  ASSERT_NE(screen.find("Ask Kestrove…"), std::string::npos) << screen;

  t.keys("'note:'");
  t.wait_for("note:");
  t.keys("C-t");
  screen = t.wait_for("🎙 Listening");
  ASSERT_NE(screen.find("🎙 Listening  "), std::string::npos) << screen;
  std::this_thread::sleep_for(900ms);
  t.keys("C-t");
  // The final piece comes back in the drain, after the capture ended.
  screen = t.wait_for("note: heard ");
  EXPECT_NE(screen.find("note: heard "), std::string::npos) << screen;
  EXPECT_NE(screen.find(" frames"), std::string::npos) << screen;
  screen = t.wait_for("🎙 Listening", false);
  EXPECT_EQ(screen.find("🎙 Listening"), std::string::npos) << screen;

  // The server got whole 3,200-byte frames of real speech and the stop.
  common::HttpRequest r;
  r.url = service.base_url() + "/__control/stt";
  const auto st = nlohmann::json::parse(common::default_transport().send(r).body);
  ASSERT_EQ(st["streams"].size(), 1u);
  const auto& rec = st["streams"][0];
  EXPECT_EQ(rec["bad_frames"], 0);
  EXPECT_GE(rec["frames"].get<int>(), 3);
  EXPECT_LE(rec["frames"].get<int>(), 40);
  EXPECT_GT(rec["nonzero"].get<int>(), 0);
  EXPECT_EQ(rec["stop"], 1);
  EXPECT_EQ(rec["sample_rate"], "16000");

  // /voice off: Ctrl+T no longer dictates.
  t.keys("C-u");
  t.keys("'/voice off' Enter");
  screen = t.wait_for("🎙 Hold-to-talk off.");
  EXPECT_NE(screen.find("🎙 Hold-to-talk off. SPACE now only types; use /voice on to re-enable, or /voice tap."),
            std::string::npos)
      << screen;
  t.keys("C-t");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(t.capture().find("🎙 Listening"), std::string::npos);

  t.keys("C-q");
  ASSERT_TRUE(wait_file(dir / "after")) << t.capture();
  EXPECT_EQ(read_file(dir / "code"), "0");
  EXPECT_EQ(read_file(dir / "before"), read_file(dir / "after")) << "terminal settings not restored";
}

// The program in tmux against the stand-in service, signed in (so dictation
// would be ready with a microphone), extra variables added.
struct VoiceRun {
  testing::FakeService service;
  fs::path dir = testing::make_dir("run"), project = testing::make_dir("project");
  testing::Tmux t{"kestrove-voice"};

  explicit VoiceRun(const std::string& extra_env = "") {
    kestrove::testing::sign_in_for_tests();
    post_json(service.base_url() + "/__control/stt", {{"stream", {{"tokens", {"t"}}}}});
    const std::string env = "HOME=" + q(home().string()) + " KESTROVE_API_BASE=" + q(service.base_url()) +
                            " KESTROVE_TWI_ISSUER=" + q(service.base_url()) +
                            " KESTROVE_BROWSER=off KESTROVE_DEVICE_NAME=e2e KESTROVE_DISABLE_AUTOUPDATE=1 "
                            "TERM=xterm-256color " +
                            extra_env;
    const std::string script = "cd " + q(project.string()) + "; env -u KESTROVE_VOICE_TEST_WAV " + env + " " +
                               q(KESTROVE_PROGRAM) + "; echo $? > " + q((dir / "code").string()) + "; sleep 60";
    t.run("-f /dev/null new-session -d -s k -x 120 -y 32 " + q("sh -c " + q(script)));
  }
  void quit() {
    t.keys("C-q");
    EXPECT_TRUE(wait_file(dir / "code")) << t.capture();
  }
};

// Keys typed faster than a person types (an auto-typer, a laggy link, keys
// typed ahead during a stall), without bracketed paste, on a machine with no
// input device: every space stays, and voice says it is not available.
TEST(VoiceE2E, WithoutAMicrophoneFastTypingKeepsItsSpacesInTmux) {
  if (!testing::Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  // No sound card device nodes: the audio library finds no input device.
  for (const char* node : {"/dev/snd", "/dev/dsp"})
    if (fs::exists(node)) GTEST_SKIP() << "this machine may have an input device (" << node << ")";
  VoiceRun run;
  std::string screen = run.t.wait_for("Ask Kestrove…");
  ASSERT_NE(screen.find("Ask Kestrove…"), std::string::npos) << screen;
  run.t.keys("'one two three four five six'");
  screen = run.t.wait_for("six");
  EXPECT_NE(screen.find("one two three four five six"), std::string::npos) << screen;
  // Spaces in a burst are typed too.
  run.t.keys("' and   then'");
  screen = run.t.wait_for("then");
  EXPECT_NE(screen.find("one two three four five six and   then"), std::string::npos) << screen;
  run.t.keys("C-u");
  run.t.wait_for("six", false);
  // The burst checked for a microphone without a word; Ctrl+T now says
  // what a first Ctrl+T says.
  run.t.keys("C-t");
  screen = run.t.wait_for("Voice dictation isn't available (sign in / check your mic).");
  EXPECT_NE(screen.find("Voice dictation isn't available (sign in / check your mic)."), std::string::npos)
      << screen;

  run.t.keys("'/voice' Enter");
  screen = run.t.wait_for("Audio capture unavailable");
  EXPECT_NE(screen.find("Audio capture unavailable ("), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Voice dictation is on."), std::string::npos) << screen;
  run.t.keys("C-t");
  run.t.keys("'typed after'");
  screen = run.t.wait_for("typed after");
  EXPECT_EQ(screen.find("🎙 Listening"), std::string::npos) << screen;
  run.quit();
}

// A microphone that is there but cannot be opened (here: a recording at a
// rate the capture does not take): Ctrl+T ends in the error and no
// listening border is left, and spaces held for a hold come back.
TEST(VoiceE2E, ACaptureThatFailsEndsTheListeningStateInTmux) {
  if (!testing::Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  const std::string spoken = (home() / "spoken8k.wav").string(), wav = (home() / "speech8k.wav").string();
  ASSERT_EQ(std::system(("espeak-ng -w " + q(spoken) + " 'eight thousand'").c_str()), 0);
  ASSERT_EQ(std::system(("sox " + q(spoken) + " -r 8000 -c 1 -b 16 -e signed-integer " + q(wav)).c_str()), 0);
  VoiceRun run("KESTROVE_VOICE_TEST_WAV=" + q(wav));
  std::string screen = run.t.wait_for("Ask Kestrove…");
  ASSERT_NE(screen.find("Ask Kestrove…"), std::string::npos) << screen;

  run.t.keys("C-t");
  screen = run.t.wait_for("Voice error: Invalid sample rate");
  EXPECT_NE(screen.find("Voice error: Invalid sample rate"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("🎙 Listening"), std::string::npos) << screen;
  // A burst of spaces at machine speed tries a hold; its failure gives them
  // back, in their place.
  run.t.keys("'a    '");
  auto errors = [&] {
    const std::string shown = run.t.capture();
    std::size_t n = 0;
    for (auto at = shown.find("Voice error: Invalid"); at != std::string::npos; at = shown.find("Voice error: Invalid", at + 1))
      ++n;
    return n;
  };
  for (int i = 0; i < 600 && errors() < 2; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(errors(), 2u) << run.t.capture();
  run.t.keys("b");
  screen = run.t.wait_for("a    b");
  EXPECT_NE(screen.find("a    b"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("🎙 Listening"), std::string::npos) << screen;
  run.quit();
}

}  // namespace
}  // namespace kestrove::tui
