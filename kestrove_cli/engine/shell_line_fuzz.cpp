// Fuzz target for the command-line reader of the permission rules. Every
// input must be read within its budget of work (bytes read and produced,
// simple commands found), counted by the reader itself, so the check holds
// however busy the machine: the reader sees whatever a model writes, and
// one line must never hold up the session.
// Build with clang and -DKESTROVE_LIBFUZZER=ON (the reader is compiled into
// the target, instrumented, with address and undefined-behaviour checks):
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
//     -DCMAKE_C_COMPILER=clang -DKESTROVE_LIBFUZZER=ON
//   cmake --build build-fuzz --target engine_shell_line_fuzz
// and run with e.g. `engine_shell_line_fuzz -timeout=2 -rss_limit_mb=512 corpus/`.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrove_cli/engine/permissions.hpp"
#include "kestrove_cli/engine/shell_line.hpp"
#include "kestrove_cli/engine/shell_line_reading.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace kestrove::engine;
  const std::string_view line(reinterpret_cast<const char*>(bytes), size);
  // The dangerous-command patterns compile on first use, slowly under the
  // sanitizers: that is no line's cost.
  static const bool warm = is_dangerous("");
  (void)warm;
  using namespace shell_detail;
  const ShellLine parsed = parse_shell_line(line);
  check(parsed.bytes <= MAX_WORK_BYTES + MAX_WORK_PER_BYTE * size, "work past the budget");
  check(parsed.runs.size() <= MAX_WORK_PARTS + size + 1, "more simple commands than the budget");
  check(!parsed.undecidable || (!parsed.runs.empty() && parsed.runs.back().unknown),
        "an undecidable line without an unknown run");
  const nlohmann::ordered_json input{{"command", std::string(line)}};
  const Decision d = decide("bypassPermissions", "run_command", input, {}, {"Bash(touch*)"},
                            {"bash:rm"});
  check(!parsed.undecidable || d != Decision::allow, "an undecidable line ran unattended");
  return 0;
}
