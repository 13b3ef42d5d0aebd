#pragma once
// Canonical PCM WAVE files of captured audio: signed 16-bit little-endian
// samples, one channel.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::voice {

/// Samples per second of every capture.
inline constexpr int SAMPLE_RATE = 16000;
/// Frames of one streaming block: 100 ms at SAMPLE_RATE (3200 bytes).
inline constexpr std::size_t STREAM_BLOCK_FRAMES = 1600;

using SampleBlock = std::vector<std::int16_t>;

/// The blocks, in order, as a WAVE file with a 44-byte header (RIFF size 36
/// plus the data size, a 16-byte PCM fmt chunk, one data chunk). No samples
/// at all give an empty string, not a header-only file. Pure.
std::string frames_to_wav(const std::vector<SampleBlock>& blocks, int samplerate = SAMPLE_RATE);

/// The samples and rate of a PCM WAVE file of one channel and 16-bit
/// samples (other chunks skipped); nullopt for anything else. Pure.
struct WavAudio {
  int samplerate = 0;
  std::vector<std::int16_t> samples;
};
std::optional<WavAudio> parse_wav(std::string_view bytes);

}  // namespace kestrove::voice
