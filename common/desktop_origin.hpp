#pragma once
// Where the desktop program serves its embedded pages. Both programs need it:
// the desktop window loads its pages from this origin, and the command-line
// program's local host admits browser connections from it.
#include <string_view>

namespace kestrove::common {

/// The URL scheme of the desktop program's embedded pages.
inline constexpr std::string_view DESKTOP_PAGE_SCHEME = "kestrove-app";
/// The host of every embedded page's URL.
inline constexpr std::string_view DESKTOP_PAGE_HOST = "localhost";
/// The Origin header a page of the desktop window sends (measured on
/// WebKitGTK 2.50; see desktop/README.md).
inline constexpr std::string_view DESKTOP_PAGE_ORIGIN = "kestrove-app://localhost";

}  // namespace kestrove::common
