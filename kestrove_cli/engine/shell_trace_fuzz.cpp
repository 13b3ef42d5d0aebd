// Fuzz target that holds the command-line reader to what a shell really
// runs. Each input chooses a line from a small grammar of harmless
// programs, wrappers, nesting and quoting; when the reader proves the line
// (no run unknown, within its budget), /bin/sh runs it under
// `strace -f -e trace=execve` in a fresh folder, and every program the
// kernel saw start must be one the reader reported (the program of one of
// its texts). A program it missed is a way past a rule.
// Build with clang and -DKESTROVE_LIBFUZZER=ON; needs strace; run with e.g.
// `engine_shell_trace_fuzz -timeout=20 -max_len=64 corpus/`.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include <sys/wait.h>
#include <unistd.h>

#include "kestrove_cli/engine/shell_line.hpp"

namespace {

namespace fs = std::filesystem;

// Pieces of a line: programs that only print or make the marker, wrappers
// the reader reads, nesting, quoting and separators.
constexpr std::string_view PIECES[] = {
    "echo a ",  "true ",       "ls -d . ",  "cat /dev/null ", "printf x ", "touch M ", "nice ",
    "env ",     "env A=1 ",    "timeout 5 ", "nohup ",        "xargs ",    "sh -c ",   "bash -c ",
    "eval ",    "command ",    "exec ",      "find . -maxdepth 0 -exec ", " \\; ", "; ", "&& ",
    "|| ",      "| ",          "$(",         ")",              "`",         "'",        "\"",
    "\\",       "\n",          "#",          "<<E\n",          "E\n",       "$((1+2)) ", "{ ",
    " }",       "(",           "a=1 ",       "if true; then ", "; fi",      "time ",    "! ",
    "2>&1 ",    "> /dev/null ", "stdbuf -oL ", "-- ",
    // Pieces that print a program's name, so that a command read from
    // input ("echo touch M | xargs", "echo touch M | sh") can be made.
    "echo touch M ", "echo touch ", "printf 'touch M\\n' ", "echo sh -c touch ",
};

std::string base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string first_word(const std::string& text) { return base_name(text.substr(0, text.find(' '))); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace kestrove::engine;
  std::string line;
  for (std::size_t i = 0; i < size; ++i) line += PIECES[bytes[i] % std::size(PIECES)];
  const ShellLine parsed = parse_shell_line(line);
  if (parsed.undecidable) return 0;
  std::set<std::string> reported;
  for (const CommandRun& run : parsed.runs) {
    if (run.unknown) return 0;  // the reader says it cannot tell: asked about
    for (const std::string& text : run.texts) reported.insert(first_word(text));
    reported.insert(run.programs.begin(), run.programs.end());
  }

  const fs::path dir = fs::temp_directory_path() / ("shell-trace-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path trace = dir / "trace";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::alarm(10);
    ::execlp("strace", "strace", "-f", "-qq", "-e", "trace=execve", "-e", "signal=none", "-o",
             trace.c_str(), "/bin/sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream in(trace);
  std::string entry;
  bool first = true;
  while (std::getline(in, entry)) {
    const auto call = entry.find("execve(\"");
    if (call == std::string::npos || entry.size() < 4 || entry.compare(entry.size() - 4, 4, "= 0") != 0)
      continue;
    const auto start = call + 8;
    const std::string program = base_name(std::string_view(entry).substr(start, entry.find('"', start) - start));
    if (first) {  // the shell that runs the line
      first = false;
      continue;
    }
    if (!reported.count(program)) {
      std::fprintf(stderr, "the reader missed %s in: %s\n", program.c_str(), line.c_str());
      std::abort();
    }
  }
  fs::remove_all(dir);
  return 0;
}
