// ctest-label: voice.stt
// Real PortAudio capture: ALSA's default device becomes a `file` device
// whose capture side reads speech that espeak-ng spoke and sox converted to
// 16 kHz mono 16-bit samples.
#include "kestrove_cli/voice/capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/voice/recorder.hpp"
#include "kestrove_cli/voice/streaming.hpp"
#include "kestrove_cli/voice/stt.hpp"
#include "kestrove_cli/voice/voice_test_support.hpp"
#include "kestrove_cli/voice/wav.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::voice {
namespace {

using namespace std::chrono_literals;

TEST(PortAudioCapture, SpeechFromAnAlsaFileDevice) {
  const auto home = testing::home();
  const std::string wav = (home / "speech.wav").string(), raw = (home / "speech.raw").string();
  ASSERT_EQ(std::system(("espeak-ng -w " + testing::shell_quote(wav) + " 'hello from the microphone test'").c_str()), 0);
  ASSERT_EQ(std::system(("sox " + testing::shell_quote(wav) + " -t raw -r 16000 -c 1 -b 16 -e signed-integer " +
                         testing::shell_quote(raw)).c_str()),
            0);
  testing::write_text(home / ".asoundrc", "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
                                          "  infile \"" + raw + "\"\n  format \"raw\"\n}\n");
  set_capture_source(nullptr);
  ASSERT_TRUE(available().ok) << available().hint;

  // A clip through the Recorder.
  Recorder rec;
  rec.start();
  std::this_thread::sleep_for(600ms);
  const auto clip = parse_wav(rec.stop());
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->samplerate, SAMPLE_RATE);
  EXPECT_GT(clip->samples.size(), 1600u);
  std::size_t loud = 0;
  for (auto s : clip->samples) loud += s > 500 || s < -500;
  EXPECT_GT(loud, 100u);  // speech, not silence

  // The same device streamed in 3,200-byte frames to the stand-in.
  testing::FakeService service;
  testing::ScopedEnv env;
  env.set("KESTROVE_TWI_ISSUER", service.base_url().c_str());
  env.set("KESTROVE_API_BASE", service.base_url().c_str());
  account::reload_auth_settings();
  account::install_account_services();
  account::login_password("dev@example.com", "correct horse battery");
  std::vector<std::string> finals;
  std::mutex mu;
  StreamingTranscriber t([&](const std::string& text, bool fin) {
    std::lock_guard lock(mu);
    if (fin) finals.push_back(text);
  });
  t.start();
  std::this_thread::sleep_for(700ms);
  t.stop();
  const auto rec_state = test::stt_state(service)["streams"].back();
  EXPECT_GE(rec_state["frames"].get<int>(), 3);
  EXPECT_EQ(rec_state["bad_frames"], 0);
  EXPECT_GT(rec_state["nonzero"].get<int>(), 100);
  std::lock_guard lock(mu);
  EXPECT_EQ(finals.size(), 1u);
}

}  // namespace
}  // namespace kestrove::voice
