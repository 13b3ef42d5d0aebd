#pragma once
// The checkpoint stack: the bytes of files just before the agent changed
// them, so that the user can undo the agent's last file change. Held by one
// agent only; it is never saved and is not tied to the conversation
// (rewinding the conversation does not undo files). The recorded bytes wait
// in a file without a name in the checkpoint folder of the state folder,
// copied there by the kernel, so an edit of a large file does not keep a
// copy of it in memory per checkpoint; the file goes with the program.
// Where no such file can be made they are held in memory.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "kestrove_cli/engine/services.hpp"

namespace kestrove::engine {

/// One recorded change: its label ("<tool name> <tool summary>") and the
/// files as they were before it.
struct Checkpoint {
  enum class State {
    absent,      ///< nothing was there: undo removes what the change created
    content,     ///< a regular file: undo writes `content` back
    unknown,     ///< something that could not be read (or was no regular file):
                 ///< undo leaves it alone rather than delete what existed
  };
  struct File {
    std::filesystem::path path;
    State state = State::absent;
    /// The recorded bytes (State::content), when held in memory.
    std::string content;
    /// Where the recorded bytes lie in the store's file instead.
    bool stored = false;
    std::size_t offset = 0, length = 0;
    /// Permission bits of the file, used when undo has to create it again.
    std::optional<mode_t> mode;
    /// Why the file could not be recorded (State::unknown).
    std::string reason;
  };
  std::string label;
  std::vector<File> files;
  /// The end of the store's file before this checkpoint was recorded.
  std::size_t stored_from = 0;
};

/// The agent's checkpoint stack. Thread-safe (the task thread pushes, the
/// front end undoes between tasks).
class CheckpointStore : public Checkpoints {
 public:
  CheckpointStore() = default;
  CheckpointStore(const CheckpointStore&) = delete;
  CheckpointStore& operator=(const CheckpointStore&) = delete;
  ~CheckpointStore() override;

  /// Records every path's current bytes (a path named twice is recorded
  /// once) under label and pushes the checkpoint.
  void snapshot(const std::vector<std::filesystem::path>& paths, const std::string& label) override;

  /// Pops the newest checkpoint and puts its files back, in recorded order:
  /// a file that did not exist is removed ("removed <name>", also when it is
  /// already gone), a recorded file is written back ("restored <name>"), a
  /// failure notes "failed <name>: <error>" and the next file is tried.
  /// Returns "Undid: <label> — <notes joined by ', '>", or none when the
  /// stack is empty. Names are the last path component.
  std::optional<std::string> undo();

  /// The number of checkpoints.
  std::size_t size() const;

 private:
  // Opens the store's file on first use; false when none can be made.
  bool open_store();
  Checkpoint::File record(const std::filesystem::path& path);

  mutable std::mutex mu_;
  std::vector<Checkpoint> stack_;
  int store_fd_ = -1;
  bool store_tried_ = false;
  std::size_t store_end_ = 0;
};

}  // namespace kestrove::engine
