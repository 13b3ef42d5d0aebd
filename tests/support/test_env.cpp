#include "tests/support/test_env.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

namespace kestrove::testing {
namespace fs = std::filesystem;

namespace {
fs::path g_home;
}

fs::path reset_home() {
  drop_home();
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp && *tmp) ? tmp : "/tmp";
  std::string templ = base + "/kestrove-test-XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  g_home = fs::path(templ);
  ::setenv("HOME", g_home.c_str(), 1);
  return g_home;
}

void drop_home() {
  if (g_home.empty()) return;
  std::error_code ec;
  fs::remove_all(g_home, ec);
  g_home.clear();
}

fs::path home() { return g_home; }

fs::path make_dir(const std::string& name) {
  fs::path p = g_home / name;
  fs::create_directories(p);
  return p;
}

void write_text(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path source_dir() { return KESTROVE_SOURCE_DIR; }
fs::path binary_dir() { return KESTROVE_BINARY_DIR; }

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string read_trimmed(const std::filesystem::path& path) {
  std::string s = read_text(path);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace kestrove::testing
