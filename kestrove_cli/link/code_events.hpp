#pragma once
// The `code.*` contract as both Code hosts speak it (the relay session and
// the loopback host): the payloads of the session's own events, the approval
// round trip, and the reading of the surfaces' requests. Each host keeps
// only what differs: how an event travels and which requests concern it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/json_forms.hpp"
#include "kestrove_cli/account/device.hpp"
#include "kestrove_cli/link/code_handlers.hpp"
#include "kestrove_cli/link/code_session.hpp"

namespace kestrove::link {

/// `code.session.update` {session_id, the fields that are set}.
common::Json update_payload(const std::string& session_id, const SessionUpdate& fields);
/// Activity "message" {role, content[, attachments when a non-empty list]}.
common::Json message_payload(const std::string& role, const std::string& content,
                             const common::Json& attachments);
/// Activity "download_progress" with pct rounded to one decimal.
common::Json download_progress_payload(const std::string& model, std::int64_t done, std::int64_t total,
                                       const std::string& state);

/// The folder's diff counts (zero when they cannot be had), sent through
/// session.update and returned.
account::DiffStats push_diff_of(CodeSessionBase& session, const std::string& cwd);

/// Asks the surfaces through session: a fresh record in table, the
/// "approval_request" activity, status "needs_input"; waits for the answer
/// (only while still_open() holds when it is given), then removes the
/// record and sets status "working". True only for an approval in time.
bool ask_surfaces(CodeSessionBase& session, ApprovalTable& table, const std::string& action,
                  const std::string& detail, std::chrono::milliseconds timeout,
                  const std::function<bool()>& still_open = {});

/// `code.prompt`: calls handler with the text (a non-text value as JSON),
/// the attachments list and the integer edit_index; nothing for a
/// non-object or a prompt with neither text nor attachments. A failure of
/// the handler is let go.
void dispatch_prompt(const common::Json& data, const CodePromptHandler& handler);
/// `code.approve`: answers the record named by request_id; only a JSON true
/// approves.
void dispatch_approve(ApprovalTable& table, const common::Json& data);
/// `code.config`: an unknown permission mode is reported to the surfaces
/// through session and left out; handler gets the model, effort and mode
/// given as texts. Nothing for a non-object.
void dispatch_config(CodeSessionBase& session, const common::Json& data, const CodeConfigHandler& handler);
/// Runs a host's callback; its failure must not end the thread that
/// delivers the requests.
void run_callback(const std::function<void()>& callback);

}  // namespace kestrove::link
