#include "kestrove_cli/browser/gif_frames.hpp"

#include <gif_lib.h>
#include <png.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace kestrove::browser {

RgbImage decode_png_rgb(const std::string& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size()))
    throw std::runtime_error(std::string("cannot read frame: ") + img.message);
  img.format = PNG_FORMAT_RGB;
  // Screen-sized frames only: a forged header must not allocate gigabytes.
  if (img.width == 0 || img.height == 0 || img.width > 16384 || img.height > 16384 ||
      static_cast<unsigned long long>(img.width) * img.height > 40'000'000ULL) {
    png_image_free(&img);
    throw std::runtime_error("cannot read frame: image too large");
  }
  RgbImage out;
  out.width = img.width;
  out.height = img.height;
  out.pixels.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    throw std::runtime_error("cannot read frame: " + msg);
  }
  return out;
}

namespace {

int append_bytes(GifFileType* gif, const GifByteType* data, int len) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data),
                                                    static_cast<std::size_t>(len));
  return len;
}

[[noreturn]] void fail(int code) {
  throw std::runtime_error(std::string("GIF encoder: ") + (GifErrorString(code) ? GifErrorString(code) : "error"));
}

}  // namespace

std::string encode_gif(const std::vector<std::string>& png_frames, int delay_cs) {
  if (png_frames.empty()) throw std::runtime_error("no frames");
  std::vector<RgbImage> frames;
  frames.reserve(png_frames.size());
  unsigned width = 0, height = 0;
  for (const auto& f : png_frames) {
    frames.push_back(decode_png_rgb(f));
    width = std::max(width, frames.back().width);
    height = std::max(height, frames.back().height);
  }

  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, append_bytes, &err);
  if (!gif) fail(err);
  auto close = [&] {
    int e = 0;
    if (gif && EGifCloseFile(gif, &e) == GIF_ERROR) {
      gif = nullptr;
      fail(e);
    }
    gif = nullptr;
  };
  struct Guard {
    GifFileType*& g;
    ~Guard() {
      int e = 0;
      if (g) EGifCloseFile(g, &e);
    }
  } guard{gif};

  EGifSetGifVersion(gif, true);
  if (EGifPutScreenDesc(gif, static_cast<int>(width), static_cast<int>(height), 8, 0, nullptr) ==
      GIF_ERROR)
    fail(gif->Error);
  // Loop count 0: the recording repeats forever.
  static const unsigned char netscape[] = "NETSCAPE2.0";
  static const unsigned char loop[] = {1, 0, 0};
  if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
      EGifPutExtensionBlock(gif, 11, netscape) == GIF_ERROR ||
      EGifPutExtensionBlock(gif, 3, loop) == GIF_ERROR || EGifPutExtensionTrailer(gif) == GIF_ERROR)
    fail(gif->Error);

  for (const RgbImage& f : frames) {
    const std::size_t n = static_cast<std::size_t>(f.width) * f.height;
    std::vector<GifByteType> r(n), g(n), b(n), index(n);
    for (std::size_t i = 0; i < n; ++i) {
      r[i] = static_cast<GifByteType>(f.pixels[3 * i]);
      g[i] = static_cast<GifByteType>(f.pixels[3 * i + 1]);
      b[i] = static_cast<GifByteType>(f.pixels[3 * i + 2]);
    }
    int colours = 256;
    GifColorType palette[256] = {};
    if (GifQuantizeBuffer(f.width, f.height, &colours, r.data(), g.data(), b.data(), index.data(),
                          palette) == GIF_ERROR)
      throw std::runtime_error("GIF encoder: cannot build a palette");
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSE_DO_NOT;
    gcb.UserInputFlag = false;
    gcb.DelayTime = delay_cs;
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_ERROR) fail(gif->Error);
    std::unique_ptr<ColorMapObject, void (*)(ColorMapObject*)> map(GifMakeMapObject(256, palette),
                                                                    GifFreeMapObject);
    if (!map) throw std::runtime_error("GIF encoder: out of memory");
    if (EGifPutImageDesc(gif, 0, 0, static_cast<int>(f.width), static_cast<int>(f.height), false,
                         map.get()) == GIF_ERROR)
      fail(gif->Error);
    for (unsigned y = 0; y < f.height; ++y)
      if (EGifPutLine(gif, index.data() + static_cast<std::size_t>(y) * f.width,
                      static_cast<int>(f.width)) == GIF_ERROR)
        fail(gif->Error);
  }
  close();
  return out;
}

}  // namespace kestrove::browser
