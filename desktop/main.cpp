// kestrove-desktop: the desktop program.
#include "desktop/shell/lib.hpp"

int main() { kestrove::desktop::run_app(); }
