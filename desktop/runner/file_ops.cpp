#include "desktop/runner/file_ops.hpp"

#include <cerrno>
#include <cstdio>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "desktop/runner/approval.hpp"
#include "desktop/runner/fs_util.hpp"
#include "desktop/runner/link.hpp"
#include "desktop/runner/runner_link.hpp"
#include "desktop/runner/runner_state.hpp"
#include "desktop/runner/strict_base64.hpp"
#include "desktop/runner/task_frame.hpp"
#include "desktop/runner/tasks.hpp"

namespace kestrove::desktop::runner {

namespace fs = std::filesystem;
using common::Json;

namespace {

constexpr std::size_t BYTES_LIMIT = 20 * 1024 * 1024;
constexpr std::string_view TRUNCATION_NOTE = "… (truncated; use offset/limit to read more)\n";
constexpr std::string_view DEFAULT_MATERIALIZE_DIR = "kestrove_inputs";

Json task_result(const std::string& task_id, const std::string& stdout_text) {
  Json r = Json::object();
  r["exit_code"] = 0;
  r["files"] = Json::array();
  r["stderr"] = "";
  r["stdout"] = stdout_text;
  r["task_id"] = task_id;
  return r;
}

// How an answer leaves: cached through send_result, or emitted directly
// (the byte events).
enum class Reply { cached, direct };

void answer(const LinkContext& ctx, Reply how, const Json& result) {
  if (how == Reply::cached)
    send_result(*ctx.state, ctx.link.get(), result);
  else if (ctx.link)
    ctx.link->emit("runner.result", result);
}

std::optional<fs::path> project_folder(const LinkContext& ctx) {
  return ctx.state->root.with([](const auto& r) { return r; });
}

// Steps 3 and 4 of the common frame: the resolved path, or nullopt after
// answering the rule's message.
std::optional<fs::path> resolve_or_answer(const LinkContext& ctx, Reply how, const std::string& task_id,
                                          const std::string& path) {
  const auto r = resolve_in_root(project_folder(ctx), path);
  if (const auto* msg = std::get_if<std::string>(&r)) {
    answer(ctx, how, error_result(task_id, *msg));
    return std::nullopt;
  }
  return std::get<Resolved>(r).first;
}

// A repository's own files (config, hooks, attributes) would let a later
// git call run any command: the runner never writes there.
bool refuse_git_write(const LinkContext& ctx, Reply how, const std::string& task_id, const fs::path& resolved,
                      const std::string& shown) {
  if (!inside_git_folder(resolved)) return false;
  answer(ctx, how, error_result(task_id, "could not write " + shown + ": files under .git are not written by the runner"));
  return true;
}

// Where a write really lands: the real path of resolved, with the real
// project folder it must stay in. A path that a link leads out of the
// project is answered with the rule's message and gives nullopt.
struct RealTarget {
  fs::path root, path;
};
std::optional<RealTarget> confine_or_answer(const LinkContext& ctx, Reply how, const std::string& task_id,
                                            const fs::path& resolved, const std::string& shown) {
  std::error_code ec;
  const auto root = project_folder(ctx);
  const fs::path real_root = root ? fs::canonical(*root, ec) : fs::path();
  if (!root || ec) {
    answer(ctx, how, error_result(task_id, "could not write " + shown + ": " + os_error_text(ec ? ec.value() : ENOENT)));
    return std::nullopt;
  }
  const auto real = real_path_inside(real_root, resolved);
  if (!real) {
    answer(ctx, how, error_result(task_id, "path '" + shown + "' is outside the project folder"));
    return std::nullopt;
  }
  return RealTarget{real_root, *real};
}

std::optional<std::uint64_t> whole_number(const Json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find(key);
  if (it == payload.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::string numbered_lines(std::string_view text, std::uint64_t offset, std::optional<std::uint64_t> limit) {
  std::string out;
  std::uint64_t number = 0, shown = 0;
  for_each_line(text, [&](std::string_view line) {
    ++number;
    if (number < offset) return true;
    if (limit && shown >= *limit) {
      out += TRUNCATION_NOTE;
      return false;
    }
    char field[32];
    std::snprintf(field, sizeof field, "%6llu\t", static_cast<unsigned long long>(number));
    out += field;
    out.append(line);
    out.push_back('\n');
    ++shown;
    return true;
  });
  return out;
}

}  // namespace

void read_file_task(const LinkContext& ctx, const Json& payload) {
  if (payload.is_null()) return;
  apply_payload_root(*ctx.state, payload);
  const std::string task_id = task_id_of(payload);
  const std::string path = text_field(payload, "path").value_or("");
  const auto resolved = resolve_or_answer(ctx, Reply::cached, task_id, path);
  if (!resolved) return;
  std::string error;
  const auto bytes = read_whole(*resolved, &error);
  if (!bytes) return answer(ctx, Reply::cached, error_result(task_id, "could not read " + path + ": " + error));
  if (looks_binary(*bytes))
    return answer(ctx, Reply::cached, error_result(task_id, path + " looks like a binary file — use run_code to handle it"));
  const std::string text = common::lossy_utf8(*bytes);
  std::string out;
  if (flag_field(payload, "raw")) {
    out = text;
  } else {
    const std::uint64_t offset = std::max<std::uint64_t>(1, whole_number(payload, "offset").value_or(1));
    out = numbered_lines(text, offset, whole_number(payload, "limit"));
  }
  audit_event("read_file.done", task_id, path);
  answer(ctx, Reply::cached, task_result(task_id, out));
}

void write_file_task(const LinkContext& ctx, const Json& payload) {
  const std::string task_id = task_id_of(payload);
  if (!ctx.link || !check_approval(*ctx.link, *ctx.state, GatedOp::write_file, payload)) {
    audit_event("write_file.denied", task_id, "");
    return answer(ctx, Reply::cached, error_result(task_id, "The write was not approved."));
  }
  apply_payload_root(*ctx.state, payload);
  const std::string path = text_field(payload, "path").value_or("");
  const std::string content = text_field(payload, "content").value_or("");
  const auto resolved = resolve_or_answer(ctx, Reply::cached, task_id, path);
  if (!resolved || refuse_git_write(ctx, Reply::cached, task_id, *resolved, path)) return;
  const auto target = confine_or_answer(ctx, Reply::cached, task_id, *resolved, path);
  if (!target) return;
  if (auto err = write_beneath(target->root, target->path, content, true))
    return answer(ctx, Reply::cached, error_result(task_id, "could not write " + path + ": " + *err));
  audit_event("write_file.done", task_id, path);
  answer(ctx, Reply::cached, task_result(task_id, "Wrote " + std::to_string(content.size()) + " bytes to " + path));
}

void edit_file_task(const LinkContext& ctx, const Json& payload) {
  const std::string task_id = task_id_of(payload);
  if (!ctx.link || !check_approval(*ctx.link, *ctx.state, GatedOp::edit_file, payload)) {
    audit_event("edit_file.denied", task_id, "");
    return answer(ctx, Reply::cached, error_result(task_id, "The edit was not approved."));
  }
  apply_payload_root(*ctx.state, payload);
  const std::string path = text_field(payload, "path").value_or("");
  const std::string old_string = text_field(payload, "old_string").value_or("");
  const std::string new_string = text_field(payload, "new_string").value_or("");
  const bool replace_all = flag_field(payload, "replace_all");
  if (old_string.empty()) return answer(ctx, Reply::cached, error_result(task_id, "old_string is empty"));
  const auto resolved = resolve_or_answer(ctx, Reply::cached, task_id, path);
  if (!resolved || refuse_git_write(ctx, Reply::cached, task_id, *resolved, path)) return;
  const auto target = confine_or_answer(ctx, Reply::cached, task_id, *resolved, path);
  if (!target) return;
  std::string error;
  const auto text = read_whole(target->path, &error);
  if (!text) return answer(ctx, Reply::cached, error_result(task_id, "could not read " + path + ": " + error));
  if (!common::is_valid_utf8(*text))
    return answer(ctx, Reply::cached,
                  error_result(task_id, "could not read " + path + ": stream did not contain valid UTF-8"));
  std::vector<std::size_t> at;
  for (std::size_t pos = text->find(old_string); pos != std::string::npos;
       pos = text->find(old_string, pos + old_string.size()))
    at.push_back(pos);
  if (at.empty()) return answer(ctx, Reply::cached, error_result(task_id, "old_string not found in " + path));
  if (at.size() > 1 && !replace_all)
    return answer(ctx, Reply::cached,
                  error_result(task_id, "old_string is not unique in " + path + " (" + std::to_string(at.size()) +
                                            " matches) — add surrounding context or set replace_all"));
  std::string updated;
  std::size_t from = 0;
  for (const std::size_t pos : at) {
    updated.append(*text, from, pos - from);
    updated += new_string;
    from = pos + old_string.size();
  }
  updated.append(*text, from, std::string::npos);
  if (auto err = write_beneath(target->root, target->path, updated, false))
    return answer(ctx, Reply::cached, error_result(task_id, "could not write " + path + ": " + *err));
  audit_event("edit_file.done", task_id, path);
  answer(ctx, Reply::cached,
         task_result(task_id, "Edited " + path + " (" + std::to_string(replace_all ? at.size() : 1) + " replacement(s))"));
}

void on_write_file_event(const LinkContext& ctx, const Json& payload) {
  if (payload.is_null()) return;
  spawn_task([ctx, payload] { write_file_task(ctx, payload); });
}

void on_edit_file_event(const LinkContext& ctx, const Json& payload) {
  if (payload.is_null()) return;
  spawn_task([ctx, payload] { edit_file_task(ctx, payload); });
}

void read_bytes_task(const LinkContext& ctx, const Json& payload) {
  if (payload.is_null()) return;
  apply_payload_root(*ctx.state, payload);
  const std::string task_id = task_id_of(payload);
  const std::string path = text_field(payload, "path").value_or("");
  const auto resolved = resolve_or_answer(ctx, Reply::direct, task_id, path);
  if (!resolved) return;
  std::error_code ec;
  const auto size = fs::file_size(*resolved, ec);
  if (ec)
    return answer(ctx, Reply::direct,
                  error_result(task_id, "could not read " + path + ": " + os_error_text(ec.value())));
  if (size > BYTES_LIMIT)
    return answer(ctx, Reply::direct,
                  error_result(task_id, path + " is too large to open (" + std::to_string(size / (1024 * 1024)) +
                                            " MB, max 20 MB)"));
  std::string error;
  const auto bytes = read_whole(*resolved, &error);
  if (!bytes) return answer(ctx, Reply::direct, error_result(task_id, "could not read " + path + ": " + error));
  audit_event("read_bytes.done", task_id, path);
  Json r = Json::object();
  r["bytes_b64"] = b64_encode(*bytes);
  r["size"] = bytes->size();
  r["task_id"] = task_id;
  answer(ctx, Reply::direct, r);
}

void write_bytes_task(const LinkContext& ctx, const Json& payload) {
  if (payload.is_null()) return;
  apply_payload_root(*ctx.state, payload);
  const std::string task_id = task_id_of(payload);
  const std::string path = text_field(payload, "path").value_or("");
  const auto resolved = resolve_or_answer(ctx, Reply::direct, task_id, path);
  if (!resolved) return;
  const auto decoded = b64_decode_strict(text_field(payload, "content_b64").value_or(""));
  if (const auto* bad = std::get_if<B64Error>(&decoded))
    return answer(ctx, Reply::direct, error_result(task_id, "bad base64 content: " + bad->text()));
  const std::string& bytes = std::get<std::string>(decoded);
  if (bytes.size() > BYTES_LIMIT) return answer(ctx, Reply::direct, error_result(task_id, "file too large to save (max 20 MB)"));
  if (refuse_git_write(ctx, Reply::direct, task_id, *resolved, path)) return;
  const auto target = confine_or_answer(ctx, Reply::direct, task_id, *resolved, path);
  if (!target) return;
  if (auto err = write_beneath(target->root, target->path, bytes, true))
    return answer(ctx, Reply::direct, error_result(task_id, "could not write " + path + ": " + *err));
  audit_event("write_bytes.done", task_id, path);
  Json r = Json::object();
  r["ok"] = true;
  r["size"] = bytes.size();
  r["task_id"] = task_id;
  answer(ctx, Reply::direct, r);
}

std::string input_file_name(const std::string& name) {
  std::string last;
  bool any = false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    last = part;
    any = true;
  }
  if (!any || last == ".." || inside_git_folder(fs::path(last))) return "";
  return last;
}

std::vector<std::string> write_input_file(const fs::path& folder, const Json& files) {
  std::vector<std::string> names;
  if (!files.is_array()) return names;
  std::error_code ec;
  const fs::path real_folder = fs::canonical(folder, ec);
  for (const auto& entry : files) {
    const auto name = text_field(entry, "name");
    const auto b64 = text_field(entry, "b64");
    if (!name || name->empty() || !b64 || b64->empty()) continue;
    const std::string file = input_file_name(*name);
    if (file.empty()) continue;
    names.push_back(file);
    const auto bytes = b64_decode_strict(*b64);
    if (!std::holds_alternative<std::string>(bytes) || ec) continue;
    // An entry's name may be a link already in the folder: written only
    // when it leads to a file inside the folder.
    if (const auto real = real_path_inside(real_folder, real_folder / file))
      write_beneath(real_folder, *real, std::get<std::string>(bytes), false);
  }
  return names;
}

void materialize_task(const LinkContext& ctx, const Json& payload) {
  if (payload.is_null()) return;
  apply_payload_root(*ctx.state, payload);
  const std::string task_id = task_id_of(payload);
  const std::string subdir = text_field(payload, "subdir").value_or(std::string(DEFAULT_MATERIALIZE_DIR));
  const auto root = project_folder(ctx);
  if (!root)
    return answer(ctx, Reply::cached,
                  error_result(task_id, "No project folder is selected — choose a folder to materialize documents into."));
  const auto resolved = resolve_or_answer(ctx, Reply::cached, task_id, subdir);
  if (!resolved) return;
  const std::string shown = common::lossy_utf8(resolved->string());
  if (refuse_git_write(ctx, Reply::cached, task_id, *resolved, shown)) return;
  const auto target = confine_or_answer(ctx, Reply::cached, task_id, *resolved, subdir);
  if (!target) return;
  if (auto err = make_folders_beneath(target->root, target->path))
    return answer(ctx, Reply::cached, error_result(task_id, "could not create " + shown + ": " + *err));
  const Json files = payload.is_object() && payload.contains("files") ? payload["files"] : Json();
  const auto names = write_input_file(target->path, files);
  audit_event("materialize", task_id, std::to_string(names.size()) + " files -> " + shown);
  Json r = task_result(task_id, "Materialized " + std::to_string(names.size()) + " document(s) into " + shown);
  r["dir"] = subdir;
  r["materialized"] = names;
  answer(ctx, Reply::cached, r);
}

}  // namespace kestrove::desktop::runner
