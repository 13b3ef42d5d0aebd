#pragma once
// The session store: every conversation saved as one JSON file
// ~/.kestrove/sessions/<id>.json, resumable by id, as the newest session of
// its folder, or as a fork that keeps the history; and the rows of the resume
// pickers. The other assistant's sessions (through SessionInterop) appear in
// listings and are always resumed as forks; every save is mirrored there.
// Both depend on the interop switch, read at every use.
//
// A record file is one compact JSON line whose keys come in a fixed order
// with the conversation last, so a listing reads only the head of each file;
// what a row shows of the conversation (message count, preview, pull-request
// links) is read from the file on first use, or in the same read as the head
// when a listing asks for it.
//
// The store has no lock: saves replace whole files atomically, so every free
// function here may be called from any thread, alongside saves in this or
// another process.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrove::engine::session {

using Json = nlohmann::ordered_json;

/// ~/.kestrove/sessions (HOME read at each call; not created).
std::filesystem::path sessions_dir();

/// True when id can name a session file: 1 to 128 characters among letters,
/// digits, ".", "_" and "-", not beginning with "." and without "..". Ids
/// reach the store from the command line and the Code surface, so anything
/// else ("/", "..", blanks, control characters) is refused. Pure.
bool is_valid_session_id(std::string_view id);

/// A fresh id: local time "%Y%m%d-%H%M%S", "-", and the first six lower-case
/// hexadecimal digits of a random UUID (22 characters). Thread-safe.
std::string make_session_id();

/// The older part of a conversation read newest first (load_newest).
class OlderMessages {
 public:
  virtual ~OlderMessages() = default;
  /// How many messages come before the newest ones.
  virtual std::size_t count() const = 0;
  /// How many bytes of the file they take.
  virtual std::size_t bytes() const = 0;
  /// Those messages, in order, parsed from the file's text read before;
  /// none when one of them does not parse (the whole file would not have
  /// loaded). Once: a second call gives none. Any one thread at a time.
  virtual std::optional<std::vector<Json>> parse() = 0;
};

/// A saved session, a row of the other assistant's store, or a record
/// converted from it. Copies share the cached conversation facts.
struct SessionRecord {
  std::string id;
  std::optional<double> created;
  /// Seconds since the epoch; 0 when the record has none.
  double updated = 0;
  std::string model;
  std::string provider;
  std::string cwd;
  std::string branch;
  std::optional<std::string> parent;
  /// "" when the record has none (the id stands for it).
  std::string root;
  /// Imported sessions and the other assistant's records.
  std::string title;
  /// "claude-code" for the other assistant's records, else "".
  std::string source;
  /// The file the record was read from (own file, or the other assistant's).
  std::filesystem::path path;
  /// The conversation when loaded (load, latest_for_cwd); none in listing
  /// rows, which read it from `path` on demand.
  std::optional<std::vector<Json>> messages;
  /// From load_newest, for a long conversation: the messages before those
  /// in `messages`, not parsed yet. Null otherwise.
  std::shared_ptr<OlderMessages> older;

  /// What a picker row needs of the conversation.
  struct Facts {
    /// False when the file turned out not to be readable as a session.
    bool readable = true;
    std::size_t message_count = 0;
    /// Content of the first "user" message whose content is a text with
    /// something other than white space; "" when none.
    std::string first_user_text;
    /// Sorted pull-request and merge-request links (see session_pr_urls).
    std::vector<std::string> pr_urls;
  };
  /// From `messages` when loaded, else read once from an own record's file
  /// (other assistant's rows: empty facts). Thread-safe; the result is cached
  /// and shared by copies.
  const Facts& facts() const;

  SessionRecord();
  ~SessionRecord();
  SessionRecord(const SessionRecord&);
  SessionRecord(SessionRecord&&) noexcept;
  SessionRecord& operator=(const SessionRecord&);
  SessionRecord& operator=(SessionRecord&&) noexcept;

 private:
  struct FactsCache;
  std::shared_ptr<FactsCache> facts_cache_;  // created with the record, shared by copies
  // Gives a record the facts read in the same pass as its head.
  friend void seed_facts(SessionRecord& record, Facts facts);
};

/// The live handle the agent holds. Immutable; save may be called from any
/// thread (concurrent saves of one id leave one whole file: the later wins).
class Session {
 public:
  /// Throws std::invalid_argument when id is not a valid session id. root
  /// defaults to the id.
  explicit Session(std::string id, std::optional<std::string> parent = std::nullopt,
                   std::optional<std::string> root = std::nullopt);

  const std::string& id() const { return id_; }
  const std::optional<std::string>& parent() const { return parent_; }
  const std::string& root() const { return root_; }
  /// <sessions folder>/<id>.json, fixed at construction.
  const std::filesystem::path& path() const { return path_; }

  /// Writes the record {id, created, updated, model, provider, cwd, branch,
  /// parent, root, messages} as one compact JSON line, atomically. `created`
  /// is kept from an existing readable file; `branch` is the folder's git
  /// branch ("" when none or detached). Then mirrors the record into the other
  /// assistant's store when the interop switch is on (failures ignored).
  /// Throws std::runtime_error when the file cannot be written (the previous
  /// file stays), and refuses to replace an existing file that does not parse
  /// with an empty conversation.
  void save(const std::vector<Json>& messages, const std::string& model,
            const std::string& provider, const std::string& cwd) const;

 private:
  std::string id_;
  std::optional<std::string> parent_;
  std::string root_;
  std::filesystem::path path_;
};

/// A session with a new id; root is the given root, else the new id.
Session new_session(std::optional<std::string> parent = std::nullopt,
                    std::optional<std::string> root = std::nullopt);

/// A new session branched from record: parent = its id, root = its root or,
/// when it has none, its id.
Session fork(const SessionRecord& record);

/// The record of that id with its messages: the own file when it exists (none
/// when unreadable), else, when the interop switch is on, the other
/// assistant's session converted (source "claude-code", model "", parent
/// none, root its id). None for an invalid id or on any failure.
std::optional<SessionRecord> load(const std::string& session_id);

/// As load, except that a saved conversation of more than newest messages
/// is read newest first: `messages` holds its newest messages, and `older`
/// the rest, to be parsed when wanted (the file's text is kept until then).
/// A file whose text is not of the shape save writes (its conversation
/// last, once) is read whole, as load reads it. Any thread.
std::optional<SessionRecord> load_newest(const std::string& session_id, std::size_t newest);

/// Own records (heads only) and the other assistant's rows (at most twice
/// limit, when the switch is on), newest `updated` first, at most limit.
std::vector<SessionRecord> list_sessions(std::size_t limit = 50);

/// list_sessions(limit), plus, when folder is not empty, every own record of
/// that folder and the other assistant's sessions of it (at most 50) that the
/// first cut left out; re-sorted newest first when anything was added.
/// with_facts: every own record's facts are read in the same pass as its
/// head (for a caller off the UI thread that is about to search them all).
std::vector<SessionRecord> sessions_for_picker(const std::string& folder, std::size_t limit = 50,
                                               bool with_facts = false);

/// What a resume picker shows before its first frame: the part of
/// sessions_for_picker(folder, limit) that decides its first `groups`
/// families of folder (filter_sessions over all folders, this folder's
/// records, group_sessions). Own files are read newest modification first,
/// and reading stops once that many families of folder hold a record newer
/// than every file left unread (a save stamps `updated` before it writes the
/// file, so a file's `updated` is never after its modification). Those
/// families come first and in the full list's order; only their branches
/// that were not touched since may still be missing.
struct PickerStart {
  std::vector<SessionRecord> records;
  /// Every own file was read: records equal sessions_for_picker's.
  bool complete = false;
};
PickerStart picker_start(const std::string& folder, std::size_t groups, std::size_t limit = 50);

/// The first user text (trimmed, line breaks as blanks, 60 characters), else
/// the title the same way, else "(no messages)".
std::string preview(const SessionRecord& record);

/// "just now", "<m>m ago", "<h>h ago", "<d>d ago", else the local date "%b %d".
std::string relative_time(double epoch_seconds);

/// Age, folder name, branch, model and message count (or "Claude Code") and
/// preview, joined by "  ·  ".
std::string session_row(const SessionRecord& record);

/// The record's GitHub pull-request and GitLab merge-request links, trailing
/// "/" removed, lower-cased, sorted, without duplicates.
std::vector<std::string> session_pr_urls(const SessionRecord& record);

/// Keeps the records of folder (unless show_all; empty folder: all) that
/// match the query (pull-request links, or preview, folder name, branch and
/// model); input order kept.
std::vector<SessionRecord> filter_sessions(const std::vector<SessionRecord>& records,
                                           const std::string& folder, bool show_all,
                                           const std::string& query = "");

/// One family of forks: its newest record and the others, newest first.
struct SessionGroup {
  SessionRecord head;
  std::vector<SessionRecord> branches;
};

/// Groups by root (the id when none), newest first inside and between
/// groups; ties keep input order.
std::vector<SessionGroup> group_sessions(const std::vector<SessionRecord>& records);

/// filter_sessions and group_sessions by position in records, for a picker
/// that regroups thousands of records on every keystroke without copying
/// them: the positions of the records kept, in input order; and the
/// families of the records at positions, as positions.
std::vector<std::size_t> filter_session_positions(const std::vector<SessionRecord>& records,
                                                  const std::string& folder, bool show_all,
                                                  const std::string& query = "");
struct SessionGroupPositions {
  std::size_t head;
  std::vector<std::size_t> branches;
};
std::vector<SessionGroupPositions> group_session_positions(const std::vector<SessionRecord>& records,
                                                           const std::vector<std::size_t>& positions);

/// The newest resumable record of folder with its messages: an own record,
/// or the other assistant's when strictly newer (switch on). None when
/// nothing matches.
std::optional<SessionRecord> latest_for_cwd(const std::string& folder);

}  // namespace kestrove::engine::session
