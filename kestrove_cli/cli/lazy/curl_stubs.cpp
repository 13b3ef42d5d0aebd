// Stand-ins for the libcurl functions the web fetch tool, the model
// downloads (through the multi interface, so that a stop is seen while no
// byte comes) and the self-update call; each opens libcurl on first use and
// forwards to it. (The HTTP transport reaches libcurl through its module,
// common/curl_module.hpp, instead.)
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "kestrove_cli/cli/lazy/lazy_load.hpp"

#define KS_REAL(name)     \
  static const auto real = \
      kestrove::cli::lazy_function<decltype(&name)>("libcurl.so.4", #name)

// The variadic setters take exactly one more argument: a long, a pointer, a
// curl_off_t or a function pointer. On the ABIs this file is built for
// (x86-64 and AArch64 Linux) each travels in one 8-byte integer slot, so it
// is read and passed on as such.
static_assert(sizeof(void*) == 8 && sizeof(long) == 8 && sizeof(curl_off_t) == 8);

extern "C" {

CURLcode curl_global_init(long flags) {
  KS_REAL(curl_global_init);
  return real(flags);
}
CURL* curl_easy_init(void) {
  KS_REAL(curl_easy_init);
  return real();
}
void curl_easy_cleanup(CURL* curl) {
  KS_REAL(curl_easy_cleanup);
  real(curl);
}
CURLcode curl_easy_perform(CURL* curl) {
  KS_REAL(curl_easy_perform);
  return real(curl);
}
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  void* value = va_arg(ap, void*);
  va_end(ap);
  KS_REAL(curl_easy_setopt);
  return real(curl, option, value);
}
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);  // always a pointer to the result
  va_end(ap);
  KS_REAL(curl_easy_getinfo);
  return real(curl, info, out);
}
const char* curl_easy_strerror(CURLcode code) {
  KS_REAL(curl_easy_strerror);
  return real(code);
}
void curl_free(void* p) {
  KS_REAL(curl_free);
  real(p);
}
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  KS_REAL(curl_slist_append);
  return real(list, text);
}
void curl_slist_free_all(struct curl_slist* list) {
  KS_REAL(curl_slist_free_all);
  real(list);
}
CURLM* curl_multi_init(void) {
  KS_REAL(curl_multi_init);
  return real();
}
CURLMcode curl_multi_cleanup(CURLM* multi) {
  KS_REAL(curl_multi_cleanup);
  return real(multi);
}
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  KS_REAL(curl_multi_add_handle);
  return real(multi, curl);
}
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  KS_REAL(curl_multi_remove_handle);
  return real(multi, curl);
}
CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  KS_REAL(curl_multi_perform);
  return real(multi, running);
}
CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds,
                          int timeout_ms, int* ret) {
  KS_REAL(curl_multi_poll);
  return real(multi, extra_fds, extra_nfds, timeout_ms, ret);
}
CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  KS_REAL(curl_multi_info_read);
  return real(multi, msgs_in_queue);
}
CURLU* curl_url(void) {
  KS_REAL(curl_url);
  return real();
}
void curl_url_cleanup(CURLU* handle) {
  KS_REAL(curl_url_cleanup);
  real(handle);
}
CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  KS_REAL(curl_url_get);
  return real(handle, what, part, flags);
}
CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  KS_REAL(curl_url_set);
  return real(handle, what, part, flags);
}
const char* curl_url_strerror(CURLUcode code) {
  KS_REAL(curl_url_strerror);
  return real(code);
}

}  // extern "C"
