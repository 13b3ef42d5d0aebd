#pragma once
// Speech-to-text: batch transcription of a recorded clip (the backend's
// upload first, else a direct OpenAI-compatible provider chosen from the
// environment), the streaming endpoint's address, and the readiness hints
// of the interactive front ends.
#include <optional>
#include <string>

namespace kestrove::common {
class HttpTransport;
}

namespace kestrove::voice {

/// Default base addresses of the two named providers. They are settings:
/// KESTROVE_STT_GROQ_BASE and KESTROVE_STT_OPENAI_BASE replace them.
inline constexpr const char* GROQ_STT_BASE = "https://api.groq.com/openai/v1";
inline constexpr const char* OPENAI_STT_BASE = "https://api.openai.com/v1";
/// Network time-out of the backend upload and of the direct request.
inline constexpr int STT_TIMEOUT_SECONDS = 120;

inline constexpr const char* NO_STT_MESSAGE =
    "Speech-to-text unavailable. Sign in (`kestrove login`) to use Kestrove's transcription, or set "
    "GROQ_API_KEY / OPENAI_API_KEY.";

/// A direct OpenAI-compatible provider.
struct DirectProvider {
  std::string base;
  std::string key;
  std::string model;
};

/// The direct provider named by the environment (read at each call):
/// KESTROVE_STT_URL with KESTROVE_STT_KEY, else GROQ_API_KEY, else
/// OPENAI_API_KEY; KESTROVE_STT_MODEL replaces the model. Thread-safe.
std::optional<DirectProvider> stt_backend();

/// The backend upload: the clip's text (trimmed, possibly empty), or
/// nullopt when the caller should fall back (KESTROVE_STT=direct, not
/// signed in, no token, any failure of the request). Never throws.
std::optional<std::string> backend_transcribe(const std::string& wav, common::HttpTransport& transport);

/// Batch transcription of WAV bytes: empty bytes give "" without a
/// request; then the backend upload; then the direct provider. Throws
/// std::runtime_error(NO_STT_MESSAGE) when neither can serve, and the
/// direct request's own error (common::NetworkError, HttpStatusError, ...)
/// unchanged. Blocks for the whole request. Thread-safe.
std::string transcribe(const std::string& wav);
std::string transcribe(const std::string& wav, common::HttpTransport& transport);

/// The streaming endpoint: api_base() with its scheme made ws(s) and
/// "/api/v1/transcribe/stream" appended (no query).
std::string stt_stream_url();

/// Whether audio capture can be used; hint empty when ok, else
/// "Audio capture unavailable (<why>). Reinstall the CLI, or check mic/OS
/// audio.". Thread-safe.
struct Availability {
  bool ok = false;
  std::string hint;
};
Availability available();

/// Streaming dictation can be tried: capture is available, the WebSocket
/// client works and the user is signed in. Never throws.
bool streaming_available();

/// Text with surrounding whitespace removed.
std::string strip(const std::string& text);

}  // namespace kestrove::voice
