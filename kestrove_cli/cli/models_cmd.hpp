#pragma once
// `kestrove models [list|path|rm|pull [id|all]]`: the offline model files
// and the model server program.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kestrove_cli/cli/console_io.hpp"

namespace kestrove::offline {
class ModelStore;
}

namespace kestrove::cli {

/// A monotonic clock (tests pass their own).
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

/// The download progress line: "\r  [<id>: ]<done>/<total> GB (<percent>%)"
/// with both sizes in decimal gigabytes to two places, plus three blanks in
/// the "all" form (id given). Written only when the total is known, at most
/// every half second, and always for the call that reaches the total.
class ProgressLine {
 public:
  ProgressLine(std::FILE* out, std::string id, MonotonicClock clock = {});
  void operator()(std::uint64_t done, std::uint64_t total);

 private:
  std::FILE* out_;
  std::string id_;
  MonotonicClock clock_;
  bool written_ = false;
  std::chrono::steady_clock::time_point last_{};
};

/// Where the models command writes besides the console's messages.
struct ModelsIo {
  std::FILE* progress = stderr;  ///< the progress line
  std::FILE* out = stdout;       ///< the answer of `path`
  MonotonicClock clock;          ///< the progress line's clock (unset: steady_clock)
  /// Polled as a download goes (unset: never): true ends it as failed.
  std::function<bool()> stop;
};

/// Runs `models` with the arguments after its word; 0, or 1 when a model id
/// is unknown or a download failed. Messages on the console.
int models_cmd(const std::vector<std::string>& args, Console& console, offline::ModelStore& store,
               const ModelsIo& io = {});

/// Before a run on the offline model `model` (an id of the table or the
/// alias "local"): when its files are not all on disk, `models pull` runs
/// for it, with its messages and progress line. False when the model is
/// still not on disk after that (the failure has been said; the run must
/// not go on to add its own complaint); true when the run may go on (an id
/// that is not in the table included: the run says so).
bool pull_missing_model(const std::string& model, Console& console, offline::ModelStore& store,
                        const ModelsIo& io = {});

}  // namespace kestrove::cli
