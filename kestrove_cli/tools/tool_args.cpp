#include "kestrove_cli/tools/tool_args.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove_cli/engine/permissions.hpp"

namespace kestrove::tools {

ToolArgs::ToolArgs(std::string tool, const common::Json& args,
                   std::initializer_list<const char*> allowed)
    : tool_(std::move(tool)) {
  if (args.is_null()) return;
  if (!args.is_object()) {
    fail("arguments must be an object");
    return;
  }
  args_ = &args;
  for (auto it = args.begin(); it != args.end(); ++it) {
    const bool known = std::any_of(allowed.begin(), allowed.end(),
                                   [&](const char* n) { return it.key() == n; });
    if (!known) fail("unexpected argument '" + it.key() + "'");
  }
}

const common::Json* ToolArgs::get(const char* name) const {
  if (args_ == nullptr) return nullptr;
  auto it = args_->find(name);
  if (it == args_->end() || it->is_null()) return nullptr;
  return &*it;
}

namespace {

/// Arguments that name a file or a pattern of names: the system call stops
/// at a NUL, so the name opened would not be the one the rules judged.
bool names_a_file(std::string_view name) {
  return name == "path" || name == "pattern" || name == "notebook_path" || name == "file_path";
}

}  // namespace

std::string ToolArgs::required_string(const char* name) {
  const common::Json* v = get(name);
  if (v == nullptr) {
    fail(std::string("missing argument '") + name + "'");
    return {};
  }
  if (!v->is_string()) {
    fail(std::string("'") + name + "' must be a string");
    return {};
  }
  if (names_a_file(name) && v->get_ref<const std::string&>().find('\0') != std::string::npos) {
    fail(std::string("'") + name + "' holds a NUL character");
    return {};
  }
  return v->get<std::string>();
}

std::string ToolArgs::optional_string(const char* name, const std::string& fallback) {
  const common::Json* v = get(name);
  if (v == nullptr) return fallback;
  if (!v->is_string()) {
    fail(std::string("'") + name + "' must be a string");
    return fallback;
  }
  if (names_a_file(name) && v->get_ref<const std::string&>().find('\0') != std::string::npos) {
    fail(std::string("'") + name + "' holds a NUL character");
    return fallback;
  }
  return v->get<std::string>();
}

void ToolArgs::fail(const std::string& reason) {
  if (error_.empty()) error_ = reason;
}

std::string ToolArgs::error_text() const {
  return "ERROR: bad arguments for " + tool_ + ": " + error_;
}

std::string tidy_path(const std::string& path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    pos = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string resolve_tool_path(const std::string& cwd, const std::string& path) {
  // The same expansion the permission rules judge the path by.
  std::string p = engine::expand_home_forms(path);
  if (!p.empty() && p.front() == '/') return tidy_path(p);
  if (p.empty()) return tidy_path(cwd);
  return tidy_path(cwd + "/" + p);
}

}  // namespace kestrove::tools
