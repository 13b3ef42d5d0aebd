#pragma once
// The program's log: one line per message, written to every target (standard
// output and log files). Messages below the configured level are dropped.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::desktop::framework {

enum class LogLevel { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

struct LogTarget {
  enum class Kind { standard_output, standard_error, file };
  Kind kind = Kind::standard_output;
  /// For file: the file's path.
  std::filesystem::path path;
};

struct LogConfig {
  LogLevel level = LogLevel::info;
  std::vector<LogTarget> targets;
  /// A file past this size is moved to "<name>.1" (one old file kept).
  std::uintmax_t max_file_size = 4u << 20;
};

/// Replaces the process's log configuration. Files are created (with their
/// folders) at the first line they receive. Thread-safe.
void log_configure(LogConfig config);

/// Writes "[date][time][target][LEVEL] message" to every target, each as one
/// whole-line write. Failures of a target are ignored. Thread-safe.
void log_write(LogLevel level, std::string_view target, std::string_view message);

inline void log_debug(std::string_view target, std::string_view message) {
  log_write(LogLevel::debug, target, message);
}
inline void log_info(std::string_view target, std::string_view message) {
  log_write(LogLevel::info, target, message);
}
inline void log_warn(std::string_view target, std::string_view message) {
  log_write(LogLevel::warn, target, message);
}
inline void log_error(std::string_view target, std::string_view message) {
  log_write(LogLevel::error, target, message);
}

/// The per-user log folder of an application identifier:
/// ${XDG_STATE_HOME:-~/.local/state}/<identifier>/logs.
std::filesystem::path log_dir_for(std::string_view identifier);

}  // namespace kestrove::desktop::framework
