#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0)) {
    std::puts("kestrove-cli 0.9.53");
    return 0;
  }
  std::fputs("kestrove: not yet runnable; try --version\n", stderr);
  return 1;
}
