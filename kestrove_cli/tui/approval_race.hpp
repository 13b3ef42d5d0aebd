#pragma once
// The approval race: one blocking question (an approval, a proposed change,
// an interview) answered either by the local dialog or by a remote Code
// surface, whichever comes first. Both sides answer one shared one-shot
// record; the later answer finds it set and changes nothing. The race runs
// on the agent's worker thread and never on the UI thread, which stays free
// while the dialog is shown; nothing times out.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kestrove_cli/termkit/app.hpp"

namespace kestrove::link {
class CodeSession;
class PendingApproval;
}  // namespace kestrove::link

namespace kestrove::tui {

using Json = nlohmann::ordered_json;

/// What the race needs of a remote surface. Every member may throw; a
/// failure while asking makes the question go on with the local dialog
/// alone. Called on the worker thread that asks; implementations must be
/// thread-safe against the link's own event thread.
class ApprovalLink {
 public:
  virtual ~ApprovalLink() = default;
  /// Enters request_id in the link's approval table and answers its
  /// one-shot record; a surface's answer for that id sets it.
  virtual std::shared_ptr<link::PendingApproval> enter(const std::string& request_id) = 0;
  /// Drops request_id from the table (a late remote answer finds nothing).
  virtual void remove(const std::string& request_id) = 0;
  /// Sends one activity to the surfaces ("approval_request").
  virtual void activity(const std::string& kind, const Json& payload) = 0;
  /// Sets the session's status ("needs_input", "working").
  virtual void set_status(const std::string& status) = 0;
};

/// The race over a Code session's relay link. The session must outlive the
/// adapter.
std::shared_ptr<ApprovalLink> code_approval_link(link::CodeSession& session);

/// A fresh request id: 32 lower-case hexadecimal digits. Thread-safe.
std::string new_request_id();

/// The local dialog's answer: approved, and the interview's answer records
/// (null for a yes/no question and for a cancel). Called once, on the UI
/// thread; an answer after the race was decided is ignored.
using LocalAnswer = std::function<void(bool approved, const Json* answers)>;

/// How the race reaches the UI thread (each blocks the caller until done).
struct DialogOps {
  /// Pushes the dialog, answering through the callback; answers the
  /// dialog's handle. Throws termkit::LoopClosed when the application left.
  std::function<termkit::ViewHandle(LocalAnswer)> show;
  /// Closes that very dialog if it is still open (nothing else).
  std::function<void(termkit::ViewHandle)> close;
};

/// The race's outcome.
struct RaceResult {
  bool local = true;      ///< the local dialog answered first
  bool approved = false;  ///< the answer to a yes/no question
  /// The interview's answers: the local records, or a surface's `answers`
  /// as it came; null when there were none.
  std::shared_ptr<const Json> answers;
};

/// Runs one question: enters it with link (null: no link) and sends request
/// (a copy gains `request_id`), sets the status "needs_input", shows the
/// dialog, waits for the first answer, closes the local dialog when a
/// surface answered first, drops the table entry and sets the status
/// "working". A dialog that cannot be shown (the application left) answers
/// refused. Worker thread only.
RaceResult race_approval(const std::shared_ptr<ApprovalLink>& link, const Json& request, const DialogOps& ops);

}  // namespace kestrove::tui
