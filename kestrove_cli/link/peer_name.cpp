#include "kestrove_cli/link/peer_name.hpp"

#include <random>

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

}  // namespace kestrove::link
