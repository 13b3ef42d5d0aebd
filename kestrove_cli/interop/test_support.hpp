#pragma once
// Helpers shared by this area's tests.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/style.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::interop::testing {

// The shared test helpers these tests use, under this area's test names.
using kestrove::testing::home;
using kestrove::testing::make_dir;
using kestrove::testing::read_text;
using kestrove::testing::write_text;

/// A file of tests/fixtures/interop.
inline std::filesystem::path fixture(const std::string& name) {
  return kestrove::testing::source_dir() / "tests/fixtures/interop" / name;
}

/// A styled writer (no colours) whose lines land in memory.
struct Captured {
  Captured() : stream(open_memstream(&buf, &len)), writer(stream, 0) {}
  ~Captured() {
    std::fclose(stream);
    std::free(buf);
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  std::string text() {
    std::fflush(stream);
    return std::string(buf, len);
  }
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* stream;
  common::StyledWriter writer;
};

}  // namespace kestrove::interop::testing
