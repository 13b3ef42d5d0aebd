#include "common/style.hpp"

#include <cstdlib>
#include <sstream>
#include <string_view>

#include <unistd.h>

namespace kestrove::common {

namespace {

int named_colour(std::string_view w) {
  static const struct {
    std::string_view name;
    int code;
  } table[] = {{"black", 30},         {"red", 31},          {"green", 32},
               {"yellow", 33},        {"blue", 34},         {"magenta", 35},
               {"cyan", 36},          {"white", 37},        {"bright_black", 90},
               {"bright_red", 91},    {"bright_green", 92}, {"bright_yellow", 93},
               {"bright_blue", 94},   {"bright_magenta", 95}, {"bright_cyan", 96},
               {"bright_white", 97}};
  for (const auto& e : table)
    if (e.name == w) return e.code;
  return 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A link target comes from outside (addresses in replies); any control
// character in it (C0, DEL, or a UTF-8 encoded C1 such as ST) would end the
// OSC 8 sequence early and let the rest act as a terminal command.
std::string safe_link(std::string_view link) {
  std::string out;
  out.reserve(link.size());
  for (std::size_t i = 0; i < link.size(); ++i) {
    const auto c = static_cast<unsigned char>(link[i]);
    if (c < 0x20 || c == 0x7F) continue;
    if (c == 0xC2 && i + 1 < link.size() && static_cast<unsigned char>(link[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(link[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    out += link[i];
  }
  return out;
}

}  // namespace

std::string sgr_for(std::string_view style) {
  std::vector<std::string> codes;
  bool on_bg = false;
  std::size_t pos = 0;
  while (pos < style.size()) {
    while (pos < style.size() && style[pos] == ' ') ++pos;
    std::size_t end = style.find(' ', pos);
    if (end == std::string_view::npos) end = style.size();
    std::string_view w = style.substr(pos, end - pos);
    pos = end;
    if (w.empty()) continue;
    if (w == "on") {
      on_bg = true;
      continue;
    }
    if (w == "bold") codes.push_back("1");
    else if (w == "dim") codes.push_back("2");
    else if (w == "italic") codes.push_back("3");
    else if (w == "underline") codes.push_back("4");
    else if (w == "reverse") codes.push_back("7");
    else if (w.size() == 7 && w[0] == '#') {
      int v[6];
      bool ok = true;
      for (int i = 0; i < 6; ++i) ok = ok && (v[i] = hex_digit(w[1 + i])) >= 0;
      if (ok) {
        std::ostringstream s;
        s << (on_bg ? "48;2;" : "38;2;") << (v[0] * 16 + v[1]) << ';' << (v[2] * 16 + v[3]) << ';'
          << (v[4] * 16 + v[5]);
        codes.push_back(s.str());
      }
    } else if (int c = named_colour(w)) {
      codes.push_back(std::to_string(on_bg ? c + 10 : c));
    }
    on_bg = false;
  }
  if (codes.empty()) return {};
  std::string out = "\x1b[";
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i) out += ';';
    out += codes[i];
  }
  out += 'm';
  return out;
}

std::string render_spans(const std::vector<Span>& spans, bool ansi) {
  std::string out;
  for (const auto& s : spans) {
    if (!ansi) {
      out += s.text;
      continue;
    }
    std::string on = sgr_for(s.style);
    if (!s.link.empty()) out += "\x1b]8;;" + safe_link(s.link) + "\x1b\\";
    out += on;
    out += s.text;
    if (!on.empty()) out += "\x1b[0m";
    if (!s.link.empty()) out += "\x1b]8;;\x1b\\";
  }
  return out;
}

StyledWriter::StyledWriter(std::FILE* stream, int force_ansi) : stream_(stream) {
  if (force_ansi >= 0) {
    ansi_ = force_ansi != 0;
  } else {
    // NO_COLOR asks for no colour; a dumb terminal shows no escapes at all.
    const char* no_color = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    ansi_ = ::isatty(::fileno(stream)) && !(no_color && *no_color) && !(term && std::string_view(term) == "dumb");
  }
}

void StyledWriter::line(const std::vector<Span>& spans) {
  std::string text = render_spans(spans, ansi_);
  text += '\n';
  std::lock_guard lock(mu_);
  std::fwrite(text.data(), 1, text.size(), stream_);
  std::fflush(stream_);
}

void StyledWriter::write(const std::vector<Span>& spans) {
  std::string text = render_spans(spans, ansi_);
  std::lock_guard lock(mu_);
  std::fwrite(text.data(), 1, text.size(), stream_);
  std::fflush(stream_);
}

void StyledWriter::raw(std::string_view text) {
  std::lock_guard lock(mu_);
  std::fwrite(text.data(), 1, text.size(), stream_);
  std::fflush(stream_);
}

}  // namespace kestrove::common
