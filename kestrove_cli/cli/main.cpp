// The `kestrove` program.
#include "kestrove_cli/cli/entry.hpp"

int main(int argc, char** argv) { return kestrove::cli::run_kestrove(argc, argv); }
