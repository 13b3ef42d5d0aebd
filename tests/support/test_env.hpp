#pragma once
// Helpers shared by the tests: a private HOME per test and scratch folders.
#include <cstddef>
#include <filesystem>
#include <string>

namespace kestrove::testing {

/// Creates a fresh folder, points HOME at it and returns it. Called by the
/// shared test main before every test; a test may call it again.
std::filesystem::path reset_home();

/// Removes the current test HOME (called after every test).
void drop_home();

/// Removes the test HOMEs (and stand-in service folders) whose test process
/// is gone without removing them (killed by a time-out or crashed). Called
/// once by the shared test main.
void sweep_abandoned_homes();

/// The HOME of the running test.
std::filesystem::path home();

/// A new empty folder under the test HOME (e.g. a project folder).
std::filesystem::path make_dir(const std::string& name);

/// Writes a whole file, creating parent folders.
void write_text(const std::filesystem::path& path, const std::string& text);

/// Reads a whole file ("" when missing).
std::string read_text(const std::filesystem::path& path);

/// The bytes of a valid 1x1 PNG image (a pasted or attached image).
std::string tiny_png();

/// How many times needle occurs in hay, overlapping ones included.
std::size_t count_of(const std::string& hay, const std::string& needle);

/// s quoted as one word for /bin/sh.
std::string shell_quote(const std::string& s);

/// A file's text without its trailing line breaks and blanks ("" when
/// missing).
std::string read_trimmed(const std::filesystem::path& path);

/// The source tree's root (for fixtures).
std::filesystem::path source_dir();

/// The build tree's root (for built programs).
std::filesystem::path binary_dir();

}  // namespace kestrove::testing
