#pragma once
// Shared pieces of the voice tests: a scripted capture source and the
// stand-in service's speech-to-text controls.
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/http.hpp"
#include "kestrove_cli/voice/capture.hpp"
#include "tests/support/fake_service.hpp"

namespace kestrove::voice::test {

/// A microphone that delivers blocks of a fixed size on a thread of its
/// own, every `period`, a ramp of samples; `limit` blocks at most (0: until
/// closed). open_error/start_error make it fail like a missing device.
class FakeMic : public CaptureSource {
 public:
  std::size_t limit = 0;
  std::chrono::milliseconds period{5};
  std::string open_error, start_error, check_error;
  std::atomic<int> opened{0}, closed{0};
  std::atomic<std::size_t> asked_block{999999};

  void check() override {
    if (!check_error.empty()) throw std::runtime_error(check_error);
  }
  std::unique_ptr<InputStream> open(int, std::size_t frames, BlockSink sink) override {
    if (!open_error.empty()) throw std::runtime_error(open_error);
    asked_block = frames;
    ++opened;
    return std::make_unique<Stream>(*this, frames ? frames : 512, std::move(sink));
  }

 private:
  class Stream : public InputStream {
   public:
    Stream(FakeMic& mic, std::size_t frames, BlockSink sink) : mic_(mic), frames_(frames), sink_(std::move(sink)) {}
    ~Stream() override { close(); }
    void start() override {
      if (!mic_.start_error.empty()) throw std::runtime_error(mic_.start_error);
      thread_ = std::thread([this] {
        std::vector<std::int16_t> block(frames_);
        for (std::size_t n = 0; !stop_ && (mic_.limit == 0 || n < mic_.limit); ++n) {
          for (std::size_t i = 0; i < frames_; ++i) block[i] = static_cast<std::int16_t>(i + 1);
          sink_(block.data(), block.size());
          std::this_thread::sleep_for(mic_.period);
        }
      });
    }
    void close() override {
      stop_ = true;
      if (thread_.joinable()) {
        thread_.join();
        ++mic_.closed;
      }
    }

   private:
    FakeMic& mic_;
    std::size_t frames_;
    BlockSink sink_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };
};

/// POST /__control/stt with options.
inline void stt_control(testing::FakeService& s, const nlohmann::json& options) {
  common::HttpRequest r;
  r.method = "POST";
  r.url = s.base_url() + "/__control/stt";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = options.dump();
  if (common::default_transport().send(r).status != 200) throw std::runtime_error("stt control failed");
}

/// GET /__control/stt.
inline nlohmann::json stt_state(testing::FakeService& s) {
  common::HttpRequest r;
  r.url = s.base_url() + "/__control/stt";
  return nlohmann::json::parse(common::default_transport().send(r).body);
}

}  // namespace kestrove::voice::test
