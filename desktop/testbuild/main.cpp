// The desktop program as the tests build it: the same program, plus two
// switches read from the environment that the shipped program never reads.
//   KESTROVE_TEST_BREAK_CONFIG=1       the configuration fails to build
//   KESTROVE_TEST_HOLD_PAGES_MS=<ms>   embedded pages answer that much later
#include <chrono>
#include <cstdlib>
#include <string>

#include "desktop/shell/lib.hpp"

int main() {
  kestrove::desktop::StartOptions options;
  const char* broken = std::getenv("KESTROVE_TEST_BREAK_CONFIG");
  options.break_configuration = broken && std::string(broken) == "1";
  if (const char* hold = std::getenv("KESTROVE_TEST_HOLD_PAGES_MS"))
    options.page_hold = std::chrono::milliseconds(std::atoi(hold));
  kestrove::desktop::run_app(options);
}
