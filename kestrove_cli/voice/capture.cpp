#include "kestrove_cli/voice/capture.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "kestrove_cli/voice/wav.hpp"

namespace kestrove::voice {
namespace {
std::mutex g_mu;
std::shared_ptr<CaptureSource> g_source;

class WavFileSource : public CaptureSource {
 public:
  explicit WavFileSource(std::string path) : path_(std::move(path)) {}
  void check() override { (void)load(); }
  std::unique_ptr<InputStream> open(int samplerate, std::size_t frames_per_block, BlockSink sink) override {
    WavAudio audio = load();
    if (audio.samplerate != samplerate)
      throw std::runtime_error("Invalid sample rate: " + path_ + " is at " + std::to_string(audio.samplerate) + " Hz");
    return std::make_unique<Player>(std::move(audio.samples), samplerate, frames_per_block ? frames_per_block : 1024,
                                    std::move(sink));
  }

 private:
  WavAudio load() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (!in) throw std::runtime_error("No such audio file: " + path_);
    auto audio = parse_wav(ss.str());
    if (!audio) throw std::runtime_error("Not a 16-bit mono WAV file: " + path_);
    return std::move(*audio);
  }

  class Player : public InputStream {
   public:
    Player(std::vector<std::int16_t> samples, int rate, std::size_t block, BlockSink sink)
        : samples_(std::move(samples)), rate_(rate), block_(block), sink_(std::move(sink)) {}
    ~Player() override { close(); }
    void start() override {
      thread_ = std::thread([this] {
        const auto period = std::chrono::microseconds(1000000LL * static_cast<long long>(block_) / rate_);
        auto next = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at + block_ <= samples_.size() && !stop_; at += block_) {
          next += period;
          std::this_thread::sleep_until(next);
          if (stop_) break;
          sink_(samples_.data() + at, block_);
        }
      });
    }
    void close() override {
      stop_ = true;
      if (thread_.joinable()) thread_.join();
    }

   private:
    std::vector<std::int16_t> samples_;
    int rate_;
    std::size_t block_;
    BlockSink sink_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };

  std::string path_;
};
}  // namespace

std::shared_ptr<CaptureSource> capture_source() {
  {
    std::lock_guard lock(g_mu);
    if (g_source) return g_source;
  }
  if (const char* wav = std::getenv("KESTROVE_VOICE_TEST_WAV"); wav && *wav) return wav_file_source(wav);
  return portaudio_source();
}

void set_capture_source(std::shared_ptr<CaptureSource> source) {
  std::lock_guard lock(g_mu);
  g_source = std::move(source);
}

std::shared_ptr<CaptureSource> wav_file_source(std::string path) {
  return std::make_shared<WavFileSource>(std::move(path));
}

}  // namespace kestrove::voice
