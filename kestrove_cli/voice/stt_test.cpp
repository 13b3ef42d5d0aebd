// ctest-label: voice.stt
#include "kestrove_cli/voice/stt.hpp"

#include <gtest/gtest.h>

#include "common/http.hpp"
#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/voice/recorder.hpp"
#include "kestrove_cli/voice/voice_test_support.hpp"
#include "kestrove_cli/voice/wav.hpp"
#include "tests/support/scoped_env.hpp"

namespace kestrove::voice {
namespace {

using nlohmann::json;

std::uint32_t u32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
std::uint16_t u16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

TEST(Wav, HeaderFieldsForFixtureLengths) {
  struct Case {
    std::vector<std::size_t> blocks;
    std::size_t total_bytes;
  };
  for (const Case& c : std::vector<Case>{{{}, 0}, {{0, 0}, 0}, {{1600}, 3244}, {{1600, 1000, 7}, 44 + 2 * 2607}}) {
    std::vector<SampleBlock> blocks;
    std::int16_t next = -3;
    for (std::size_t n : c.blocks) {
      SampleBlock b;
      for (std::size_t i = 0; i < n; ++i) b.push_back(next++);
      blocks.push_back(b);
    }
    const std::string wav = frames_to_wav(blocks);
    ASSERT_EQ(wav.size(), c.total_bytes);
    if (!c.total_bytes) continue;
    const std::uint32_t data = static_cast<std::uint32_t>(c.total_bytes - 44);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(u32(wav, 4), 36 + data);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(wav, 16), 16u);
    EXPECT_EQ(u16(wav, 20), 1);       // PCM
    EXPECT_EQ(u16(wav, 22), 1);       // mono
    EXPECT_EQ(u32(wav, 24), 16000u);  // rate
    EXPECT_EQ(u32(wav, 28), 32000u);  // byte rate
    EXPECT_EQ(u16(wav, 32), 2);       // block align
    EXPECT_EQ(u16(wav, 34), 16);      // bits
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(u32(wav, 40), data);
    // Samples in capture order, little-endian: the first is -3.
    EXPECT_EQ(static_cast<std::int16_t>(u16(wav, 44)), -3);
    const auto back = parse_wav(wav);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->samplerate, 16000);
    EXPECT_EQ(back->samples.size(), data / 2);
    EXPECT_EQ(back->samples.back(), static_cast<std::int16_t>(next - 1));
  }
  EXPECT_EQ(frames_to_wav({SampleBlock(10)}, 8000).substr(24, 8), std::string("\x40\x1f\0\0\x80\x3e\0\0", 8));
}

TEST(SttAddress, StreamUrlFollowsTheApiBase) {
  testing::ScopedEnv env;
  for (auto [base, want] : std::vector<std::pair<const char*, const char*>>{
           {"https://api.example.test", "wss://api.example.test/api/v1/transcribe/stream"},
           {"http://127.0.0.1:9/", "ws://127.0.0.1:9/api/v1/transcribe/stream"},
           {"https://x.test/prefix", "wss://x.test/prefix/api/v1/transcribe/stream"}}) {
    env.set("KESTROVE_API_BASE", base);
    EXPECT_EQ(stt_stream_url(), want) << base;
  }
}

TEST(SttAvailability, HintCarriesTheLibraryFailure) {
  auto mic = std::make_shared<test::FakeMic>();
  set_capture_source(mic);
  EXPECT_TRUE(available().ok);
  EXPECT_EQ(available().hint, "");
  EXPECT_FALSE(streaming_available());  // not signed in
  mic->check_error = "no host api";
  EXPECT_EQ(available().hint, "Audio capture unavailable (no host api). Reinstall the CLI, or check mic/OS audio.");
  set_capture_source(nullptr);
}

TEST(Recorder, ClipFromTheMicrophoneBecomesWav) {
  auto mic = std::make_shared<test::FakeMic>();
  mic->limit = 3;
  mic->period = std::chrono::milliseconds(1);
  Recorder rec(SAMPLE_RATE, mic);
  EXPECT_EQ(rec.stop(), "");  // no capture
  rec.start();
  EXPECT_EQ(mic->asked_block.load(), 0u);  // block size left to the library
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string wav = rec.stop();
  EXPECT_EQ(wav.size(), 44u + 3 * 512 * 2);
  EXPECT_EQ(mic->closed.load(), 1);
  EXPECT_FALSE(rec.recording());
  // A new clip starts empty.
  rec.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rec.stop().size(), 44u + 3 * 512 * 2);

  mic->start_error = "Device unavailable";
  try {
    rec.start();
    FAIL() << "start should fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Device unavailable");
  }
  EXPECT_FALSE(rec.recording());
  EXPECT_EQ(rec.stop(), "");
}

testing::FakeService* g_service = nullptr;

class Transcribe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_service = new testing::FakeService(); }
  static void TearDownTestSuite() {
    delete g_service;
    g_service = nullptr;
  }
  void SetUp() override {
    g_service->reset();
    env.set("KESTROVE_TWI_ISSUER", g_service->base_url().c_str());
    env.set("KESTROVE_API_BASE", g_service->base_url().c_str());
    env.set("KESTROVE_STT_GROQ_BASE", (g_service->base_url() + "/openai/v1").c_str());
    env.set("KESTROVE_STT_OPENAI_BASE", (g_service->base_url() + "/v1").c_str());
    for (const char* v : {"KESTROVE_STT", "KESTROVE_STT_URL", "KESTROVE_STT_KEY", "KESTROVE_STT_MODEL",
                          "GROQ_API_KEY", "OPENAI_API_KEY"})
      env.set(v, nullptr);
    account::reload_auth_settings();
    account::install_account_services();
  }
  testing::ScopedEnv env;
  std::string wav = frames_to_wav({SampleBlock(1600, 7)});
};

TEST_F(Transcribe, EmptyAudioMakesNoRequest) {
  account::login_password("dev@example.com", "correct horse battery");
  env.set("GROQ_API_KEY", "gk");
  const std::size_t before = g_service->requests().size();
  EXPECT_EQ(transcribe(""), "");
  EXPECT_EQ(g_service->requests().size(), before);
}

TEST_F(Transcribe, BackendAndDirectMatrix) {
  struct Case {
    const char* name;
    bool signed_in;
    std::vector<std::pair<const char*, const char*>> vars;
    json upload;           // upload rule (null: default answer)
    json direct;           // direct rule
    std::string want;      // text, or "!" + error text
    int uploads;           // backend requests
    std::string path;      // direct request path ("" none)
    std::string model;
    std::string auth;      // direct Authorization
  };
  const std::string no_stt = std::string("!") + NO_STT_MESSAGE;
  const std::string custom = g_service->base_url() + "/v1";
  const std::vector<Case> cases = {
      {"backend", true, {}, nullptr, nullptr, "heard 3244 bytes", 1, "", "", ""},
      {"backend text trimmed", true, {{"GROQ_API_KEY", "gk"}}, {{"body", {{"text", "  spaced words \n"}}}}, nullptr,
       "spaced words", 1, "", "", ""},
      {"backend without text: no fallback", true, {{"GROQ_API_KEY", "gk"}}, {{"body", json::object()}}, nullptr, "",
       1, "", "", ""},
      {"backend null text", true, {{"GROQ_API_KEY", "gk"}}, {{"body", {{"text", nullptr}}}}, nullptr, "", 1, "", "", ""},
      {"backend error status falls back to groq", true, {{"GROQ_API_KEY", "gk"}}, {{"status", 500}, {"body", {{"text", "x"}}}},
       nullptr, "direct whisper-large-v3", 1, "/openai/v1/audio/transcriptions", "whisper-large-v3", "Bearer gk"},
      {"backend body not JSON falls back to openai", true, {{"OPENAI_API_KEY", "ok"}}, {{"body", "<html>"}}, nullptr,
       "direct whisper-1", 1, "/v1/audio/transcriptions", "whisper-1", "Bearer ok"},
      {"backend JSON list falls back", true, {{"OPENAI_API_KEY", "ok"}}, {{"body", json::array({1})}}, nullptr,
       "direct whisper-1", 1, "/v1/audio/transcriptions", "whisper-1", "Bearer ok"},
      {"direct skips the backend", true, {{"KESTROVE_STT", "direct"}}, nullptr, nullptr, no_stt, 0, "", "", ""},
      {"Direct is not direct", true, {{"KESTROVE_STT", "Direct"}}, nullptr, nullptr, "heard 3244 bytes", 1, "", "", ""},
      {"not signed in, nothing set", false, {}, nullptr, nullptr, no_stt, 0, "", "", ""},
      {"signed in, upload failed, nothing set", true, {}, {{"status", 503}}, nullptr, no_stt, 1, "", "", ""},
      {"url without key is ignored", false, {{"KESTROVE_STT_URL", "http://127.0.0.1:9/v1"}, {"GROQ_API_KEY", "gk"}},
       nullptr, nullptr, "direct whisper-large-v3", 0, "/openai/v1/audio/transcriptions", "whisper-large-v3", "Bearer gk"},
      {"custom provider first, model replaced", false,
       {{"KESTROVE_STT_URL", custom.c_str()}, {"KESTROVE_STT_KEY", "ck"}, {"GROQ_API_KEY", "gk"}, {"KESTROVE_STT_MODEL", "m1"}},
       nullptr, nullptr, "direct m1", 0, "/v1/audio/transcriptions", "m1", "Bearer ck"},
      {"groq before openai", false, {{"GROQ_API_KEY", "gk"}, {"OPENAI_API_KEY", "ok"}, {"KESTROVE_STT_MODEL", "m2"}},
       nullptr, nullptr, "direct m2", 0, "/openai/v1/audio/transcriptions", "m2", "Bearer gk"},
      {"openai model default", false, {{"OPENAI_API_KEY", "ok"}, {"KESTROVE_STT_MODEL", ""}}, nullptr, nullptr,
       "direct whisper-1", 0, "/v1/audio/transcriptions", "whisper-1", "Bearer ok"},
      {"direct answer without text", false, {{"OPENAI_API_KEY", "ok"}}, nullptr, {{"body", json::object()}}, "", 0,
       "/v1/audio/transcriptions", "whisper-1", "Bearer ok"},
      {"direct failure reaches the caller", false, {{"OPENAI_API_KEY", "ok"}}, nullptr,
       {{"status", 429}, {"body", {{"error", "slow down"}}}}, "!http 429", 0, "/v1/audio/transcriptions", "whisper-1",
       "Bearer ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv vars;
    for (auto [k, v] : c.vars) vars.set(k, v);
    g_service->reset();
    if (c.signed_in) account::login_password("dev@example.com", "correct horse battery");
    else account::logout();
    test::stt_control(*g_service, {{"upload", c.upload}, {"direct", c.direct}});
    std::string got;
    try {
      got = transcribe(wav);
    } catch (const common::HttpStatusError& e) {
      got = "!http " + std::to_string(e.status());
    } catch (const std::exception& e) {
      got = std::string("!") + e.what();
    }
    EXPECT_EQ(got, c.want);
    const json st = test::stt_state(*g_service);
    EXPECT_EQ(st["uploads"].size(), static_cast<std::size_t>(c.uploads));
    for (const auto& u : st["uploads"]) {
      EXPECT_EQ(u["content_type"], "audio/wav");
      EXPECT_EQ(u["bytes"], wav.size());
      EXPECT_EQ(u["user"], "dev@example.com");
    }
    if (c.path.empty()) {
      EXPECT_TRUE(st["direct"].empty());
    } else {
      ASSERT_EQ(st["direct"].size(), 1u);
      const json& d = st["direct"][0];
      EXPECT_EQ(d["path"], c.path);
      EXPECT_EQ(d["authorization"], c.auth);
      EXPECT_EQ(d["fields"]["model"], c.model);
      EXPECT_EQ(d["fields"]["file"]["filename"], "speech.wav");
      EXPECT_EQ(d["fields"]["file"]["content_type"], "audio/wav");
      EXPECT_EQ(d["fields"]["file"]["bytes"], wav.size());
    }
  }
}

}  // namespace
}  // namespace kestrove::voice
