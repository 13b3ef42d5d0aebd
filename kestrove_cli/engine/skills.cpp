#include "kestrove_cli/engine/skills.hpp"

#include <algorithm>
#include <system_error>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "kestrove_cli/engine/context.hpp"

namespace kestrove::engine {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGitReadTools[] = {"run_command", "read_file"};
constexpr std::string_view kReviewTools[] = {"read_file", "list_dir", "glob", "grep",
                                             "run_command"};
constexpr std::string_view kTestFixTools[] = {"read_file", "list_dir",  "glob",
                                              "grep",      "run_command", "edit_file",
                                              "multi_edit", "write_file"};

constexpr std::string_view kCommitBody =
    R"SKILL(Commit the staged changes with a clean Conventional Commits message.

1. Look at what is staged: run `git diff --staged --stat`, then `git diff --staged`.
2. If nothing is staged, say so and stop. Do not commit.
3. Write the message in the Conventional Commits style:
   - subject: `type(scope): summary`, at most 72 characters, in the imperative mood
     (types: feat, fix, docs, style, refactor, perf, test, build, ci, chore);
   - body, only when useful: a blank line, then a few short lines on why the change was made.
4. Commit with `git commit -m`. For a message of several lines, pass it through a here-document:
   git commit -m "$(cat <<'EOF'
   type(scope): summary

   Why the change was made.
   EOF
   )"
5. Never add attribution to an AI or a tool (no "Co-Authored-By" or "Generated with" lines).)SKILL";

constexpr std::string_view kPrBody =
    R"SKILL(Open a GitHub pull request for the current branch.

1. If the branch is not pushed yet, push it with `git push -u origin HEAD`.
2. Summarise the branch: list its commits with `git log main..HEAD --oneline` and read its diff
   (`git diff main...HEAD`).
3. Open the request with `gh pr create`, with a clear, specific title and a body holding two sections:
   ## Summary
   - what changed and why, in a few bullets
   ## Test plan
   - how the change was verified, or how a reviewer can verify it
   Pass a body of several lines through a here-document.
4. Never target a protected branch (such as main, master or a release branch) without the user's
   explicit consent.)SKILL";

constexpr std::string_view kReviewBody =
    R"SKILL(You are an adversarial code reviewer. Review the current changes and find what is wrong with them.

1. Read the working-tree changes with `git diff`; open the surrounding code wherever a hunk needs context.
2. Hunt for:
   - correctness bugs and broken edge cases (empty or missing input, off-by-one, error paths, concurrency);
   - security issues and unsafe input handling (injection, path traversal, leaked secrets, missing checks);
   - regressions: broken tests, a broken build, changed behaviour that callers rely on.
3. Report only issues you have confirmed in the code, most severe first. For each one give the file and
   line, what is wrong, and a one-line scenario in which it fails.
4. If the changes are clean, say so plainly. Do not pad the report with style remarks.)SKILL";

constexpr std::string_view kChangelogBody =
    R"SKILL(Draft a changelog entry from the commits since the last tag.

1. Find the last tag with `git describe --tags --abbrev=0`.
2. List the commits since it with `git log <tag>..HEAD --oneline`; read a commit when its subject is unclear.
3. Group the changes under the headings Added, Changed and Fixed, as user-facing bullets that say what
   changed for the user rather than raw commit subjects.
4. Keep it tight: skip noise such as chores, CI changes and merge commits.)SKILL";

constexpr std::string_view kTestFixBody =
    R"SKILL(Run the project's test suite and fix the failures.

1. Find the project's test command (README, package manifests, Makefile, CI configuration) and run it.
2. For each failure, read the failing test and the code under test, find the cause, and make the smallest
   correct fix.
3. Run the tests again, and repeat until everything passes.
4. Never weaken, skip or delete tests to make them pass.
5. Finish with a report: what failed, and what you changed to fix it.)SKILL";

constexpr std::string_view kCatalogInstruction =
    "When a task matches one of these skills, invoke it first with the `skill` tool (it loads the "
    "full instructions); the user can also run a skill as a slash command.";

// The sources read after the built-ins, in order.
struct SkillFolder {
  fs::path dir;
  const char* source;
};

std::vector<SkillFolder> skill_folders(const fs::path& folder) {
  const fs::path home = common::home_dir();
  return {{home / ".claude" / "skills", "user"},
          {folder / ".claude" / "skills", "project"},
          {home / ".kestrove" / "skills", "user"},
          {folder / ".kestrove" / "skills", "project"}};
}

bool truthy(std::string_view v) {
  std::string s = common::to_lower(common::trim(v));
  return s == "1" || s == "true" || s == "yes";
}

// One line of text per element, without its line break (a "\r" before it is
// dropped too, so files saved with CRLF read the same).
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// Builds a record from one SKILL.md; none (with a notice) when it is skipped.
std::optional<Skill> skill_from_file(const fs::path& dir, const fs::path& file,
                                     const char* source, std::vector<std::string>* notices) {
  auto note = [&](const std::string& why) {
    if (notices) notices->push_back("skill skipped: " + file.string() + ": " + why);
  };
  std::optional<std::string> text = read_text_prefix(file, 4u << 20);
  if (!text) {
    note("cannot be read");
    return std::nullopt;
  }
  SkillFile parsed = parse_skill_file(*text);
  if (parsed.unterminated && notices)
    notices->push_back("skill " + file.string() +
                       ": front matter has no closing \"---\" line; the whole file is its body");
  Skill skill;
  std::optional<std::string> name = parsed.get("name");
  skill.name = common::trim(name && !common::trim(*name).empty() ? *name : dir.filename().string());
  if (skill.name.empty()) {
    note("no name");
    return std::nullopt;
  }
  skill.body = common::trim(parsed.body);
  if (skill.body.empty()) {
    note("empty body");
    return std::nullopt;
  }
  std::optional<std::string> desc = parsed.get("description");
  skill.description = common::trim(desc ? *desc : "");
  if (skill.description.empty()) skill.description = "Skill: " + skill.name;
  skill.dir = dir;
  skill.source = source;
  if (auto sub = parsed.get("subagent")) skill.subagent = truthy(*sub);
  if (auto model = parsed.get("model")) {
    std::string m = common::trim(*model);
    if (!m.empty()) skill.model = m;
  }
  for (const char* key : {"allowed-tools", "allowed_tools", "tools"}) {
    auto value = parsed.get(key);
    if (value && !common::trim(*value).empty()) {
      skill.allowed_tools = parse_tool_list(*value);
      break;
    }
  }
  return skill;
}

void put(std::vector<Skill>& skills, Skill skill) {
  for (Skill& s : skills) {
    if (s.name == skill.name) {
      s = std::move(skill);  // a later source wins, in the earlier one's place
      return;
    }
  }
  skills.push_back(std::move(skill));
}

}  // namespace

const std::array<BuiltinSkill, 5> BUILTIN_SKILLS = {{
    {"commit", "Write a clean conventional-commit message for the staged changes and commit.", false,
     kGitReadTools, kCommitBody},
    {"pr", "Open a GitHub pull request for the current branch with a good title and body.", false,
     kGitReadTools, kPrBody},
    {"review", "Adversarially review the current changes for bugs, security, and regressions.", true,
     kReviewTools, kReviewBody},
    {"changelog", "Draft a changelog entry from the commits since the last tag.", false,
     kGitReadTools, kChangelogBody},
    {"test-fix", "Run the test suite and fix the failures.", true, kTestFixTools, kTestFixBody},
}};

std::vector<Skill> builtin_skills() {
  std::vector<Skill> out;
  for (const BuiltinSkill& b : BUILTIN_SKILLS) {
    Skill s;
    s.name = b.name;
    s.description = b.description;
    s.body = b.body;
    s.source = "builtin";
    s.subagent = b.subagent;
    for (std::string_view t : b.allowed_tools) s.allowed_tools.emplace_back(t);
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::string> SkillFile::get(std::string_view key) const {
  for (auto it = front_matter.rbegin(); it != front_matter.rend(); ++it)
    if (it->first == key) return it->second;
  return std::nullopt;
}

SkillFile parse_skill_file(std::string_view text) {
  SkillFile out;
  if (!text.starts_with("---")) {
    out.body = std::string(text);
    return out;
  }
  std::size_t first_nl = text.find('\n');
  if (first_nl == std::string_view::npos) {
    out.body = std::string(text);
    out.unterminated = true;
    return out;
  }
  // Find the closing line: the next line that starts with "---".
  std::size_t pos = first_nl + 1;
  std::size_t close_begin = std::string_view::npos, close_end = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (text.substr(pos, end - pos).starts_with("---")) {
      close_begin = pos;
      close_end = nl == std::string_view::npos ? text.size() : nl + 1;
      break;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (close_begin == std::string_view::npos) {
    out.body = std::string(text);
    out.unterminated = true;
    return out;
  }
  for (std::string_view line :
       split_lines(text.substr(first_nl + 1, close_begin - first_nl - 1))) {
    std::string trimmed = common::trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    std::size_t colon = trimmed.find(':');
    if (colon == std::string::npos) continue;
    std::string key = common::to_lower(common::trim(std::string_view(trimmed).substr(0, colon)));
    if (key.empty()) continue;
    out.front_matter.emplace_back(std::move(key),
                                  common::trim(std::string_view(trimmed).substr(colon + 1)));
  }
  std::string_view body = text.substr(close_end);
  while (!body.empty() && (body.front() == '\n' || body.front() == '\r')) body.remove_prefix(1);
  out.body = std::string(body);
  return out;
}

std::vector<std::string> parse_tool_list(std::string_view value) {
  // Blanks and brackets may interleave at the ends ("[ 'a' ]").
  std::size_t b = 0, e = value.size();
  auto strip = [](char c) { return common::is_space(c) || c == '[' || c == ']'; };
  while (b < e && strip(value[b])) ++b;
  while (e > b && strip(value[e - 1])) --e;
  std::string_view v = value.substr(b, e - b);
  if (v.empty()) return {};
  std::string low = common::to_lower(std::string(v));
  if (low == "*" || low == "all")
    return {"read_file",  "list_dir",      "glob",        "grep",       "diagnostics", "write_file",
            "edit_file", "multi_edit",    "notebook_edit", "run_command", "web_search",  "web_fetch"};
  if (low == "read-only" || low == "readonly") return {"read_file", "list_dir", "glob", "grep"};
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= v.size()) {
    std::size_t comma = v.find(',', pos);
    std::string item = common::trim(
        v.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    while (!item.empty() && (item.front() == '"' || item.front() == '\'')) item.erase(0, 1);
    while (!item.empty() && (item.back() == '"' || item.back() == '\'')) item.pop_back();
    item = common::trim(item);
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

std::vector<Skill> load_skills(const fs::path& folder, std::vector<std::string>* notices) {
  std::vector<Skill> skills = builtin_skills();
  std::vector<SkillFolder> folders;
  try {
    folders = skill_folders(folder);
  } catch (...) {
    return skills;
  }
  for (const SkillFolder& src : folders) {
    try {
      std::error_code ec;
      if (!fs::is_directory(src.dir, ec)) continue;
      std::vector<fs::path> subs;
      fs::directory_iterator it(src.dir, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        if (it->is_directory(ec2)) subs.push_back(it->path());
      }
      std::sort(subs.begin(), subs.end());
      for (const fs::path& sub : subs) {
        fs::path file = sub / "SKILL.md";
        std::error_code ec3;
        if (!fs::exists(file, ec3)) continue;
        if (auto skill = skill_from_file(sub, file, src.source, notices))
          put(skills, std::move(*skill));
      }
    } catch (...) {
      // An unreadable folder contributes nothing; the others still count.
    }
  }
  return skills;
}

std::string catalog(const fs::path& folder) {
  std::vector<Skill> skills = load_skills(folder);
  if (skills.empty()) return {};
  std::string out = "\n\n## Available skills\n";
  out += kCatalogInstruction;
  for (const Skill& s : skills) out += "\n- " + s.name + ": " + s.description;
  return out;
}

std::optional<Skill> get_skill(const fs::path& folder, const std::string& name) {
  std::string wanted = common::trim(name);
  for (Skill& s : load_skills(folder))
    if (s.name == wanted) return std::move(s);
  return std::nullopt;
}

std::string render(const Skill& skill) {
  std::string out = "# Skill: " + skill.name + "\n" + skill.description + "\n";
  if (skill.dir) {
    out += "(bundle dir: " + skill.dir->string() + " — reference its files by path)\n";
    std::vector<fs::path> files;
    try {
      std::error_code ec;
      fs::recursive_directory_iterator it(*skill.dir, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        if (!it->is_regular_file(ec2) || it->path().filename() == "SKILL.md") continue;
        files.push_back(it->path().lexically_relative(*skill.dir));
      }
    } catch (...) {
      // A file-system error ends the list with what was found so far.
    }
    std::sort(files.begin(), files.end());
    if (files.size() > 40) files.resize(40);
    if (!files.empty()) {
      out += "Bundled files (read/run by path): ";
      for (std::size_t i = 0; i < files.size(); ++i) {
        if (i) out += ", ";
        out += files[i].generic_string();
      }
      out += "\n";
    }
  }
  return out + "\n" + skill.body;
}

std::vector<std::string> ProjectSkills::names(const fs::path& cwd) const {
  std::vector<std::string> out;
  for (const Skill& s : load_skills(cwd)) out.push_back(s.name);
  return out;
}

std::optional<SkillInfo> ProjectSkills::get(const fs::path& cwd, const std::string& name) const {
  return get_skill(cwd, name);
}

std::string ProjectSkills::render(const SkillInfo& skill) const {
  return engine::render(skill);
}

}  // namespace kestrove::engine
