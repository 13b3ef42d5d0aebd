// Stand-ins for the libxml2 functions the program calls (the HTML reader
// of the web fetch tool); each opens libxml2 on first use and forwards to it.
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include "kestrove_cli/cli/lazy/lazy_load.hpp"

#define KS_REAL(name)     \
  static const auto real = \
      kestrove::cli::lazy_function<decltype(&name)>("libxml2.so.2", #name)

extern "C" {

void xmlInitParser(void) {
  KS_REAL(xmlInitParser);
  real();
}
htmlParserCtxtPtr htmlCreatePushParserCtxt(htmlSAXHandlerPtr sax, void* user_data, const char* chunk,
                                           int size, const char* filename, xmlCharEncoding enc) {
  KS_REAL(htmlCreatePushParserCtxt);
  return real(sax, user_data, chunk, size, filename, enc);
}
int htmlParseChunk(htmlParserCtxtPtr ctxt, const char* chunk, int size, int terminate) {
  KS_REAL(htmlParseChunk);
  return real(ctxt, chunk, size, terminate);
}
void htmlFreeParserCtxt(htmlParserCtxtPtr ctxt) {
  KS_REAL(htmlFreeParserCtxt);
  real(ctxt);
}
int htmlCtxtUseOptions(htmlParserCtxtPtr ctxt, int options) {
  KS_REAL(htmlCtxtUseOptions);
  return real(ctxt, options);
}

}  // extern "C"
