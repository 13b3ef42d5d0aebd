#include "kestrove_cli/voice/capture.hpp"

#include <mutex>

namespace kestrove::voice {
namespace {
std::mutex g_mu;
std::shared_ptr<CaptureSource> g_source;
}  // namespace

std::shared_ptr<CaptureSource> capture_source() {
  std::lock_guard lock(g_mu);
  return g_source ? g_source : portaudio_source();
}

void set_capture_source(std::shared_ptr<CaptureSource> source) {
  std::lock_guard lock(g_mu);
  g_source = std::move(source);
}

}  // namespace kestrove::voice
