// ctest-label: console.inline
// Dictation in the inline front end as a person meets it in tmux: speech
// that espeak-ng spoke stands in for the microphone, Ctrl+T starts and stops
// the recording (the toolbar says so meanwhile), and the stand-in's
// transcript lands in the composer after what was typed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "kestrove_cli/account/auth.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/tmux.hpp"

namespace kestrove::console {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Tmux;

std::string q(const std::string& s) { return testing::shell_quote(s); }

TEST(InlineVoiceE2E, CtrlTRecordsAndTheTranscriptLandsInTheComposer) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  if (std::system("command -v espeak-ng >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "espeak-ng and sox are needed for the spoken input";
  testing::FakeService service;
  ::setenv("KESTROVE_TWI_ISSUER", service.base_url().c_str(), 1);
  ::setenv("KESTROVE_API_BASE", service.base_url().c_str(), 1);
  account::reload_auth_settings();
  account::login_password("dev@example.com", "correct horse battery");
  const fs::path home = testing::home();
  const std::string spoken = (home / "spoken.wav").string(), wav = (home / "speech.wav").string();
  ASSERT_EQ(std::system(("espeak-ng -w " + q(spoken) + " 'dictation into the composer'").c_str()), 0);
  ASSERT_EQ(std::system(("sox " + q(spoken) + " -r 16000 -c 1 -b 16 -e signed-integer " + q(wav)).c_str()), 0);

  const fs::path dir = testing::make_dir("run"), project = testing::make_dir("project");
  Tmux t("kestrove-inline-voice");
  ASSERT_EQ(t.start("trap : INT; " + testing::program_run_line(KESTROVE_PROGRAM, project,
                                              testing::service_env(service, "KESTROVE_CODE=0 KESTROVE_VOICE_TEST_WAV=" +
                                                                                q(wav)),
                                              " --inline", dir),
                    110, 30),
            0);
  std::string screen = t.wait_for(" kimi-k3 · auto · ");
  ASSERT_NE(screen.find(" kimi-k3 · auto · "), std::string::npos) << screen;

  t.keys("'/voice' Enter");
  screen = t.wait_for("Press Ctrl+T");
  EXPECT_NE(screen.find("Press Ctrl+T to start/stop dictation — the transcript is inserted into your message."),
            std::string::npos)
      << screen;

  t.keys("'note: '");
  t.wait_for("› note:");
  t.keys("C-t");
  screen = t.wait_for("🎙 recording… Ctrl+T to stop");
  ASSERT_NE(screen.find("🎙 recording… Ctrl+T to stop"), std::string::npos) << screen;
  EXPECT_EQ(screen.find(" kimi-k3 · auto · "), std::string::npos) << "the toolbar shows the recording only";
  std::this_thread::sleep_for(900ms);
  t.keys("C-t");
  screen = t.wait_for("› note: heard ");
  ASSERT_NE(screen.find("› note: heard "), std::string::npos) << screen;
  EXPECT_NE(screen.find(" bytes"), std::string::npos) << screen;
  screen = t.wait_for("🎙 recording…", false);
  EXPECT_EQ(screen.find("🎙 recording…"), std::string::npos) << screen;
  EXPECT_NE(screen.find(" kimi-k3 · auto · "), std::string::npos) << screen;

  // The stand-in got one WAV upload with what was recorded.
  const nlohmann::ordered_json st = service.control_json("GET", "/__control/stt");
  ASSERT_EQ(st["uploads"].size(), 1u) << st.dump();
  EXPECT_EQ(st["uploads"][0]["riff"], true);
  EXPECT_GT(st["uploads"][0]["bytes"].get<int>(), 44);

  t.keys("C-c");  // discards the entry
  t.keys("C-d");
  ASSERT_TRUE(testing::wait_file(dir / "after")) << t.capture();
  EXPECT_EQ(testing::read_trimmed(dir / "code"), "0");
  EXPECT_EQ(testing::read_trimmed(dir / "before"), testing::read_trimmed(dir / "after"))
      << "terminal settings not restored";
}

}  // namespace
}  // namespace kestrove::console
