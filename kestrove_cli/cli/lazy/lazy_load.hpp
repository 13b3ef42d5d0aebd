#pragma once
// Libraries that only some commands need (the HTTP client, the HTML parser,
// the property-list reader, the archive reader) are opened on first use
// instead of at program start, so `kestrove --version` and the sub-commands
// that never touch them start without loading them. The stubs beside this header stand in for the
// libraries' functions in the `kestrove` program and open the real library
// the first time one of them is called.
#include <stdexcept>
#include <string>

namespace kestrove::cli {

/// A library the program needs could not be opened (or lacks a function).
class MissingDependency : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The address of function name in library (a soname such as
/// "libcurl.so.4"), opening the library on first use. Throws
/// MissingDependency with the loader's message. Thread-safe.
void* lazy_symbol(const char* library, const char* name);

/// lazy_symbol as a function pointer of type F.
template <typename F>
F lazy_function(const char* library, const char* name) {
  return reinterpret_cast<F>(lazy_symbol(library, name));
}

}  // namespace kestrove::cli
