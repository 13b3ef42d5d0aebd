#include "kestrove_cli/link/peer_name.hpp"

#include <sys/random.h>

#include <cerrno>
#include <random>
#include <stdexcept>

namespace kestrove::link {

std::string name_from(std::string_view label, std::string_view session_id) {
  std::string base;
  bool gap = false;
  for (char raw : label.empty() ? std::string_view("session") : label) {
    char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw - 'A' + 'a') : raw;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !base.empty()) base += '-';
      gap = false;
      base += c;
    } else {
      gap = true;
    }
  }
  if (base.empty()) base = "session";

  std::string hex;
  for (char raw : session_id) {
    char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw - 'A' + 'a') : raw;
    if ((c >= 'a' && c <= 'f') || (c >= '0' && c <= '9')) hex += c;
  }
  if (hex.empty()) {
    static const char* digits = "0123456789abcdef";
    thread_local std::mt19937 gen{std::random_device{}()};
    std::uniform_int_distribution<int> d(0, 15);
    hex = {digits[d(gen)], digits[d(gen)]};
  }
  return base + "-" + (hex.size() > 2 ? hex.substr(hex.size() - 2) : hex);
}

std::string random_hex(std::size_t digits) {
  static const char* hex = "0123456789abcdef";
  std::string bytes((digits + 1) / 2, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (errno != EINTR) throw std::runtime_error("no random source");
  }
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  out.resize(digits);
  return out;
}

}  // namespace kestrove::link
