// Stand-ins for the OpenSSL functions the program calls itself (SHA-256 of
// the sign-in's code verifier and of downloaded model files, SHA-1 of the
// mirror's name-based ids); each opens
// libcrypto on first use and forwards to it. Loading libcrypto at start would cost every launch more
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
const EVP_MD* EVP_sha1(void) {
  KS_REAL(EVP_sha1);
  return real();
}
EVP_MD_CTX* EVP_MD_CTX_new(void) {
  KS_REAL(EVP_MD_CTX_new);
  return real();
}
void EVP_MD_CTX_free(EVP_MD_CTX* ctx) {
  KS_REAL(EVP_MD_CTX_free);
  real(ctx);
}
int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  KS_REAL(EVP_DigestInit_ex);
  return real(ctx, type, impl);
}
int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) {
  KS_REAL(EVP_DigestUpdate);
  return real(ctx, data, count);
}
int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* size) {
  KS_REAL(EVP_DigestFinal_ex);
  return real(ctx, md, size);
}

}  // extern "C"
