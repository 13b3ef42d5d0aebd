#pragma once
// StreamingTranscriber: live speech-to-text. One run per object: the
// microphone's 100 ms blocks go to the backend's streaming endpoint over a
// WebSocket while interim and final transcript pieces come back. The run
// owns a thread of its own, "kst-stt", with its own event loop.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "kestrove_cli/voice/wav.hpp"

namespace kestrove::voice {

class CaptureSource;

/// What dictation needs of a live transcriber (a seam for its tests).
class Transcriber {
 public:
  virtual ~Transcriber() = default;
  /// Starts the run; may block for a bounded time while it gets ready. That
  /// the capture really started, or failed, comes through the callbacks.
  virtual void start() = 0;
  /// Ends the run; blocks for a bounded time. Safe from any thread.
  virtual void stop() = 0;
};

/// (text, is_final), called on the transcriber's thread.
using TranscriptCallback = std::function<void(const std::string& text, bool is_final)>;
/// A failure's text, called on the transcriber's thread.
using ErrorCallback = std::function<void(const std::string& message)>;
/// Called once on the transcriber's thread when the microphone is open and
/// started and the service connected: from then on the capture really runs.
using StartedCallback = std::function<void()>;

/// The waits of one run. The defaults are the product's; tests shorten them.
struct StreamLimits {
  std::chrono::milliseconds start_wait{8000};  // start() waits for ready (0: not at all)
  std::chrono::milliseconds open{10000};       // TCP, TLS and opening handshake
  std::chrono::milliseconds close{5000};       // closing handshake
  std::chrono::milliseconds drain{2500};       // last pieces after the stop message
  std::chrono::milliseconds join{5000};        // stop() waits for the thread
  std::chrono::milliseconds sender_wake{200};  // the sender's poll of the stop event
};

/// Where a run gets what it needs; each empty field takes the real one.
struct StreamServices {
  std::shared_ptr<CaptureSource> capture;              // default: capture_source()
  std::function<std::string()> access_token;           // default: engine::auth_services()
  std::function<std::string()> url;                    // default: stt_stream_url()
  StreamLimits limits;
};

class StreamingTranscriber : public Transcriber {
 public:
  StreamingTranscriber(TranscriptCallback on_transcript, ErrorCallback on_error = {}, int samplerate = SAMPLE_RATE,
                       StreamServices services = {}, StartedCallback on_started = {});
  /// Asks a running run to stop and leaves its thread to end by itself.
  ~StreamingTranscriber() override;
  StreamingTranscriber(const StreamingTranscriber&) = delete;
  StreamingTranscriber& operator=(const StreamingTranscriber&) = delete;

  /// Starts the run on thread "kst-stt" and waits until it is streaming,
  /// has failed, or limits.start_wait passed (the run then goes on
  /// connecting). Reports nothing itself: failures reach on_error, once. A
  /// second call does nothing. Thread-safe.
  void start() override;
  /// Asks the run to stop (microphone closed, queued audio dropped, the
  /// stop message sent, up to limits.drain for the last pieces, then the
  /// closing handshake) and waits up to limits.join for its thread. Before
  /// start() it does nothing; after the run ended it returns at once. A
  /// stop that comes while the run still connects ends it as soon as it
  /// gets that far. Thread-safe.
  void stop() override;

  struct Run;

 private:
  std::shared_ptr<Run> run_;
};

}  // namespace kestrove::voice
