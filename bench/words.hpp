#pragma once
// Transcript-like text for the benchmarks: sentences of code-ish words,
// wide characters among them, from a fixed seed.
#include <string>

namespace kestrove::bench {

inline const char* const WORDS[] = {"the",    "agent", "reads",  "src/main.cpp", "and",     "runs",  "tests",
                                    "with",   "a",     "fix",    "for",          "中文",    "output", "build",
                                    "passed", "in",    "0.42s",  "checking",     "results", "→"};

/// A sentence of at least width bytes; seed advances.
inline std::string sentence(unsigned& seed, int width) {
  std::string s;
  while (static_cast<int>(s.size()) < width) {
    seed = seed * 1103515245u + 12345u;
    s += WORDS[(seed >> 16) % (sizeof WORDS / sizeof WORDS[0])];
    s += ' ';
  }
  s.pop_back();
  return s;
}

}  // namespace kestrove::bench
