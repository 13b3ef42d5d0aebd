// Stand-ins for the giflib and libpng functions the program calls (joining a
// browser recording's frames into a GIF); each opens its library on first
// use and forwards to it.
#include <gif_lib.h>
#include <png.h>

#include "kestrove_cli/cli/lazy/lazy_load.hpp"

#define KS_GIF(name) \
  static const auto real = kestrove::cli::lazy_function<decltype(&name)>("libgif.so.7", #name)
#define KS_PNG(name) \
  static const auto real = kestrove::cli::lazy_function<decltype(&name)>("libpng16.so.16", #name)

extern "C" {

GifFileType* EGifOpen(void* userPtr, OutputFunc writeFunc, int* Error) {
  KS_GIF(EGifOpen);
  return real(userPtr, writeFunc, Error);
}
int EGifCloseFile(GifFileType* GifFile, int* ErrorCode) {
  KS_GIF(EGifCloseFile);
  return real(GifFile, ErrorCode);
}
void EGifSetGifVersion(GifFileType* GifFile, const bool gif89) {
  KS_GIF(EGifSetGifVersion);
  real(GifFile, gif89);
}
int EGifPutScreenDesc(GifFileType* GifFile, const int GifWidth, const int GifHeight,
                      const int GifColorRes, const int GifBackGround,
                      const ColorMapObject* GifColorMap) {
  KS_GIF(EGifPutScreenDesc);
  return real(GifFile, GifWidth, GifHeight, GifColorRes, GifBackGround, GifColorMap);
}
int EGifPutImageDesc(GifFileType* GifFile, const int GifLeft, const int GifTop, const int GifWidth,
                     const int GifHeight, const bool GifInterlace, const ColorMapObject* GifColorMap) {
  KS_GIF(EGifPutImageDesc);
  return real(GifFile, GifLeft, GifTop, GifWidth, GifHeight, GifInterlace, GifColorMap);
}
int EGifPutLine(GifFileType* GifFile, GifPixelType* GifLine, int GifLineLen) {
  KS_GIF(EGifPutLine);
  return real(GifFile, GifLine, GifLineLen);
}
int EGifPutExtensionLeader(GifFileType* GifFile, const int GifExtCode) {
  KS_GIF(EGifPutExtensionLeader);
  return real(GifFile, GifExtCode);
}
int EGifPutExtensionBlock(GifFileType* GifFile, const int GifExtLen, const void* GifExtension) {
  KS_GIF(EGifPutExtensionBlock);
  return real(GifFile, GifExtLen, GifExtension);
}
int EGifPutExtensionTrailer(GifFileType* GifFile) {
  KS_GIF(EGifPutExtensionTrailer);
  return real(GifFile);
}
int EGifPutExtension(GifFileType* GifFile, const int GifExtCode, const int GifExtLen,
                     const void* GifExtension) {
  KS_GIF(EGifPutExtension);
  return real(GifFile, GifExtCode, GifExtLen, GifExtension);
}
size_t EGifGCBToExtension(const GraphicsControlBlock* GCB, GifByteType* GifExtension) {
  KS_GIF(EGifGCBToExtension);
  return real(GCB, GifExtension);
}
int GifQuantizeBuffer(unsigned int Width, unsigned int Height, int* ColorMapSize,
                      GifByteType* RedInput, GifByteType* GreenInput, GifByteType* BlueInput,
                      GifByteType* OutputBuffer, GifColorType* OutputColorMap) {
  KS_GIF(GifQuantizeBuffer);
  return real(Width, Height, ColorMapSize, RedInput, GreenInput, BlueInput, OutputBuffer,
              OutputColorMap);
}
ColorMapObject* GifMakeMapObject(int ColorCount, const GifColorType* ColorMap) {
  KS_GIF(GifMakeMapObject);
  return real(ColorCount, ColorMap);
}
void GifFreeMapObject(ColorMapObject* Object) {
  KS_GIF(GifFreeMapObject);
  real(Object);
}
const char* GifErrorString(int ErrorCode) {
  KS_GIF(GifErrorString);
  return real(ErrorCode);
}

int png_image_begin_read_from_memory(png_imagep image, png_const_voidp memory, size_t size) {
  KS_PNG(png_image_begin_read_from_memory);
  return real(image, memory, size);
}
int png_image_finish_read(png_imagep image, png_const_colorp background, void* buffer,
                          png_int_32 row_stride, void* colormap) {
  KS_PNG(png_image_finish_read);
  return real(image, background, buffer, row_stride, colormap);
}
void png_image_free(png_imagep image) {
  KS_PNG(png_image_free);
  real(image);
}

}  // extern "C"
