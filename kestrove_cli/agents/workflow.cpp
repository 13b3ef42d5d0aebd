#include "kestrove_cli/agents/workflow.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/outside_json.hpp"
#include "kestrove_cli/agents/text.hpp"
#include "kestrove_cli/engine/context.hpp"
#include "kestrove_cli/engine/skills.hpp"

namespace kestrove::agents {
namespace fs = std::filesystem;
using engine::Json;

namespace {

// Workflow files are small; anything bigger is not one.
constexpr std::size_t kMaxWorkflowFile = 1u << 20;

// A JSON value as text: a string is itself, anything else its JSON form.
std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Whether a value counts as true the way a script's condition would.
bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// The agent entries of a list that carry a non-empty prompt.
std::vector<StageAgent> agents_of(const Json& list) {
  std::vector<StageAgent> out;
  if (!list.is_array()) return out;
  for (const Json& entry : list) {
    if (!entry.is_object()) continue;
    auto p = entry.find("prompt");
    if (p == entry.end() || p->is_null()) continue;
    std::string prompt = as_text(*p);
    if (prompt.empty()) continue;
    StageAgent agent;
    agent.prompt = std::move(prompt);
    if (auto t = entry.find("type"); t != entry.end() && !t->is_null()) {
      std::string type = as_text(*t);
      if (!type.empty()) agent.type = std::move(type);
    }
    out.push_back(std::move(agent));
  }
  return out;
}

bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::optional<std::string> read_small(const fs::path& file) {
  return engine::read_text_prefix(file, kMaxWorkflowFile);
}

// The files of the workflow folder with that extension, in name order.
std::vector<fs::path> files_with(const fs::path& dir, std::string_view ext) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (it->path().extension() == ext && it->is_regular_file(ec2)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

ParsedWorkflowFile parse_file(const fs::path& file) {
  auto text = read_small(file);
  if (!text) return {std::nullopt, "it cannot be read"};
  return parse_workflow_file(*text, file.stem().string());
}

Stage stage(std::string name, std::vector<StageAgent> agents, bool verify = false) {
  return Stage{std::move(name), std::move(agents), verify};
}

std::vector<StageAgent> reviewers(std::initializer_list<std::string_view> dimensions) {
  std::vector<StageAgent> out;
  for (std::string_view d : dimensions)
    out.push_back({"reviewer", "Review the current changes ({args}) for " + std::string(d) +
                                   ". Report only confirmed issues, each with its file:line and "
                                   "what goes wrong."});
  return out;
}

constexpr std::string_view kDeepReviewScript = R"(# Review changes across dimensions, then verify each finding in parallel.
DIMENSIONS = [
    "correctness bugs and broken edge cases",
    "security issues and unsafe input handling",
    "regressions and broken tests or build",
]


async def workflow(ctx):
    with phase("review"):
        reports = await parallel(
            agent(
                "Review the current changes (" + ctx.args + ") for " + dimension + ". "
                "List each concrete issue on its own line in the form "
                "'file:line - problem'. If there is none, answer exactly NONE.",
                type="reviewer",
            )
            for dimension in DIMENSIONS
        )
    findings = [
        line
        for report in reports
        for line in report.lines()
        if ":" in line and "NONE" not in line
    ]
    if not findings:
        return "No issues found across: " + ", ".join(DIMENSIONS)
    with phase("verify"):
        verdicts = await parallel(
            agent(
                "Verify adversarially this reported issue in " + ctx.args + ". "
                "Answer CONFIRMED or FALSE POSITIVE with one line of reasoning.\n" + finding,
                type="reviewer",
            )
            for finding in findings
        )
    lines = ["Verified review of " + ctx.args + ":"]
    for finding, verdict in zip(findings, verdicts):
        first = verdict.lines()
        lines.append("- " + finding)
        lines.append("  verdict: " + (first[0] if first else verdict.text))
    return "\n".join(lines)
)";

}  // namespace

const std::vector<Workflow>& builtin_workflows() {
  static const std::vector<Workflow> all = {
      {"review-changes",
       "Review the working tree across dimensions in parallel, then rank findings.",
       {stage("review", reviewers({"correctness bugs and broken edge cases",
                                   "security issues and unsafe input handling",
                                   "regressions and broken tests or build"})),
        stage("synthesize",
              {{"explore",
                "Merge and de-duplicate these review findings into one ranked list, most severe "
                "first, keeping each file:line:\n{prev}"}})},
       "builtin"},
      {"implement", "Explore → implement (writable, worktree-isolated) → adversarial verify.",
       {stage("explore", {{"explore",
                           "Investigate how to implement: {args}\nReport the files involved and a "
                           "concrete plan with file:line references."}}),
        stage("build",
              {{"general",
                "Implement this task end to end: {args}\n\nFollow the plan and context "
                "below.\n{prev}"}},
              true)},
       "builtin"},
      {"research", "Fan out parallel investigators on a question, then synthesize a cited answer.",
       {stage("investigate",
              {{"explore",
                "Investigate this question from the code base: {args}\nReport your findings "
                "with file:line references."},
               {"explore",
                "Investigate this question from the documentation, configuration and history: "
                "{args}\nReport your findings with their sources."}}),
        stage("synthesize", {{"explore",
                              "Write one clear, well-supported answer to: {args}\n\nUse these "
                              "findings:\n{prev}"}})},
       "builtin"},
      {"refactor", "Explore → refactor (writable) → verify nothing broke.",
       {stage("explore", {{"explore",
                           "Map what must change for this refactor: {args}\nReport the files and "
                           "a concrete, ordered plan with file:line references."}}),
        stage("refactor",
              {{"general",
                "Perform this refactor: {args}\nFollow the plan below and preserve "
                "behaviour.\n{prev}"}},
              true)},
       "builtin"},
      {"test-fix", "Find failing tests → fix them (writable) → re-verify.",
       {stage("triage", {{"explore",
                          "Run the project's tests and report which fail and why (file:line, "
                          "error). Context: {args}"}}),
        stage("fix",
              {{"general",
                "Fix these test failures with the smallest correct changes, without weakening "
                "any test:\n{prev}"}},
              true)},
       "builtin"},
  };
  return all;
}

const std::vector<ScriptWorkflow>& dynamic_builtins() {
  static const std::vector<ScriptWorkflow> all = {
      {"deep-review", "Review changes across dimensions, then verify EACH finding in parallel.",
       std::string(kDeepReviewScript), "builtin"},
  };
  return all;
}

fs::path workflow_dir(const fs::path& cwd) { return cwd / ".kestrove" / "workflows"; }

ParsedWorkflowFile parse_workflow_file(std::string_view text, const std::string& file_stem) {
  engine::SkillFile parsed = engine::parse_skill_file(text);
  Workflow wf;
  wf.source = "project";
  auto name = parsed.get("name");
  wf.name = trim(name ? *name : file_stem);
  if (wf.name.empty()) wf.name = trim(file_stem);
  auto description = parsed.get("description");
  wf.description = trim(description ? *description : "");

  Json body;
  std::string why;
  // A file another tool wrote may hold a string cut inside a surrogate pair.
  if (!common::parse_outside_json(trim(parsed.body), body, &why))
    return {std::nullopt, "the body is not valid JSON (" + why + ")"};
  if (!body.is_object()) return {std::nullopt, "the body is not a JSON object"};
  auto stages = body.find("stages");
  if (stages != body.end() && stages->is_array()) {
    for (const Json& s : *stages) {
      if (!s.is_object()) continue;
      Stage st;
      auto n = s.find("name");
      st.name = n == s.end() || n->is_null() ? std::string("stage") : as_text(*n);
      if (auto a = s.find("agents"); a != s.end()) st.agents = agents_of(*a);
      if (auto v = s.find("verify"); v != s.end()) st.verify = truthy(*v);
      if (!st.agents.empty()) wf.stages.push_back(std::move(st));
    }
  }
  if (wf.stages.empty())
    return {std::nullopt, "no stage with an agent that has a prompt"};
  return {std::move(wf), ""};
}

std::string script_description(std::string_view script) {
  std::size_t pos = 0;
  while (pos <= script.size()) {
    std::size_t nl = script.find('\n', pos);
    std::string_view line =
        script.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? script.size() + 1 : nl + 1;
    std::string t = trim(line);
    if (t.empty()) continue;
    if (t[0] != '#') break;  // the first line of code ends the search
    std::string rest = trim(std::string_view(t).substr(t.find_first_not_of('#') == std::string::npos
                                                           ? t.size()
                                                           : t.find_first_not_of('#')));
    if (rest.empty()) continue;
    if (lower_ascii(rest).starts_with("description:")) return trim(rest.substr(rest.find(':') + 1));
    return rest;
  }
  return "dynamic workflow";
}

std::optional<Workflow> load_workflow(const fs::path& cwd, std::string_view name) {
  const std::string wanted = trim(name);
  try {
    const fs::path dir = workflow_dir(cwd);
    if (plain_file_name(wanted)) {
      std::error_code ec;
      fs::path file = dir / (wanted + ".md");
      if (fs::is_regular_file(file, ec))
        if (auto parsed = parse_file(file); parsed.workflow) return parsed.workflow;
    }
    // The catalogue lists a file under its front-matter name: find it by
    // that name too, the last such file winning as it does there.
    std::optional<Workflow> found;
    for (const fs::path& file : files_with(dir, ".md"))
      if (auto parsed = parse_file(file); parsed.workflow && parsed.workflow->name == wanted)
        found = std::move(parsed.workflow);
    if (found) return found;
  } catch (...) {
    // An unreadable folder: only the built-ins remain.
  }
  for (const Workflow& wf : builtin_workflows())
    if (wf.name == wanted) return wf;
  return std::nullopt;
}

std::optional<ScriptWorkflow> load_script_workflow(const fs::path& cwd, std::string_view name) {
  const std::string wanted = trim(name);
  if (plain_file_name(wanted)) {
    try {
      std::error_code ec;
      fs::path file = workflow_dir(cwd) / (wanted + ".py");
      if (fs::exists(file, ec)) {
        std::string text = read_small(file).value_or("");
        if (!trim(text).empty())
          return ScriptWorkflow{wanted, script_description(text), std::move(text), "project"};
      }
    } catch (...) {
    }
  }
  for (const ScriptWorkflow& s : dynamic_builtins())
    if (s.name == wanted) return s;
  return std::nullopt;
}

std::optional<Workflow> from_spec(const Json& inline_stages) {
  const Json* list = &inline_stages;
  if (inline_stages.is_object()) {
    auto it = inline_stages.find("stages");
    if (it == inline_stages.end()) return std::nullopt;
    list = &*it;
  }
  if (!list->is_array()) return std::nullopt;
  Workflow wf;
  wf.name = "workflow";
  wf.description = "ad-hoc workflow";
  wf.source = "adhoc";
  for (const Json& s : *list) {
    if (!s.is_object()) continue;
    Stage st;
    auto a = s.find("agents");
    if (a != s.end() && truthy(*a)) st.agents = agents_of(*a);
    else if (auto p = s.find("parallel"); p != s.end()) st.agents = agents_of(*p);
    if (st.agents.empty()) continue;
    auto n = s.find("name");
    if (n != s.end() && truthy(*n))
      st.name = as_text(*n);
    else
      st.name = "stage" + std::to_string(wf.stages.size() + 1);
    if (auto v = s.find("verify"); v != s.end()) st.verify = truthy(*v);
    wf.stages.push_back(std::move(st));
  }
  if (wf.stages.empty()) return std::nullopt;
  return wf;
}

std::size_t agent_count(const Workflow& workflow) {
  std::size_t n = 0;
  for (const Stage& s : workflow.stages) n += s.agents.size();
  return n;
}

std::vector<CatalogueEntry> list_workflows(const fs::path& cwd, std::vector<std::string>* problems) {
  std::vector<CatalogueEntry> out;
  auto put = [&](const std::string& name, std::string description) {
    for (CatalogueEntry& e : out) {
      if (e.name == name) {
        e.description = std::move(description);
        return;
      }
    }
    out.push_back({name, std::move(description)});
  };
  for (const Workflow& wf : builtin_workflows()) put(wf.name, wf.description);
  for (const ScriptWorkflow& s : dynamic_builtins()) put(s.name, s.description + " (dynamic)");
  try {
    const fs::path dir = workflow_dir(cwd);
    for (const fs::path& file : files_with(dir, ".md")) {
      ParsedWorkflowFile parsed = parse_file(file);
      if (parsed.workflow)
        put(parsed.workflow->name, parsed.workflow->description + " (project)");
      else if (problems)
        problems->push_back(file.string() + ": " + parsed.problem);
    }
    for (const fs::path& file : files_with(dir, ".py")) {
      auto text = read_small(file);
      if (!text) {
        if (problems) problems->push_back(file.string() + ": it cannot be read");
        continue;
      }
      // A blank script is not run (the built-in of its name is, if any), so
      // it is not offered either.
      if (trim(*text).empty()) continue;
      put(file.stem().string(), script_description(*text) + " (project · dynamic)");
    }
  } catch (...) {
    // An unreadable folder adds nothing.
  }
  return out;
}

std::vector<std::string> catalogue_names(const fs::path& cwd) {
  std::vector<std::string> names;
  for (CatalogueEntry& e : list_workflows(cwd)) names.push_back(std::move(e.name));
  return names;
}

std::string workflow_file_problem(const fs::path& cwd, std::string_view name) {
  const std::string wanted = trim(name);
  if (!plain_file_name(wanted)) return {};
  try {
    std::error_code ec;
    fs::path file = workflow_dir(cwd) / (wanted + ".md");
    if (!fs::exists(file, ec)) return {};
    ParsedWorkflowFile parsed = parse_file(file);
    if (parsed.workflow) return {};
    return file.string() + ": " + parsed.problem;
  } catch (...) {
    return {};
  }
}

}  // namespace kestrove::agents
