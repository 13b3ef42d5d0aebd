// ctest-label: voice.stt
// Capture with real audio: speech that espeak-ng spoke, converted by sox to
// 16 kHz mono 16-bit samples. PortAudio reads it through ALSA's default
// device made a `file` device; that device delivers samples as fast as they
// are read, so the paced WAV source carries the clip and the stream.
#include "kestrove_cli/voice/capture.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/module.hpp"
#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/voice/audio_module.hpp"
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

// Speech as a 16 kHz WAV file and as raw samples, in HOME.
struct Speech {
  std::string wav, raw;
  Speech() {
    const auto home = testing::home();
    const std::string spoken = (home / "spoken.wav").string();
    wav = (home / "speech.wav").string();
    raw = (home / "speech.raw").string();
    const std::string sox = "sox " + testing::shell_quote(spoken) + " -r 16000 -c 1 -b 16 -e signed-integer ";
    if (std::system(("espeak-ng -w " + testing::shell_quote(spoken) + " 'hello from the microphone test'").c_str()) ||
        std::system((sox + testing::shell_quote(wav)).c_str()) ||
        std::system((sox + "-t raw " + testing::shell_quote(raw)).c_str()))
      throw std::runtime_error("espeak-ng or sox failed");
  }
};

std::size_t loud(const std::int16_t* s, std::size_t n) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) k += s[i] > 500 || s[i] < -500;
  return k;
}

// The default device made a file device playing the speech.
void speech_as_default_device(const Speech& speech) {
  testing::write_text(testing::home() / ".asoundrc",
                      "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n  infile \"" +
                          speech.raw + "\"\n  format \"raw\"\n}\n");
}

// Blocks as they arrive: the first ten block sizes and their loud samples.
struct Blocks {
  std::mutex mu;
  std::vector<std::size_t> sizes;
  std::size_t speech_samples = 0;
  std::condition_variable cv;
  void add(const std::int16_t* s, std::size_t frames) {
    std::lock_guard lock(mu);
    if (sizes.size() >= 10) return;
    sizes.push_back(frames);
    speech_samples += loud(s, frames);
    cv.notify_all();
  }
  void wait_ten() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return sizes.size() >= 10; });
  }
  void expect_speech() {
    std::lock_guard lock(mu);
    ASSERT_EQ(sizes.size(), 10u);
    for (auto n : sizes) EXPECT_EQ(n, STREAM_BLOCK_FRAMES);
    EXPECT_GT(speech_samples, 100u);
  }
};

// PortAudio as linked into this test, then as the audio module the kestrove
// program opens, through the module's own interface. One test: PortAudio
// reads ALSA's configuration once per process.
TEST(Capture, PortAudioReadsTheDefaultDeviceLinkedInAndAsTheProgramsModule) {
  Speech speech;
  speech_as_default_device(speech);
  {
    SCOPED_TRACE("linked in");
    auto pa = portaudio_source();
    ASSERT_NO_THROW(pa->check());
    Blocks blocks;
    auto stream = pa->open(SAMPLE_RATE, STREAM_BLOCK_FRAMES,
                           [&](const std::int16_t* s, std::size_t frames) { blocks.add(s, frames); });
    stream->start();
    blocks.wait_ten();
    stream->close();
    blocks.expect_speech();
  }
  SCOPED_TRACE("the program's module");
  namespace am = audio_module;
  auto entry = reinterpret_cast<am::EntryFn>(common::module_file_symbol(KESTROVE_AUDIO_MODULE, am::ENTRY));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry(am::VERSION + 1), nullptr) << "a module of another version must refuse";
  am::Capture* capture = entry(am::VERSION);
  ASSERT_NE(capture, nullptr);
  am::Error error;
  ASSERT_TRUE(capture->init(error)) << error.text;
  Blocks blocks;
  am::Stream* stream = capture->open(
      SAMPLE_RATE, STREAM_BLOCK_FRAMES,
      [](void* user, const std::int16_t* s, std::size_t frames) { static_cast<Blocks*>(user)->add(s, frames); },
      &blocks, error);
  ASSERT_NE(stream, nullptr) << error.text;
  ASSERT_TRUE(stream->start(error)) << error.text;
  blocks.wait_ten();
  EXPECT_TRUE(stream->close(error)) << error.text;
  stream->destroy();
  blocks.expect_speech();
}

TEST(Capture, PacedSpeechThroughRecorderAndStream) {
  Speech speech;
  testing::ScopedEnv env;
  env.set("KESTROVE_VOICE_TEST_WAV", speech.wav.c_str());
  set_capture_source(nullptr);
  ASSERT_TRUE(available().ok) << available().hint;

  Recorder rec;
  rec.start();
  std::this_thread::sleep_for(500ms);
  const auto clip = parse_wav(rec.stop());
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->samplerate, SAMPLE_RATE);
  // About half a second of it, at a microphone's pace.
  EXPECT_GE(clip->samples.size(), 4096u);
  EXPECT_LE(clip->samples.size(), 16000u);

  testing::FakeService service;
  env.set("KESTROVE_TWI_ISSUER", service.base_url().c_str());
  env.set("KESTROVE_API_BASE", service.base_url().c_str());
  account::reload_auth_settings();
  account::install_account_services();
  account::login_password("dev@example.com", "correct horse battery");
  std::mutex mu;
  std::vector<std::string> finals;
  StreamingTranscriber t([&](const std::string& text, bool fin) {
    std::lock_guard lock(mu);
    if (fin) finals.push_back(text);
  });
  t.start();
  std::this_thread::sleep_for(800ms);
  t.stop();
  const auto st = test::stt_state(service)["streams"].back();
  EXPECT_GE(st["frames"].get<int>(), 4);
  EXPECT_LE(st["frames"].get<int>(), 12);
  EXPECT_EQ(st["bad_frames"], 0);
  EXPECT_GT(st["nonzero"].get<int>(), 100);
  std::lock_guard lock(mu);
  EXPECT_EQ(finals, std::vector<std::string>{"heard " + std::to_string(st["frames"].get<int>()) + " frames"});

  env.set("KESTROVE_VOICE_TEST_WAV", (testing::home() / "missing.wav").c_str());
  EXPECT_EQ(available().hint, "Audio capture unavailable (No such audio file: " + (testing::home() / "missing.wav").string() +
                                  "). Reinstall the CLI, or check mic/OS audio.");
}

}  // namespace
}  // namespace kestrove::voice
