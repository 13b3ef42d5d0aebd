#pragma once
// The program's entry: what runs before anything else, the dispatch of the
// first argument to a sub-command, and every other command line as one run
// of the agent with the sign-in gate in front of it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrove::cli {

/// The whole program for the arguments after the program name; returns the
/// exit status (0, 1, 2 or 130). Main thread only.
int main_entry(const std::vector<std::string>& args);

/// The process entry: the CA bundle, then main_entry with argv[1...].
int run_kestrove(int argc, char** argv);

/// Points SSL_CERT_FILE (and REQUESTS_CA_BUNDLE when that variable is
/// absent) at bundle, unless SSL_CERT_FILE is set and not empty or bundle is
/// not a file. Never throws. Not thread-safe (changes the environment).
void ensure_ca_bundle(const std::optional<std::filesystem::path>& bundle);

/// The bundle of trusted root certificates shipped beside the program:
/// cacert.pem next to the executable, or share/kestrove/cacert.pem above
/// its folder; none when neither exists.
std::optional<std::filesystem::path> shipped_ca_bundle();

/// The user-facing name of an error's type: the last component of its
/// demangled class name ("NotLoggedIn", "runtime_error").
std::string error_type_name(const std::exception& error);

}  // namespace kestrove::cli
