#include "kestrove_cli/tui/permissions_screen.hpp"

#include <array>
#include <cctype>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/tui/dialogs.hpp"
#include "kestrove_cli/tui/look.hpp"

namespace kestrove::tui {

using termkit::Size;
using termkit::StyledText;

namespace {

constexpr std::array<const char*, 2> SCOPES{"user", "project"};
constexpr std::array<const char*, 3> KINDS{"deny", "ask", "allow"};
constexpr const char* USAGE = "Usage: allow/ask/deny <rule> · remove <rule> · scope user|project";

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

// Whether rule has one of the forms a rule can take: "*", a tool name,
// Name(argument), "bash:<text>" or "mcp__…". Anything else matches no call,
// so saving it would only seem to protect something.
bool rule_form_known(std::string_view rule) {
  if (rule == "*" || rule.starts_with("bash:") || rule.starts_with("mcp__")) return true;
  std::size_t n = 0;
  while (n < rule.size() && name_char(rule[n])) ++n;
  if (n == 0) return false;
  if (n == rule.size()) return true;
  return rule[n] == '(' && rule.back() == ')' && rule.size() >= n + 2;
}

const std::vector<std::string>& rules_of(const engine::PermissionLists& l, std::string_view kind) {
  return kind == "deny" ? l.deny : kind == "ask" ? l.ask : l.allow;
}

}  // namespace

PermissionsScreen::PermissionsScreen(std::filesystem::path folder,
                                     std::function<void(const std::string&, const std::string&)> notify)
    : termkit::ModalView<Closed>("permissions"), folder_(std::move(folder)), notify_(std::move(notify)) {
  FrameLayout f;
  f.width = Size::percent(90);
  f.height = Size::percent(70);
  auto& box = dialog_frame(*this, "permdialog", f);
  title_ = &box.emplace<termkit::Static>(StyledText(), "permtitle");
  field_ = &box.emplace<termkit::Input>("permfield");
  field_->props().margin.top = 1;
  field_->set_placeholder(StyledText(
      "allow run_command(npm test*) · deny web_fetch(domain:example.com) · remove <rule> · scope project",
      fg(colors::DIM)));
  field_->on_submit = [this](const std::string& text) {
    field_->set_value("");
    run(text);
  };
  auto& scroll = box.emplace<termkit::ScrollView>("permlist");
  scroll.props().height = Size::fr(1);
  scroll.props().margin.top = 1;
  rules_ = &scroll.emplace<termkit::Static>(StyledText(), "permrules");
  set_auto_focus(field_);
  bind("escape", [this] { dismiss(Closed{}); }, "Close");
  fill();
}

void PermissionsScreen::say(const std::string& message, const std::string& severity) {
  if (notify_) notify_(message, severity);
}

void PermissionsScreen::fill() {
  StyledText title("Permissions", fg({}, termkit::ATTR_BOLD));
  title.append(" — ");
  title.append("add-scope: " + scope_ + " · allow/ask/deny <rule> · remove <rule> · scope user|project · Esc close",
               fg(colors::DIM));
  title_->update(title);
  StyledText rows;
  for (const char* scope : SCOPES) {
    const engine::PermissionLists lists = engine::read_scope_permissions(scope, folder_);
    for (const char* kind : KINDS) {
      const termkit::Color c = std::string_view(kind) == "deny"  ? colors::RED_ANSI
                               : std::string_view(kind) == "ask" ? colors::YELLOW
                                                                 : colors::GREEN_ANSI;
      for (const auto& rule : rules_of(lists, kind)) {
        if (!rows.empty()) rows.append("\n");
        std::string k = kind;
        k.resize(5, ' ');
        rows.append(k, fg(c));
        rows.append(" " + rule);
        rows.append(std::string("  · ") + scope, fg(colors::DIM));
      }
    }
  }
  if (rows.empty()) rows.append("No rules yet. Add one above.", fg(colors::DIM));
  rules_->update(rows);
}

void PermissionsScreen::run(const std::string& line) {
  const std::string text = common::trim(line);
  if (text.empty()) return;
  const auto space = text.find_first_of(" \t");
  const std::string verb = common::to_lower(text.substr(0, space));
  const std::string rest = space == std::string::npos ? std::string() : common::trim(text.substr(space));
  if (verb == "scope" && (rest == "user" || rest == "project")) {
    scope_ = rest;
    fill();
    return;
  }
  if ((verb == "allow" || verb == "ask" || verb == "deny") && !rest.empty()) {
    if (!rule_form_known(rest)) {
      say("Not a rule: " + rest + " — use a tool name, Name(argument), bash:<text> or mcp__<server>__<tool>",
          "warning");
      return;
    }
    try {
      engine::write_permission_rule(rest, verb, scope_, folder_);
    } catch (const std::exception& e) {
      // The file stays as it was; say so rather than claim the rule.
      say("Couldn't save the rule: " + std::string(e.what()), "warning");
      return;
    }
    say(verb + ": " + rest + "  (in " + scope_ + ")", "information");
    fill();
    return;
  }
  if ((verb == "remove" || verb == "rm") && !rest.empty()) {
    // Every file that holds the rule loses it, or, when one write fails,
    // none does: the ones already written get it back.
    std::vector<std::pair<std::string, std::string>> done;  // scope, kind
    bool found = false;
    for (const char* scope : SCOPES) {
      const engine::PermissionLists lists = engine::read_scope_permissions(scope, folder_);
      for (const char* kind : KINDS) {
        const auto& list = rules_of(lists, kind);
        if (std::find(list.begin(), list.end(), rest) == list.end()) continue;
        found = true;
        try {
          engine::write_permission_rule(rest, kind, scope, folder_, true);
          done.emplace_back(scope, kind);
        } catch (const std::exception& e) {
          for (const auto& [s, k] : done) {
            try {
              engine::write_permission_rule(rest, k, s, folder_);
            } catch (...) {
            }
          }
          say("Couldn't remove the rule: " + std::string(e.what()), "warning");
          fill();
          return;
        }
      }
    }
    if (found) say("removed: " + rest, "information");
    else say("not found: " + rest, "warning");
    fill();
    return;
  }
  say(USAGE, "warning");
}

}  // namespace kestrove::tui
