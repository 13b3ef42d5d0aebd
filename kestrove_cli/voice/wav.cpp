#include "kestrove_cli/voice/wav.hpp"

namespace kestrove::voice {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
std::uint32_t get_u32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
std::uint16_t get_u16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

}  // namespace

std::string frames_to_wav(const std::vector<SampleBlock>& blocks, int samplerate) {
  std::size_t samples = 0;
  for (const auto& b : blocks) samples += b.size();
  if (samples == 0) return {};
  const auto data_size = static_cast<std::uint32_t>(samples * 2);
  std::string out;
  out.reserve(44 + data_size);
  out += "RIFF";
  put_u32(out, 36 + data_size);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 1);  // one channel
  put_u32(out, static_cast<std::uint32_t>(samplerate));
  put_u32(out, static_cast<std::uint32_t>(samplerate) * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_size);
  for (const auto& b : blocks) {
    for (std::int16_t s : b) put_u16(out, static_cast<std::uint16_t>(s));
  }
  return out;
}

std::optional<WavAudio> parse_wav(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") return std::nullopt;
  std::size_t at = 12;
  std::optional<WavAudio> out;
  bool fmt_ok = false;
  while (at + 8 <= bytes.size()) {
    const std::string_view id = bytes.substr(at, 4);
    const std::uint32_t size = get_u32(bytes, at + 4);
    const std::size_t body = at + 8;
    const std::size_t avail = bytes.size() - body;
    if (id == "fmt ") {
      if (size < 16 || avail < 16) return std::nullopt;
      const std::uint16_t tag = get_u16(bytes, body), channels = get_u16(bytes, body + 2);
      const std::uint16_t bits = get_u16(bytes, body + 14);
      if ((tag != 1 && tag != 0xfffe) || channels != 1 || bits != 16) return std::nullopt;
      out = WavAudio{static_cast<int>(get_u32(bytes, body + 4)), {}};
      fmt_ok = true;
    } else if (id == "data") {
      if (!fmt_ok) return std::nullopt;
      // A streaming writer may leave the size at 0 or too big: take what is there.
      std::size_t n = size == 0 || size > avail ? avail : size;
      n -= n % 2;
      out->samples.reserve(n / 2);
      for (std::size_t i = 0; i < n; i += 2) out->samples.push_back(static_cast<std::int16_t>(get_u16(bytes, body + i)));
      return out;
    }
    if (size > avail) break;
    at = body + size + (size % 2);
  }
  return std::nullopt;
}

}  // namespace kestrove::voice
