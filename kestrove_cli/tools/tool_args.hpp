#pragma once
// Argument reading and path resolution shared by the file tools' handlers.
// A handler never throws: a wrong argument becomes the first reason recorded
// here and the handler answers "ERROR: bad arguments for <tool>: <reason>".
#include <initializer_list>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/json_forms.hpp"

namespace kestrove::tools {

/// The named arguments of one call. A null member counts as absent. Not
/// thread-safe (one per call); keeps a pointer to args, which must outlive it.
class ToolArgs {
 public:
  /// Records a reason when args is neither an object nor null, or holds a
  /// member not in allowed.
  ToolArgs(std::string tool, const common::Json& args, std::initializer_list<const char*> allowed);

  /// The member, or nullptr when absent or null.
  const common::Json* get(const char* name) const;
  /// A required string; records a reason (and gives "") when absent or not a string.
  std::string required_string(const char* name);
  /// An optional string; fallback when absent; records a reason when not a string.
  std::string optional_string(const char* name, const std::string& fallback);

  bool ok() const { return error_.empty(); }
  /// "ERROR: bad arguments for <tool>: <first reason>".
  std::string error_text() const;
  void fail(const std::string& reason);

 private:
  std::string tool_;
  const common::Json* args_ = nullptr;
  std::string error_;
};

/// Expands a leading "~" or "~user" to that home folder (unknown users stay
/// as written), takes an absolute path as it is and joins a relative one to
/// cwd. The result is tidied as a path object would print it (repeated "/"
/// and "." components dropped, no trailing "/") but ".." is kept: this is the
/// form messages show. Thread-safe.
std::string resolve_tool_path(const std::string& cwd, const std::string& path);

/// The tidy form described above, without joining or expansion.
std::string tidy_path(const std::string& path);

}  // namespace kestrove::tools
