#include "kestrove_cli/cli/update_marker.hpp"

#include <cstdlib>
#include <filesystem>

#include "common/paths.hpp"
#include "kestrove_cli/cli/version.hpp"

namespace kestrove::cli {

namespace fs = std::filesystem;

std::vector<long> version_tuple(std::string_view v) {
  std::vector<long> out;
  std::size_t i = 0;
  while (i < v.size() && out.size() < 3) {
    if (v[i] < '0' || v[i] > '9') {
      ++i;
      continue;
    }
    long n = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
      if (n < 100000000) n = n * 10 + (v[i] - '0');
      ++i;
    }
    out.push_back(n);
  }
  if (out.empty()) out.push_back(0);
  return out;
}

bool is_newer(std::string_view remote, std::string_view local) {
  return version_tuple(remote) > version_tuple(local);
}

std::optional<std::string> staged_version() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  const fs::path marker = fs::path(home) / ".kestrove" / ".update_staged";
  // A version number: anything else in the marker's place is not read.
  std::string v;
  if (!common::read_state_file(marker, v, nullptr, 4096)) return std::nullopt;
  const auto b = v.find_first_not_of(" \t\r\n");
  v = b == std::string::npos ? std::string() : v.substr(b, v.find_last_not_of(" \t\r\n") - b + 1);
  if (v.empty() || !is_newer(v, VERSION)) {
    std::error_code ec;
    fs::remove(marker, ec);
    return std::nullopt;
  }
  return v;
}

}  // namespace kestrove::cli
