#pragma once
// The bridge to another coding assistant's on-disk session store: reading its
// sessions, mirroring ours into it, importing chat exports. The session store
// reaches it only through `SessionInterop`, so the store is built and tested
// with the null implementation (nothing there) or the fake below; the real
// reader and mirror install themselves with `set_session_interop`.
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrove::engine {

using Json = nlohmann::ordered_json;

/// The interop switch: on unless KESTROVE_NO_CLAUDE_COMPAT, trimmed and in
/// lower case, is "1", "true" or "yes". Read from the environment at every
/// call. Thread-safe.
bool interop_enabled();

/// The metadata of one of the other assistant's sessions.
struct ClaudeSession {
  std::filesystem::path path;
  std::string session_id;
  std::string cwd;
  /// The last recorded title, else the first user text cut to 200
  /// characters, else "Claude Code session " and the id's first 8 characters.
  std::string title;
  /// The file's modification time, seconds since the epoch.
  double updated = 0;
  std::string git_branch;

  /// {id, title, cwd, updated, branch, source "claude-code", path}.
  Json row() const;
};

/// One of the other assistant's conversations, converted.
struct ClaudeConversation {
  /// Along its active branch, in the chat-completions shape.
  std::vector<Json> messages;
  /// The last recorded title, else "(imported Claude Code session)".
  std::string title;
  /// The first folder recorded in it, else "".
  std::string cwd;
  /// The file's name without its extension.
  std::string session_id;
};

/// A session record exactly as the store's save writes it, handed to the
/// mirror without copying the conversation. Valid for the call only.
struct SavedRecord {
  std::string id;
  double created = 0;
  double updated = 0;
  std::string model;
  std::string provider;
  std::string cwd;
  std::string branch;
  std::optional<std::string> parent;
  std::string root;
  std::span<const Json> messages;
};

/// What the rest of the program uses of the interop subsystem. The real
/// implementation checks the interop switch itself; callers check it too.
/// Implementations are thread-safe.
class SessionInterop {
 public:
  virtual ~SessionInterop() = default;

  /// The other assistant's sessions, newest first by file modification time,
  /// at most limit: those whose recorded folder equals folder's canonical form
  /// (or records none), or with all_dirs those of every folder. Mirrored files
  /// are skipped; empty when that store is absent. May throw.
  virtual std::vector<ClaudeSession> discover_sessions(const std::string& folder, bool all_dirs,
                                                       std::size_t limit) = 0;

  /// The other assistant's session file with that id, or none. May throw.
  virtual std::optional<std::filesystem::path> find_session(const std::string& session_id) = 0;

  /// Reads one of the other assistant's session files (never writes it). An
  /// unreadable file gives an empty conversation. May throw.
  virtual ClaudeConversation load_session(const std::filesystem::path& path) = 0;

  /// Writes or rewrites the other assistant's copy of a saved session. Does
  /// nothing when the switch is off, id or cwd is empty or nothing converts.
  /// Never throws.
  virtual void mirror_session(const SavedRecord& record) = 0;

  /// Mirrors every saved session ("--dry-run" or "-n" only counts); prints
  /// counts on standard error. Returns 0.
  virtual int run_backfill(const std::vector<std::string>& args) = 0;

  /// Imports a chat-export file as saved sessions (only each conversation's
  /// primary branch unless all_branches); prints its messages on standard
  /// output. 1 when the file is missing or not an export, else 0.
  virtual int run_import(const std::filesystem::path& path, bool all_branches) = 0;
};

/// Nothing there: no sessions, nothing found, no mirror, no import.
class NullSessionInterop : public SessionInterop {
 public:
  std::vector<ClaudeSession> discover_sessions(const std::string& folder, bool all_dirs,
                                               std::size_t limit) override;
  std::optional<std::filesystem::path> find_session(const std::string& session_id) override;
  ClaudeConversation load_session(const std::filesystem::path& path) override;
  void mirror_session(const SavedRecord& record) override;
  int run_backfill(const std::vector<std::string>& args) override;
  /// Prints that importing is not available and returns 1.
  int run_import(const std::filesystem::path& path, bool all_branches) override;
};

/// An in-memory stand-in for tests: sessions and conversations are set up
/// by the test, calls are counted and mirrors recorded. Folder matching
/// compares the texts as given (tests pass canonical folders). Thread-safe.
class FakeSessionInterop : public SessionInterop {
 public:
  /// Adds a session; its conversation is what load_session gives for its
  /// path (messages may be empty).
  void add(ClaudeSession session, ClaudeConversation conversation);
  /// Makes every call but mirror_session throw std::runtime_error.
  void set_failing(bool failing);

  std::vector<ClaudeSession> discover_sessions(const std::string& folder, bool all_dirs,
                                               std::size_t limit) override;
  std::optional<std::filesystem::path> find_session(const std::string& session_id) override;
  ClaudeConversation load_session(const std::filesystem::path& path) override;
  /// Records the mirror (id, cwd, model, branch, created, updated, message
  /// count) unless the switch is off or id or cwd is empty.
  void mirror_session(const SavedRecord& record) override;
  int run_backfill(const std::vector<std::string>& args) override;
  int run_import(const std::filesystem::path& path, bool all_branches) override;

  struct Mirrored {
    std::string id, cwd, model, branch;
    double created = 0, updated = 0;
    std::size_t message_count = 0;
  };
  std::vector<Mirrored> mirrored() const;
  /// Calls of discover_sessions, find_session and load_session so far.
  int read_calls() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<ClaudeSession, ClaudeConversation>> sessions_;
  std::vector<Mirrored> mirrored_;
  bool failing_ = false;
  int read_calls_ = 0;
};

/// The installed implementation (a NullSessionInterop until one is set).
/// Thread-safe.
std::shared_ptr<SessionInterop> session_interop();

/// Installs an implementation; nullptr restores the null one. Thread-safe.
void set_session_interop(std::shared_ptr<SessionInterop> interop);

}  // namespace kestrove::engine
