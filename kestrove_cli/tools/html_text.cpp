#include "kestrove_cli/tools/html_text.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/utf8.hpp"

namespace kestrove::tools {
namespace {

// Elements whose text is never part of the answer.
bool is_hidden(const xmlChar* name) {
  if (name == nullptr) return false;
  const char* n = reinterpret_cast<const char*>(name);
  for (const char* h : {"script", "style", "noscript", "svg", "head"})
    if (strcasecmp(n, h) == 0) return true;
  return false;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
         c == 0x202f || c == 0x205f || c == 0x3000;
}

// Trims white space of every script (a decoded &nbsp; counts as space too).
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_space(common::decode_cp(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    std::size_t pos = start;
    if (!is_space(common::decode_cp(s, pos)) || pos != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// The parser may hand one run of text over in several pieces (around a
// character reference, at buffer ends); pieces are gathered until the next
// tag so that trimming sees the whole run.
struct Collector {
  int hidden = 0;
  std::string run;
  std::vector<std::string> runs;

  void flush() {
    if (hidden == 0) {
      const std::string_view t = trim(run);
      if (!t.empty()) runs.emplace_back(t);
    }
    run.clear();
  }
};

void on_start(void* ctx, const xmlChar* name, const xmlChar**) {
  auto* c = static_cast<Collector*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
  c->flush();
  if (is_hidden(name)) ++c->hidden;
}

void on_end(void* ctx, const xmlChar* name) {
  auto* c = static_cast<Collector*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
  c->flush();
  if (is_hidden(name) && c->hidden > 0) --c->hidden;
}

void on_text(void* ctx, const xmlChar* text, int len) {
  auto* c = static_cast<Collector*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
  if (len > 0) c->run.append(reinterpret_cast<const char*>(text), static_cast<std::size_t>(len));
}

// Comments and processing instructions end a text run the way a tag does.
void on_comment(void* ctx, const xmlChar*) {
  static_cast<Collector*>(static_cast<xmlParserCtxtPtr>(ctx)->_private)->flush();
}

void on_pi(void* ctx, const xmlChar*, const xmlChar*) {
  static_cast<Collector*>(static_cast<xmlParserCtxtPtr>(ctx)->_private)->flush();
}

void quiet(void*, const char*, ...) {}

// An end tag with no open element to close produces no end event, yet it
// still separates the text on either side of it.
void on_error(void* ctx, const char*, ...) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  if (ctxt->lastError.code == XML_ERR_TAG_NAME_MISMATCH)
    static_cast<Collector*>(ctxt->_private)->flush();
}

std::string join_runs(const std::vector<std::string>& runs) {
  std::string joined;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i) joined += '\n';
    joined += runs[i];
  }
  std::string out;
  out.reserve(joined.size());
  std::size_t newlines = 0;
  for (char ch : joined) {
    newlines = ch == '\n' ? newlines + 1 : 0;
    if (newlines <= 2) out += ch;
  }
  return out;
}

}  // namespace

std::string strip_tags(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t i = 0;
  while (i < html.size()) {
    if (html[i] == '<') {
      const std::size_t close = html.find('>', i + 1);
      if (close != std::string_view::npos && close > i + 1) {
        out += ' ';
        i = close + 1;
        continue;
      }
    }
    out += html[i++];
  }
  return out;
}

std::string html_to_text(std::string_view html) {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });

  // A NUL byte would end the parser's input early; HTML reads it as U+FFFD.
  std::string input;
  input.reserve(html.size());
  for (char ch : html) {
    if (ch == '\0') input += "\xEF\xBF\xBD";
    else input += ch;
  }
  if (input.size() > static_cast<std::size_t>(INT_MAX)) return strip_tags(html);

  htmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.startElement = on_start;
  sax.endElement = on_end;
  sax.characters = on_text;
  sax.ignorableWhitespace = on_text;
  sax.cdataBlock = on_text;
  sax.comment = on_comment;
  sax.processingInstruction = on_pi;
  sax.warning = quiet;
  sax.error = on_error;
  sax.fatalError = quiet;

  Collector collector;
  htmlParserCtxtPtr ctxt =
      htmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8);
  if (ctxt == nullptr) return strip_tags(html);
  // The callbacks get the parser context; the collector hangs off it.
  ctxt->_private = &collector;
  ctxt->userData = ctxt;
  // The text is UTF-8 already: a <meta charset> must not make the parser
  // decode it a second time.
  // Errors stay switched on: they reach on_error, never the terminal.
  htmlCtxtUseOptions(ctxt, HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_IGNORE_ENC);
  htmlParseChunk(ctxt, input.data(), static_cast<int>(input.size()), 1);
  // Malformed markup is what recovery is for; only a parser that gave up on
  // itself (memory, an internal error) counts as a failure.
  const bool failed = ctxt->errNo == XML_ERR_NO_MEMORY || ctxt->errNo == XML_ERR_INTERNAL_ERROR;
  collector.flush();
  htmlFreeParserCtxt(ctxt);
  if (failed) return strip_tags(html);
  return join_runs(collector.runs);
}

}  // namespace kestrove::tools
