#pragma once
// Joining the still frames of a browser recording into one animated GIF.
#include <string>
#include <vector>

namespace kestrove::browser {

/// Hundredths of a second each recording frame is shown.
inline constexpr int GIF_FRAME_DELAY_CS = 40;

/// The animated GIF of frames (each PNG bytes), in order: every frame made
/// RGB (alpha dropped), given its own optimised 256-colour palette and
/// shown delay_cs hundredths of a second, looping forever. Throws
/// std::runtime_error with the failure's text (a frame that is not a PNG,
/// an encoder error). Pure; thread-safe.
std::string encode_gif(const std::vector<std::string>& png_frames, int delay_cs = GIF_FRAME_DELAY_CS);

/// Decodes PNG bytes as 8-bit RGB: width, height and the pixel rows.
/// Throws std::runtime_error when they are not a PNG.
struct RgbImage {
  unsigned width = 0;
  unsigned height = 0;
  std::string pixels;  ///< width * height * 3 bytes
};
RgbImage decode_png_rgb(const std::string& png);

}  // namespace kestrove::browser
