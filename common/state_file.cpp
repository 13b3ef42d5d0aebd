#include "common/state_file.hpp"

#include <cstdio>
#include <ctime>
#include <system_error>

namespace kestrove::common {

namespace fs = std::filesystem;

namespace {

std::string size_words(std::size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

std::string read_failure_words(const fs::path& path, const std::string& error, std::size_t max_bytes) {
  const std::string name = path.string();
  if (error == name + " is not a regular file") return "it is not a regular file";
  if (error.starts_with(name + " is larger than ")) return "it is larger than " + size_words(max_bytes);
  std::string cause = error.starts_with(name + ": ") ? error.substr(name.size() + 2) : error;
  return cause.empty() ? "it cannot be read" : "it cannot be read: " + cause;
}

std::optional<fs::path> keep_aside(const fs::path& file, std::string* error) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string base = file.string() + ".broken-" + stamp;
  fs::path aside = base;
  std::error_code ec;
  for (int n = 1; fs::exists(fs::symlink_status(aside, ec)); ++n) aside = base + "-" + std::to_string(n);
  fs::rename(file, aside, ec);
  if (ec) {
    if (error) *error = ec.message();
    return std::nullopt;
  }
  return aside;
}

}  // namespace kestrove::common
