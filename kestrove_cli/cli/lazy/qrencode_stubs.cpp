// Stand-ins for the libqrencode functions the program calls (the QR code of
// a remote-control link); each opens libqrencode on first use and forwards
// to it.
#include <qrencode.h>

#include "kestrove_cli/cli/lazy/lazy_load.hpp"

#define KS_REAL(name)     \
  static const auto real = \
      kestrove::cli::lazy_function<decltype(&name)>("libqrencode.so.4", #name)

extern "C" {

QRcode* QRcode_encodeString8bit(const char* string, int version, QRecLevel level) {
  KS_REAL(QRcode_encodeString8bit);
  return real(string, version, level);
}
void QRcode_free(QRcode* qrcode) {
  KS_REAL(QRcode_free);
  real(qrcode);
}

}  // extern "C"
