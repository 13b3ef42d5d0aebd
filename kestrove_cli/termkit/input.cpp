#include "kestrove_cli/termkit/input.hpp"

#include <mutex>

#include "common/utf8.hpp"

namespace kestrove::termkit {

namespace {

constexpr char ESC = '\x1b';
constexpr std::string_view PASTE_END = "\x1b[201~";
// Longest escape sequence waited for; anything longer is given up so that a
// stray introducer cannot make the decoder hold input forever.
constexpr std::size_t MAX_CSI = 256;
constexpr std::size_t MAX_STRING_SEQ = 4096;

std::mutex g_parser_mu;
KeySequenceParser g_parser;

KeyEvent plain_key(std::string name) {
  KeyEvent e;
  e.character = key_character(name);
  e.key = std::move(name);
  return e;
}

// Number of bytes a UTF-8 sequence with this lead byte should have (1 for a
// byte that cannot start one: it decodes as U+FFFD on its own).
std::size_t utf8_length(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 1;
}

bool parse_small_number(std::string_view s, int& out) {
  if (s.empty() || s.size() > 6) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

std::optional<MouseEvent> mouse_from_code(int code, int x, int y, bool release) {
  MouseEvent m;
  m.shift = code & 4;
  m.alt = code & 8;
  m.ctrl = code & 16;
  const bool motion = code & 32;
  const int low = code & 3;
  if (code & 64) {
    static constexpr MouseButton wheel[] = {MouseButton::wheel_up, MouseButton::wheel_down,
                                            MouseButton::wheel_left, MouseButton::wheel_right};
    m.button = wheel[low];
  } else if (code & 128) {
    m.button = MouseButton::other;
  } else {
    static constexpr MouseButton buttons[] = {MouseButton::left, MouseButton::middle,
                                              MouseButton::right, MouseButton::none};
    m.button = buttons[low];
  }
  m.action = release ? MouseAction::release : motion ? MouseAction::motion : MouseAction::press;
  m.x = x > 0 ? x - 1 : 0;
  m.y = y > 0 ? y - 1 : 0;
  return m;
}

std::optional<MouseEvent> parse_sgr_mouse(std::string_view params, char final_byte) {
  // params: "<b;x;y"
  params.remove_prefix(1);
  int v[3];
  for (int i = 0; i < 3; ++i) {
    std::size_t semi = params.find(';');
    if ((i < 2) != (semi != std::string_view::npos)) return std::nullopt;
    if (!parse_small_number(params.substr(0, semi), v[i])) return std::nullopt;
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
  }
  return mouse_from_code(v[0], v[1], v[2], final_byte == 'm');
}

// xterm's modifyOtherKeys form: CSI 27 ; modifiers ; code ~
std::optional<KeyEvent> parse_modify_other_keys(std::string_view params) {
  if (params.substr(0, 3) != "27;") return std::nullopt;
  params.remove_prefix(3);
  std::size_t semi = params.find(';');
  int mods = 0, code = 0;
  if (semi == std::string_view::npos || !parse_small_number(params.substr(0, semi), mods) ||
      !parse_small_number(params.substr(semi + 1), code) || code > 0x10FFFF)
    return std::nullopt;
  unsigned bits = mods > 0 ? static_cast<unsigned>(mods - 1) & 63u : 0;
  std::string name = char_key_name(static_cast<char32_t>(code));
  auto ch = key_character(name);
  // A shifted printable character is its own key ("A", not "shift+a").
  if (ch && name != "space" && code >= 0x21 && code != 0x7F) bits &= ~static_cast<unsigned>(MOD_SHIFT);
  KeyEvent e;
  e.key = join_modifiers(bits, name);
  if (bits == 0) e.character = ch;
  return e;
}

KeyEvent ss3_key(char c) {
  switch (c) {
    case 'A': return plain_key("up");
    case 'B': return plain_key("down");
    case 'C': return plain_key("right");
    case 'D': return plain_key("left");
    case 'E': return plain_key("begin");
    case 'F': return plain_key("end");
    case 'H': return plain_key("home");
    case 'M': return plain_key("enter");
    case 'P': return plain_key("f1");
    case 'Q': return plain_key("f2");
    case 'R': return plain_key("f3");
    case 'S': return plain_key("f4");
    default: {
      KeyEvent e;
      e.ignored = true;
      return e;
    }
  }
}

}  // namespace

void set_key_sequence_parser(KeySequenceParser parser) {
  std::lock_guard lock(g_parser_mu);
  g_parser = std::move(parser);
}

KeySequenceParser key_sequence_parser() {
  std::lock_guard lock(g_parser_mu);
  return g_parser;
}

InputDecoder::InputDecoder() : parser_(key_sequence_parser()) {}

std::vector<Event> InputDecoder::feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<Event> out;
  parse(out, false);
  return out;
}

std::vector<Event> InputDecoder::flush() {
  std::vector<Event> out;
  parse(out, true);
  return out;
}

bool InputDecoder::has_pending() const { return pos_ < buf_.size(); }

void InputDecoder::emit_key(std::vector<Event>& out, KeyEvent key) {
  if (!key.ignored) out.emplace_back(std::move(key));
}

void InputDecoder::parse(std::vector<Event>& out, bool final_pass) {
  while (pos_ < buf_.size()) {
    if (in_paste_) {
      std::size_t end = buf_.find(PASTE_END, pos_);
      if (end != std::string::npos) {
        paste_.append(buf_, pos_, end - pos_);
        out.emplace_back(PasteEvent{std::move(paste_)});
        paste_.clear();
        in_paste_ = false;
        pos_ = end + PASTE_END.size();
        continue;
      }
      // Keep a tail that may be the start of the end marker.
      std::size_t keep = 0;
      for (std::size_t n = std::min(PASTE_END.size() - 1, buf_.size() - pos_); n > 0; --n) {
        if (std::string_view(buf_).substr(buf_.size() - n) == PASTE_END.substr(0, n)) {
          keep = n;
          break;
        }
      }
      paste_.append(buf_, pos_, buf_.size() - pos_ - keep);
      pos_ = buf_.size() - keep;
      break;
    }
    Step step = buf_[pos_] == ESC ? parse_escape(out, final_pass) : parse_char(out, final_pass, false);
    if (step == Step::need_more) break;
  }
  buf_.erase(0, pos_);
  pos_ = 0;
}

InputDecoder::Step InputDecoder::parse_char(std::vector<Event>& out, bool final_pass, bool alt) {
  const std::size_t start = pos_ + (alt ? 1 : 0);
  const auto lead = static_cast<unsigned char>(buf_[start]);
  const std::size_t want = utf8_length(lead);
  bool cut = start + want > buf_.size();
  for (std::size_t i = start + 1; cut && i < buf_.size(); ++i)
    cut = (static_cast<unsigned char>(buf_[i]) & 0xC0) == 0x80;
  // Wait for the rest of a character; at the time-out it is one U+FFFD.
  if (cut && !final_pass) return Step::need_more;
  std::size_t p = start;
  char32_t cp = common::decode_cp(buf_, p);
  if (cut) {
    cp = U'\uFFFD';
    p = buf_.size();
  }
  pos_ = p;
  KeyEvent e;
  std::string name = char_key_name(cp);
  if (alt) {
    // "alt" sorts before every other token, so it can simply be prefixed.
    e.key = "alt+" + name;
  } else {
    e.character = key_character(name);
    e.key = std::move(name);
  }
  emit_key(out, std::move(e));
  return Step::done;
}

InputDecoder::Step InputDecoder::parse_escape(std::vector<Event>& out, bool final_pass) {
  const std::size_t size = buf_.size();
  if (pos_ + 1 >= size) {
    if (!final_pass) return Step::need_more;
    emit_key(out, plain_key("escape"));
    ++pos_;
    return Step::done;
  }
  const char intro = buf_[pos_ + 1];
  auto give_up = [&] {
    // The bytes were not a sequence after all: Escape, then ordinary keys.
    emit_key(out, plain_key("escape"));
    ++pos_;
    return Step::done;
  };

  if (intro == '[') {
    std::size_t i = pos_ + 2;
    // Legacy X10 mouse report: CSI M and three raw bytes.
    if (i < size && buf_[i] == 'M') {
      if (i + 4 > size) {
        if (!final_pass) return Step::need_more;
        return give_up();
      }
      int b = static_cast<unsigned char>(buf_[i + 1]) - 32;
      int x = static_cast<unsigned char>(buf_[i + 2]) - 32;
      int y = static_cast<unsigned char>(buf_[i + 3]) - 32;
      if (b >= 0) {
        bool release = (b & 3) == 3 && !(b & 64) && !(b & 32);
        auto m = mouse_from_code(b, x, y, false);
        if (release) {
          m->action = MouseAction::release;
          m->button = MouseButton::none;
        }
        out.emplace_back(*m);
      }
      pos_ = i + 4;
      return Step::done;
    }
    bool intermediates = false;
    for (; i < size; ++i) {
      const auto b = static_cast<unsigned char>(buf_[i]);
      if (i - pos_ > MAX_CSI) break;
      if (b >= 0x30 && b <= 0x3F && !intermediates) continue;
      if (b >= 0x20 && b <= 0x2F) {
        intermediates = true;
        continue;
      }
      if (b >= 0x40 && b <= 0x7E) {
        std::string seq = buf_.substr(pos_, i + 1 - pos_);
        pos_ = i + 1;
        decode_csi(seq, out);
        return Step::done;
      }
      return give_up();  // a byte that cannot be part of a CSI sequence
    }
    if (!final_pass && i - pos_ <= MAX_CSI) return Step::need_more;
    return give_up();
  }

  if (intro == 'O') {
    if (pos_ + 2 >= size) {
      if (!final_pass) return Step::need_more;
      return parse_char(out, final_pass, true);  // Alt+O
    }
    const auto b = static_cast<unsigned char>(buf_[pos_ + 2]);
    if (b < 0x40 || b > 0x7E) return parse_char(out, final_pass, true);
    emit_key(out, ss3_key(static_cast<char>(b)));
    pos_ += 3;
    return Step::done;
  }

  if (intro == ']' || intro == 'P' || intro == '_' || intro == '^' || intro == 'X') {
    // Terminal replies (OSC, DCS, APC...): skipped up to BEL or ST.
    for (std::size_t i = pos_ + 2; i < size && i - pos_ <= MAX_STRING_SEQ; ++i) {
      if (buf_[i] == '\a') {
        pos_ = i + 1;
        return Step::done;
      }
      if (buf_[i] == ESC && i + 1 < size && buf_[i + 1] == '\\') {
        pos_ = i + 2;
        return Step::done;
      }
    }
    if (!final_pass && size - pos_ <= MAX_STRING_SEQ) return Step::need_more;
    return parse_char(out, final_pass, true);  // it was Alt and a key
  }

  if (intro == ESC) {
    emit_key(out, plain_key("escape"));
    ++pos_;
    return Step::done;
  }
  return parse_char(out, final_pass, true);
}

void InputDecoder::decode_csi(std::string_view seq, std::vector<Event>& out) {
  const char final_byte = seq.back();
  const std::string_view params = seq.substr(2, seq.size() - 3);
  if (seq == "\x1b[200~") {
    in_paste_ = true;
    paste_.clear();
    return;
  }
  if (seq == "\x1b[201~") return;
  if (seq == "\x1b[I" || seq == "\x1b[O") {
    out.emplace_back(FocusEvent{final_byte == 'I'});
    return;
  }
  if (!params.empty() && params[0] == '<') {
    if (final_byte == 'M' || final_byte == 'm')
      if (auto m = parse_sgr_mouse(params, final_byte)) out.emplace_back(*m);
    return;
  }
  if (final_byte == '~')
    if (auto k = parse_modify_other_keys(params)) {
      emit_key(out, std::move(*k));
      return;
    }
  if (final_byte == 'Z') {
    // Back-tab, optionally with further modifiers (CSI 1;<m>Z).
    unsigned bits = MOD_SHIFT;
    std::size_t semi = params.find(';');
    int mods = 0;
    if (semi != std::string_view::npos && parse_small_number(params.substr(semi + 1), mods) && mods > 0)
      bits |= static_cast<unsigned>(mods - 1) & 63u;
    emit_key(out, KeyEvent{join_modifiers(bits, "tab"), std::nullopt});
    return;
  }
  if (parser_) {
    std::optional<std::vector<KeyEvent>> keys;
    try {
      keys = parser_(seq);
    } catch (...) {
      keys = std::vector<KeyEvent>{};
    }
    if (keys) {
      for (auto& k : *keys) emit_key(out, std::move(k));
      return;
    }
  }
  if (auto keys = parse_kitty_key_sequence(seq))
    for (auto& k : *keys) emit_key(out, std::move(k));
  // Anything else (replies to queries, unknown sequences) is dropped.
}

}  // namespace kestrove::termkit
