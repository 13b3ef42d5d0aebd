// ctest-label: common
#include "common/best_effort.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace kestrove::common {
namespace {

// Standard error while f runs.
template <class F>
std::string stderr_of(F&& f) {
  std::FILE* tmp = std::tmpfile();
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(tmp), STDERR_FILENO);
  f();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text;
  std::rewind(tmp);
  for (int c; (c = std::fgetc(tmp)) != EOF;) text += static_cast<char>(c);
  std::fclose(tmp);
  return text;
}

TEST(BestEffort, AFailureIsLetGoAndNamedOnceUnderTheDebugSwitch) {
  ::setenv("KESTROVE_DEBUG", "1", 1);  // read once, at the first failure
  int after = 0;
  const std::string err = stderr_of([&] {
    EXPECT_TRUE(best_effort("saving", [&] { ++after; }));
    for (int i = 0; i < 3; ++i)
      EXPECT_FALSE(best_effort("peer status", [] { throw std::runtime_error("link closed"); }));
    EXPECT_FALSE(best_effort("odd", [] { throw 7; }));
    ++after;
  });
  EXPECT_EQ(after, 2);
  EXPECT_EQ(err,
            "kestrove: peer status failed and was skipped: link closed\n"
            "kestrove: odd failed and was skipped: unknown failure\n");
}

}  // namespace
}  // namespace kestrove::common
