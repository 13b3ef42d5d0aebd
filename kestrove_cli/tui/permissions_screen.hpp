#pragma once
// The rule editor: the permission rules of the user's and the project's
// settings files, and a command field that adds and removes them ("allow
// <rule>", "deny <rule>", "remove <rule>", "scope project"). It writes the
// settings files while open; the caller reloads the agent's rules when it
// closes. UI thread only.
#include <filesystem>
#include <functional>
#include <string>

#include "kestrove_cli/termkit/app.hpp"
#include "kestrove_cli/termkit/text_area.hpp"
#include "kestrove_cli/termkit/widgets.hpp"

namespace kestrove::tui {

/// The editor's closing carries nothing.
struct Closed {};

class PermissionsScreen : public termkit::ModalView<Closed> {
 public:
  /// folder: the working folder (its .kestrove/settings.json is the
  /// project scope). notify(message, severity) reports each change.
  PermissionsScreen(std::filesystem::path folder,
                    std::function<void(const std::string& message, const std::string& severity)> notify);

  termkit::Input& field() { return *field_; }
  const std::string& scope() const { return scope_; }
  /// Runs one command line as Enter in the field does.
  void run(const std::string& line);

 private:
  void fill();
  void say(const std::string& message, const std::string& severity);

  std::filesystem::path folder_;
  std::function<void(const std::string&, const std::string&)> notify_;
  std::string scope_ = "user";
  termkit::Static* title_ = nullptr;
  termkit::Input* field_ = nullptr;
  termkit::Static* rules_ = nullptr;
};

}  // namespace kestrove::tui
