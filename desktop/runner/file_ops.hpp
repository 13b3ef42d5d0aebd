#pragma once
// The file events of the runner: read a text file as numbered lines or raw,
// write and edit text files after the approval gate, move whole files as
// base64 bytes, and materialise documents into a folder of the project.
// Paths stay inside the project folder, and nothing is written under a
// repository's .git folder.
#include <filesystem>
#include <string>
#include <vector>

#include "common/json_forms.hpp"

namespace kestrove::desktop::runner {

struct LinkContext;

/// Handlers of runner.read_file, runner.fs.read_bytes, runner.fs.write_bytes
/// and runner.materialize: they answer before returning. Event thread.
void read_file_task(const LinkContext& ctx, const common::Json& payload);
void read_bytes_task(const LinkContext& ctx, const common::Json& payload);
void write_bytes_task(const LinkContext& ctx, const common::Json& payload);
void materialize_task(const LinkContext& ctx, const common::Json& payload);
/// The bodies of runner.write_file and runner.edit_file: they may wait for
/// an approval, so their handlers run them as tasks of their own.
void write_file_task(const LinkContext& ctx, const common::Json& payload);
void edit_file_task(const LinkContext& ctx, const common::Json& payload);
void on_write_file_event(const LinkContext& ctx, const common::Json& payload);
void on_edit_file_event(const LinkContext& ctx, const common::Json& payload);

/// The file name an entry's `name` yields: its last component, ignoring
/// empty and "." components; "" for "..", nothing at all, or ".git".
std::string input_file_name(const std::string& name);
/// Writes each {name, b64} entry of a JSON list into folder (skipping
/// unusable names, undecodable content and failed writes). Returns the names
/// of the entries with a usable name, in list order.
std::vector<std::string> write_input_file(const std::filesystem::path& folder, const common::Json& files);

}  // namespace kestrove::desktop::runner
