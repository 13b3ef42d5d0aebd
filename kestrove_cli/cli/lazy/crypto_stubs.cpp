// Stand-ins for the OpenSSL functions the program calls itself (SHA-256 of
// the sign-in's code verifier); each opens libcrypto on first use and
// forwards to it. Loading libcrypto at start would cost every launch more
// than everything `kestrove --version` does.
#include <openssl/evp.h>

#include "kestrove_cli/cli/lazy/lazy_load.hpp"

#define KS_REAL(name)     \
  static const auto real = \
      kestrove::cli::lazy_function<decltype(&name)>("libcrypto.so.3", #name)

extern "C" {

int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size,
               const EVP_MD* type, ENGINE* impl) {
  KS_REAL(EVP_Digest);
  return real(data, count, md, size, type, impl);
}
const EVP_MD* EVP_sha256(void) {
  KS_REAL(EVP_sha256);
  return real();
}

}  // extern "C"
