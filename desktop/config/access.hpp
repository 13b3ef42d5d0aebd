#pragma once
// Which page may call which command: the access table of the app commands
// and of the framework's and plugins' commands, with the two global scopes.
// Fixed at build time, read-only afterwards (safe from any thread).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::desktop::config {

struct AccessEntry {
  /// Empty: a local page (served by the program from its page table).
  /// Otherwise: the exact https origin a remote page must have.
  std::string remote_origin;
  std::vector<std::string> windows;   // window labels, exact
  std::vector<std::string> webviews;  // web-view labels, exact (unused)
  bool local() const { return remote_origin.empty(); }
};

struct Scope {
  std::vector<std::string> allow;  // patterns, "*" = any run of characters
  std::vector<std::string> deny;
};

struct AccessTable {
  /// Command key -> entries that may admit a call.
  std::map<std::string, std::vector<AccessEntry>, std::less<>> allowed;
  /// Plugin name -> scope applied to every command of the plugin.
  std::map<std::string, Scope, std::less<>> global_scopes;

  /// The entries that admit a call of key from a page at url in window
  /// (and web view); empty when refused.
  std::vector<const AccessEntry*> admit(std::string_view key, std::string_view window,
                                        std::string_view webview, std::string_view url) const;
};

/// The refusal text of a call the table does not admit.
std::string refusal_text(std::string_view key);

/// The 22 app commands, ascending.
const std::vector<std::string>& app_command_names();

/// "allow-" and the command name with "-" for "_".
std::string app_permission_id(std::string_view command);

/// The table, with remote pages admitted from exactly these https origins
/// (the product's web origin and its QA origin).
AccessTable build_access_table(const std::vector<std::string>& product_origins);

/// True when text matches a pattern in which "*" stands for any run of
/// characters.
bool star_match(std::string_view pattern, std::string_view text);

}  // namespace kestrove::desktop::config
