#pragma once
// Optional features whose libraries are costly to load (audio capture, TLS)
// live in modules of their own, opened the first time the feature runs:
// every library a program links is loaded, and all its symbols bound, at
// every start, even for `--version`. A module offers one entry function
// returning an interface of ours; no exception and no library type crosses
// it.
//
// Modules are found relative to the running program, never on a search
// path: <program's folder>/../lib/kestrove/<name>.so (an installed layout),
// else <program's folder>/<name>.so (the build tree).
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrove::common {

/// A module could not be opened or lacks its entry function.
class ModuleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Where module name is looked for, in order. Thread-safe.
std::vector<std::filesystem::path> module_candidates(const std::string& name);

/// Where a program at exe looks for module name, in order: the prefix's
/// lib/kestrove (the program in <prefix>/bin), the same folder from a program
/// installed in another folder of <prefix>/lib (the desktop program's copy),
/// then the program's own folder (a build tree).
std::vector<std::filesystem::path> module_candidates_for(const std::filesystem::path& exe,
                                                         const std::string& name);

/// The address of symbol in module name, opening the module on first use
/// (it stays open). Throws ModuleError with the loader's text. Thread-safe.
void* module_symbol(const std::string& name, const char* symbol);

/// The address of symbol in the module file at path (for tests of a module
/// built elsewhere in the tree). Throws ModuleError. Thread-safe.
void* module_file_symbol(const std::filesystem::path& path, const char* symbol);

}  // namespace kestrove::common
