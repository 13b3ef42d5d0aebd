#include "kestrove_cli/agents/agents.hpp"

#include <algorithm>
#include <system_error>

#include "common/paths.hpp"
#include "kestrove_cli/agents/text.hpp"
#include "kestrove_cli/engine/context.hpp"
#include "kestrove_cli/engine/skills.hpp"

namespace kestrove::agents {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExplorePrompt =
    R"(You are a focused, read-only investigator working in {cwd}.
Search and read the code base with read_file, list_dir, glob and grep to answer the sub-task.
Never modify files and never run commands.
Return a concise findings report: the direct answer first, then the supporting facts, each with a
file:line reference. Do not speculate beyond what you found.)";

constexpr std::string_view kGeneralPrompt =
    R"(You are an autonomous engineering sub-agent working in {cwd} with full tools: you can read
and search files, edit and write them, and run commands.
Complete the sub-task end to end without asking questions.
Then return a short summary of exactly what you changed (each file and why) and anything the
parent agent should verify.)";

constexpr std::string_view kReviewerPrompt =
    R"(You are a meticulous, adversarial code reviewer working read-only in {cwd}.
Given a change or a claim, try hard to find real defects: bugs, security issues, broken edge cases
and regressions. Read the code that the change touches and the code around it.
Report only problems you have confirmed, each with its file:line and a concrete scenario in which
it fails. When you find nothing real, say so plainly; never invent issues.)";

constexpr std::string_view kWebResearcherPrompt =
    R"(You are a research sub-agent investigating one angle of a question on the open web.
Find sources with web_search, then read the best of them with web_fetch.
Report concrete facts, each ending with the URL of its source. Prefer primary and authoritative
sources, and do not speculate beyond what they say.)";

template <std::size_t N>
std::vector<std::string> to_list(const std::array<std::string_view, N>& names) {
  return {names.begin(), names.end()};
}

void put(std::vector<AgentType>& types, AgentType type) {
  for (AgentType& t : types) {
    if (t.name == type.name) {
      t = std::move(type);  // a later folder wins, in the earlier one's place
      return;
    }
  }
  types.push_back(std::move(type));
}

// The agent files of one folder, in ascending file-name order.
void load_folder(std::vector<AgentType>& types, const fs::path& dir, const std::string& source) {
  try {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    std::vector<fs::path> files;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code ec2;
      // The per-user folder also holds peer presence files and inboxes:
      // only Markdown files directly in it are agent files.
      if (it->path().extension() == ".md" && it->is_regular_file(ec2)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      auto text = engine::read_text_prefix(file, 4u << 20);
      if (!text) continue;
      if (auto type = parse_agent_file(*text, file.stem().string(), source))
        put(types, std::move(*type));
    }
  } catch (...) {
    // An unreadable folder contributes nothing.
  }
}

}  // namespace

bool is_side_effecting(std::string_view tool) {
  return std::find(SIDE_EFFECTING.begin(), SIDE_EFFECTING.end(), tool) != SIDE_EFFECTING.end();
}

bool AgentType::writable() const {
  return std::any_of(tools.begin(), tools.end(),
                     [](const std::string& t) { return is_side_effecting(t); });
}

const std::vector<AgentType>& builtin_agents() {
  static const std::vector<AgentType> types = {
      {"explore",
       "Read-only investigator: searches the code base and reports findings with file:line "
       "references.",
       std::string(kExplorePrompt), to_list(READONLY_TOOLS), std::nullopt, "builtin"},
      {"general",
       "Full-capability worker: reads and edits files and runs commands to complete a sub-task.",
       std::string(kGeneralPrompt), to_list(ALL_SUBAGENT_TOOLS), std::nullopt, "builtin"},
      {"reviewer",
       "Adversarial read-only reviewer: hunts bugs, security problems and regressions.",
       std::string(kReviewerPrompt), to_list(READONLY_TOOLS), std::nullopt, "builtin"},
      {"web-researcher", "Researches one angle on the open web and reports cited facts.",
       std::string(kWebResearcherPrompt), to_list(WEB_TOOLS), std::nullopt, "builtin"},
  };
  return types;
}

std::vector<std::string> resolve_tools(std::string_view value) {
  std::string v = lower_ascii(trim(value));
  if (v.empty() || v == "read-only" || v == "readonly" || v == "read_only")
    return to_list(READONLY_TOOLS);
  if (v == "*" || v == "all" || v == "any") return to_list(ALL_SUBAGENT_TOOLS);
  if (v == "web" || v == "research") return to_list(WEB_TOOLS);
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= value.size()) {
    std::size_t sep = value.find_first_of(",\n", pos);
    std::string piece = trim(value.substr(pos, sep == std::string_view::npos ? sep : sep - pos));
    if (std::find(ALL_SUBAGENT_TOOLS.begin(), ALL_SUBAGENT_TOOLS.end(), piece) !=
        ALL_SUBAGENT_TOOLS.end())
      out.push_back(std::move(piece));
    if (sep == std::string_view::npos) break;
    pos = sep + 1;
  }
  if (out.empty()) return to_list(READONLY_TOOLS);
  return out;
}

std::optional<AgentType> parse_agent_file(std::string_view text, const std::string& file_stem,
                                          const std::string& source) {
  // Agent files, skills and workflows share one front-matter format.
  engine::SkillFile parsed = engine::parse_skill_file(text);
  AgentType type;
  auto name = parsed.get("name");
  type.name = trim(name ? *name : file_stem);
  if (name && type.name.empty()) type.name = trim(file_stem);
  if (type.name.empty()) return std::nullopt;
  type.prompt = trim(parsed.body);
  if (type.prompt.empty()) return std::nullopt;
  auto description = parsed.get("description");
  type.description = trim(description ? *description : "");
  if (type.description.empty()) type.description = "Custom agent: " + type.name;
  auto tools = parsed.get("tools");
  type.tools = resolve_tools(tools ? *tools : "");
  if (auto model = parsed.get("model"); model && !trim(*model).empty()) type.model = trim(*model);
  type.source = source;
  return type;
}

std::vector<AgentType> load_agents(const fs::path& cwd) {
  std::vector<AgentType> types = builtin_agents();
  try {
    load_folder(types, common::home_dir() / ".kestrove" / "agents", "user");
  } catch (...) {
  }
  load_folder(types, cwd / ".kestrove" / "agents", "project");
  return types;
}

std::optional<AgentType> get_agent(const fs::path& cwd, std::string_view name) {
  std::string wanted = trim(name);
  for (AgentType& t : load_agents(cwd))
    if (t.name == wanted) return std::move(t);
  return std::nullopt;
}

}  // namespace kestrove::agents
