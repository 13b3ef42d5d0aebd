#include "kestrove_cli/engine/commands.hpp"

#include <algorithm>
#include <system_error>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/engine/context.hpp"
#include "kestrove_cli/engine/skills.hpp"

namespace kestrove::engine {
namespace fs = std::filesystem;

const std::array<SlashCommand, 35> SLASH_COMMANDS = {{
    {"help", "show help"},
    {"clear", "start a fresh conversation"},
    {"model", "switch model (no id → picker)"},
    {"mode", "approval mode: default | acceptEdits | plan | auto"},
    {"unattended", "run without ordinary prompts (hard guards stay on): /unattended [on|off]"},
    {"grounded", "strict grounding: only assert facts you can source: /grounded [on|off]"},
    {"permissions", "view/add/remove allow·ask·deny rules"},
    {"rc", "Remote Control: this session's link + QR, and disconnect"},
    {"init", "generate a KESTROVE.md for this repo"},
    {"design", "generate a self-contained HTML page locally"},
    {"artifacts", "list your artifacts (store or local)"},
    {"artifact", "open an artifact: /artifact open <id>"},
    {"share", "publish an artifact → public link"},
    {"unshare", "revoke an artifact's public link"},
    {"research", "deep research → cited report"},
    {"agents", "list / scaffold sub-agent types"},
    {"skills", "list / scaffold skills"},
    {"workflow", "run a multi-agent workflow"},
    {"schedule", "schedule a recurring/delayed task"},
    {"voice", "hold SPACE to dictate (release to stop); quick tap types a space"},
    {"chrome", "drive your real Chrome (persistent profile, logins persist): /chrome on|off"},
    {"headed",
     "show the automation browser window; off (default) = headless background sign-in: /headed "
     "on|off"},
    {"copy", "copy the last response to the clipboard (/copy N = N-th recent message)"},
    {"compact", "summarize older turns now"},
    {"undo", "revert the last file change"},
    {"branch", "fork this conversation into a new session"},
    {"resume", "resume a past session (no id → picker)"},
    {"image", "attach an image to your next message (also Ctrl+V / drag / @img.png)"},
    {"vim", "toggle vim editing mode for the prompt"},
    {"scroll", "toggle scroll direction (natural | traditional)"},
    {"mouse", "toggle mouse: off = native Cmd+C/Ctrl+C copy; on = click/scroll"},
    {"cwd", "show the working directory"},
    {"agents", "list other Kestrove agent sessions you can message (or /agents send <name> <msg>)"},
    {"version", "show version / check for updates"},
    {"quit", "exit"},
}};

// clang-format off
const std::string_view BUILTIN_HELP =
    "Slash commands:\n"
    "  /help                 show this help\n"
    "  /clear                start a fresh conversation\n"
    "  /model [id]           switch model (no id → pick from a list)\n"
    "  /mode <name>          approval mode: default | acceptEdits | plan | auto\n"
    "  /unattended [on|off]  run without ordinary approval prompts (deny rules, the dangerous-shell guard and browser JS-eval still apply); off returns to auto\n"
    "  /grounded [on|off]    strict grounding — only assert facts backed by a source (a file read, command output, or web_search); otherwise say \"can't verify\". Great for the offline model\n"
    "  /permissions          view/add/remove allow·ask·deny rules (Bash(...), Read(...), WebFetch(domain:...))\n"
    "  /rc                   Remote Control: this session's link + QR, and disconnect (Web/Desktop/Mobile)\n"
    "  /init                 generate a KESTROVE.md for this repo\n"
    "  /design <brief>       generate a self-contained HTML page locally and open it\n"
    "  /artifacts            list your artifacts (from the store, or local when signed out)\n"
    "  /artifact open <id>   open an artifact in the browser (private, owner-only)\n"
    "  /share <id>           publish an artifact and get a public link (anyone with it can open)\n"
    "  /unshare <id>         revoke an artifact's public link\n"
    "  /research <question>  deep research: parallel web agents → verify → cited report\n"
    "  /voice                hold SPACE in the composer to dictate (release to stop); a quick tap still types a space. Transcript lands in the box to review, then Enter sends. /voice off disables · /voice tap = record-then-transcribe\n"
    "  /compact              summarize older turns now\n"
    "  /undo                 revert the last file change made by the agent\n"
    "  /branch               fork this conversation into a new session (original untouched)\n"
    "  /resume [id]          resume a past session (no id → picker; →/← expand branches, / search)\n"
    "  /image <path>         attach an image to your next message (or paste with Ctrl+V, drag a file, or @image.png)\n"
    "  /vim                  toggle vim editing mode for the prompt (NORMAL/INSERT; also KESTROVE_VIM=1)\n"
    "  /headed [on|off]      show the automation browser window; off (default) runs it headless so the agent drives sign-in/verification in the background (also --headed / KESTROVE_BROWSER_HEADED)\n"
    "  /scroll [natural|traditional]  toggle scroll direction (default traditional; natural inverts; or KESTROVE_SCROLL)\n"
    "  /cwd                  show the working directory\n"
    "  /agents [send <name> <msg>]  list other Kestrove agent sessions you can message, or send one a message\n"
    "  /quit                 exit\n"
    "  /<name> [args]        run a custom command from ~/.kestrove/commands/ or .kestrove/commands/\n"
    "\n"
    "Reference a file in your message with @path (its contents are included).\n"
    "Run a shell command directly with !<command> (bash mode) — its output is added to the conversation.\n"
    "\n"
    "Copying a response:\n"
    "  Hold ⌥ Option and drag to select any text, then ⌘C to copy — this is your terminal's\n"
    "  own native selection, so it works reliably (a plain drag is captured by the app).\n"
    "  On Linux terminals the equivalent is usually Shift-drag, then Ctrl+Shift+C.\n"
    "  Scrolled up? A \"↓ jump to latest\" line appears above the composer — click it or press Ctrl+End.\n"
    "  Click anywhere to put the cursor back in the composer; click within your text to move the caret.\n"
    "  Enter sends · Shift+Enter (or Ctrl+J, or \\+Enter) inserts a newline · `kestrove setup-terminal`\n"
    "  sets up Shift+Enter if your terminal needs it.";
// clang-format on

const std::string_view INIT_PROMPT =
    "Analyze this repository and create a KESTROVE.md file at its root, so that an AI coding "
    "assistant can work in this codebase effectively.\n"
    "\n"
    "First inspect the project with your tools: the README, the package manifests (for example "
    "package.json, pyproject.toml, requirements.txt, Cargo.toml, go.mod, pom.xml, build.gradle or "
    "Gemfile), the configuration files and the folder structure.\n"
    "\n"
    "Then write KESTROVE.md as concise Markdown with these sections:\n"
    "1. Project overview: what the project is and its main language or framework.\n"
    "2. Key commands: install, build, run, test and lint — the exact commands as found in the "
    "manifests.\n"
    "3. Architecture: how the code is organised and the important folders.\n"
    "4. Conventions and pitfalls: the conventions to follow and the mistakes to avoid.\n"
    "\n"
    "Be short and factual. Create the file with write_file, then give a one-line summary.";

const std::string_view DESIGN_PROMPT =
    "You are a senior product designer and front-end engineer. Create ONE self-contained, "
    "production-quality HTML page for this brief:\n"
    "\n"
    "\"{brief}\"\n"
    "\n"
    "Requirements:\n"
    "- A single HTML file with all CSS and JavaScript inline. No build step and no local asset "
    "files.\n"
    "- Outside resources: only web fonts linked from Google Fonts (fonts.googleapis.com) and, only "
    "if really needed, one pinned library from cdnjs (cdnjs.cloudflare.com). Everything else "
    "inline or as data: URIs.\n"
    "- Real, specific content drawn from the brief. Never lorem ipsum or other filler text.\n"
    "- A considered design: a colour palette as CSS custom properties; a display typeface and a "
    "body typeface with a clear type scale; generous spacing; a responsive, mobile-first layout "
    "in which the body never scrolls horizontally.\n"
    "- Light design tokens on :root, dark overrides under @media (prefers-color-scheme: dark), and "
    "an explicit body background taken from a token.\n"
    "- Semantic, accessible markup: visible focus states, sufficient colour contrast, and respect "
    "for prefers-reduced-motion.\n"
    "\n"
    "Write the finished page to {out} with write_file (create parent folders as needed). Do not "
    "run any shell commands. Finish with a brief summary of your design choices.";

namespace {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// The names of the *.md files of a commands folder, sorted by file name.
std::vector<std::string> command_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (file.size() <= 3 || !file.ends_with(".md")) continue;
    std::error_code ec2;
    if (!it->is_regular_file(ec2)) continue;
    names.push_back(file);
  }
  std::sort(names.begin(), names.end());
  for (std::string& n : names) n.resize(n.size() - 3);
  return names;
}

// A path as text with "." segments, doubled separators and a trailing
// separator dropped; ".." segments stay, so "b/../a" and "a" differ.
std::string normalized_text(const std::string& path) {
  std::string out = path.starts_with('/') ? "/" : "";
  std::size_t pos = 0;
  bool first = true;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    std::string seg =
        path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (!seg.empty() && seg != ".") {
      if (!first) out += '/';
      out += seg;
      first = false;
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  if (out.empty()) out = ".";
  return out;
}

// Enough bytes for MENTION_CAP code points of any encoding mix.
constexpr std::size_t kMentionReadBytes = MENTION_CAP * 4;
// Like git, a NUL byte this close to the start marks a binary file.
constexpr std::size_t kBinaryProbeBytes = 8000;

}  // namespace

std::string fill_design_prompt(std::string_view brief, std::string_view out) {
  std::string text;
  std::string_view tmpl = DESIGN_PROMPT;
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    if (tmpl.substr(pos).starts_with("{brief}")) {
      text += brief;
      pos += 7;
    } else if (tmpl.substr(pos).starts_with("{out}")) {
      text += out;
      pos += 5;
    } else {
      text += tmpl[pos++];
    }
  }
  return text;
}

std::vector<CommandRow> list_slash_commands(const fs::path& folder) {
  std::vector<CommandRow> rows;
  std::vector<std::string> seen;
  auto is_new = [&](const std::string& name) {
    return std::find(seen.begin(), seen.end(), name) == seen.end();
  };
  for (const SlashCommand& c : SLASH_COMMANDS) {
    rows.emplace_back(std::string(c.name), std::string(c.description));
    seen.emplace_back(c.name);
  }
  try {
    for (const Skill& s : load_skills(folder)) {
      if (!is_new(s.name)) continue;
      rows.emplace_back(s.name, "skill · " + s.description);
      seen.push_back(s.name);
    }
  } catch (...) {
    // A failing skill loader adds no rows.
  }
  try {
    for (const fs::path& dir :
         {folder / ".kestrove" / "commands", common::state_dir() / "commands"}) {
      for (const std::string& name : command_names(dir)) {
        if (!is_new(name)) continue;
        rows.emplace_back(name, "custom command");
        seen.push_back(name);
      }
    }
  } catch (...) {
  }
  return rows;
}

std::optional<std::string> load_custom_command(const std::string& name, const fs::path& folder) {
  // The name comes from typed (or remotely sent) text: it must name a file
  // inside a commands folder, never a path out of it.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return std::nullopt;
  try {
    for (const fs::path& dir :
         {folder / ".kestrove" / "commands", common::state_dir() / "commands"}) {
      if (auto text = read_text_prefix(dir / (name + ".md"), std::size_t{16} << 20)) return text;
    }
  } catch (...) {
  }
  return std::nullopt;
}

std::string render_custom_command(std::string_view template_text, std::string_view args) {
  if (template_text.find("$ARGUMENTS") != std::string_view::npos)
    return replace_all(template_text, "$ARGUMENTS", args);
  return common::trim_right(common::trim_right(template_text) + "\n\n" + std::string(args));
}

std::string expand_mentions(const std::string& prompt, const fs::path& folder) {
  std::vector<std::string> blocks;
  try {
    std::vector<std::string> taken;
    for (const AtToken& tok : find_at_tokens(prompt)) {
      if (tok.path.empty()) continue;
      std::string target = common::expand_user(tok.path);
      if (!target.starts_with('/')) target = (folder / target).string();
      std::string key = normalized_text(target);
      if (std::find(taken.begin(), taken.end(), key) != taken.end()) continue;
      std::optional<std::string> text = read_text_prefix(target, kMentionReadBytes);
      if (!text) continue;
      if (text->find('\0') < kBinaryProbeBytes) continue;
      taken.push_back(key);
      blocks.push_back("--- Referenced file: " + tok.path + " ---\n" +
                       common::cp_prefix(*text, MENTION_CAP));
    }
  } catch (...) {
    // Whatever was gathered so far still goes in.
  }
  if (blocks.empty()) return prompt;
  std::string out = prompt;
  for (const std::string& b : blocks) out += "\n\n" + b;
  return out;
}

std::string FileMentions::expand(const std::string& prompt, const fs::path& cwd) const {
  return expand_mentions(prompt, cwd);
}

}  // namespace kestrove::engine
