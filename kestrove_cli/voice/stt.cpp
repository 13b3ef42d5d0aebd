#include "kestrove_cli/voice/stt.hpp"

#include <cstdlib>
#include <random>

#include "common/http.hpp"
#include <nlohmann/json.hpp>

#include "common/json_forms.hpp"
#include "common/text.hpp"
#include "kestrove_cli/engine/auth_services.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/voice/capture.hpp"

namespace kestrove::voice {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string base_or(const char* var, const char* fallback) {
  const std::string v = env(var);
  return v.empty() ? fallback : v;
}

// The reply's `text` as text: "" when absent, null or not a string.
std::string text_member(const std::string& body) {
  common::Json j;
  if (!common::try_parse(body, j) || !j.is_object()) throw std::runtime_error("reply is not a JSON object");
  auto it = j.find("text");
  if (it == j.end() || !it->is_string()) return {};
  return strip(it->get<std::string>());
}

// Undecodable bytes become U+FFFD, so that the parser sees valid UTF-8.
std::string utf8_replace(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= in.size() && !(n == 2 && c < 0xc2) && !(n == 4 && c > 0xf4);
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xc0) == 0x80;
    if (ok && n == 3) {
      const auto c1 = static_cast<unsigned char>(in[i + 1]);
      ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
    }
    if (ok && n == 4) {
      const auto c1 = static_cast<unsigned char>(in[i + 1]);
      ok = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(in, i, n);
      i += n;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

std::string multipart_boundary() {
  static const char* hex = "0123456789abcdef";
  std::random_device rd;
  std::string b = "----kestrove-";
  for (int i = 0; i < 24; ++i) b.push_back(hex[rd() % 16]);
  return b;
}

}  // namespace

std::string strip(const std::string& text) { return common::trim(text); }

std::optional<DirectProvider> stt_backend() {
  const std::string model = env("KESTROVE_STT_MODEL");
  auto pick = [&](std::string base, std::string key, const char* fallback) {
    return DirectProvider{std::move(base), std::move(key), model.empty() ? fallback : model};
  };
  const std::string url = env("KESTROVE_STT_URL"), key = env("KESTROVE_STT_KEY");
  if (!url.empty() && !key.empty()) return pick(url, key, "whisper-large-v3");
  if (const std::string g = env("GROQ_API_KEY"); !g.empty())
    return pick(base_or("KESTROVE_STT_GROQ_BASE", GROQ_STT_BASE), g, "whisper-large-v3");
  if (const std::string o = env("OPENAI_API_KEY"); !o.empty())
    return pick(base_or("KESTROVE_STT_OPENAI_BASE", OPENAI_STT_BASE), o, "whisper-1");
  return std::nullopt;
}

std::optional<std::string> backend_transcribe(const std::string& wav, common::HttpTransport& transport) {
  try {
    if (env("KESTROVE_STT") == "direct") return std::nullopt;
    const engine::AuthServices auth = engine::auth_services();
    if (!auth.is_logged_in || !auth.is_logged_in()) return std::nullopt;
    const std::string token = auth.get_access_token();
    common::HttpRequest req;
    req.method = "POST";
    req.url = engine::api_base() + "/api/v1/cli/transcribe";
    req.headers = {{"Content-Type", "audio/wav"}, {"Authorization", "Bearer " + token}};
    req.body = wav;
    req.timeout = std::chrono::seconds(STT_TIMEOUT_SECONDS);
    const common::HttpResponse res = common::http_send_checked(req, transport);
    return text_member(utf8_replace(res.body));
  } catch (...) {
    return std::nullopt;
  }
}

std::string transcribe(const std::string& wav) { return transcribe(wav, common::default_transport()); }

std::string transcribe(const std::string& wav, common::HttpTransport& transport) {
  if (wav.empty()) return {};
  if (auto text = backend_transcribe(wav, transport)) return *text;
  const auto provider = stt_backend();
  if (!provider) throw std::runtime_error(NO_STT_MESSAGE);

  const std::string boundary = multipart_boundary();
  std::string body;
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n" + provider->model + "\r\n";
  body += "--" + boundary +
          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"speech.wav\"\r\nContent-Type: audio/wav\r\n\r\n";
  body += wav;
  body += "\r\n--" + boundary + "--\r\n";

  std::string base = provider->base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  common::HttpRequest req;
  req.method = "POST";
  req.url = base + "/audio/transcriptions";
  req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                 {"Authorization", "Bearer " + provider->key},
                 {"Accept", "application/json"}};
  req.body = std::move(body);
  req.timeout = std::chrono::seconds(STT_TIMEOUT_SECONDS);
  const common::HttpResponse res = common::http_send_checked(req, transport);
  common::Json j;
  if (!common::try_parse(utf8_replace(res.body), j) || !j.is_object())
    throw std::runtime_error("Speech-to-text provider answered with something other than a JSON object");
  auto it = j.find("text");
  return it != j.end() && it->is_string() ? strip(it->get<std::string>()) : std::string();
}

std::string stt_stream_url() {
  std::string base = engine::api_base();
  if (auto p = base.find("https://"); p != std::string::npos) base.replace(p, 8, "wss://");
  if (auto p = base.find("http://"); p != std::string::npos) base.replace(p, 7, "ws://");
  return base + "/api/v1/transcribe/stream";
}

Availability available() {
  try {
    capture_source()->check();
    return {true, {}};
  } catch (const std::exception& e) {
    return {false, std::string("Audio capture unavailable (") + e.what() +
                       "). Reinstall the CLI, or check mic/OS audio."};
  } catch (...) {
    return {false, "Audio capture unavailable (unknown error). Reinstall the CLI, or check mic/OS audio."};
  }
}

bool streaming_available() {
  if (!available().ok) return false;
  // The WebSocket client is built in; the sign-in test is the cheap one.
  try {
    const engine::AuthServices auth = engine::auth_services();
    return auth.is_logged_in && auth.is_logged_in();
  } catch (...) {
    return false;
  }
}

}  // namespace kestrove::voice
