#include "kestrove_cli/agents/research.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/utf8.hpp"
#include "kestrove_cli/agents/text.hpp"
#include "kestrove_cli/engine/adapters/factory.hpp"

namespace kestrove::agents {

namespace {

constexpr std::string_view kPlannerSystem =
    R"(You plan research. Break the user's question into distinct, non-overlapping research angles
that together cover it well: different sub-questions, stakeholders, time periods or points of
view. Each angle is one short sub-question that is ready to be searched for on the web.)";

constexpr std::string_view kCheckerSystem =
    R"(You are an adversarial fact-checker. You are given research findings (facts with source URLs)
gathered by several sub-agents, each on one angle of a question. Cross-check them: say which
claims are well supported (corroborated by sources or by several angles) and which are weak,
unsourced or contradicted. Be sceptical and specific.)";

constexpr std::string_view kWriterSystem =
    R"(You are an analyst writing a final briefing. Use only the research findings and the
verifier's note you are given. Write a well-structured Markdown report that answers the question
directly first and then supports the answer. Cite sources inline as [n] and list them, numbered,
with their URLs under the heading "## Sources". Prefer well-supported claims, note important
uncertainty, and never invent sources or facts.)";

// One model turn without tools: a fresh adapter, one user message, the
// turn's text trimmed.
std::string one_turn(const engine::Config& config, std::string_view system, const std::string& user,
                     const RunnerDeps& deps) {
  std::unique_ptr<engine::Adapter> adapter =
      deps.build_adapter ? deps.build_adapter(config, std::string(system))
                         : engine::build_adapter(config, std::string(system));
  if (!adapter) throw std::runtime_error("no adapter for model " + config.model);
  struct Close {
    engine::Adapter& a;
    ~Close() {
      try {
        a.close();
      } catch (...) {
      }
    }
  } close{*adapter};
  adapter->add_user(user);
  engine::TurnResult turn = adapter->run_turn({}, [](const std::string&) {});
  return trim(turn.text);
}

// The angles' findings, filled by pool threads and read by the caller.
struct Fanout {
  struct Done {
    std::string angle;
    std::string findings;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> jobs;  // guarded by mu
  std::deque<Done> done;         // guarded by mu
};

}  // namespace

int research_breadth(int requested) {
  if (requested == 0) requested = 5;
  return std::clamp(requested, 2, 8);
}

std::vector<std::string> research_angles(std::string_view answer, int breadth) {
  std::vector<std::string> angles;
  std::size_t pos = 0;
  while (pos <= answer.size()) {
    std::size_t nl = answer.find('\n', pos);
    std::string line = trim(answer.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? answer.size() + 1 : nl + 1;
    std::string_view t = line;
    if (t.starts_with("-") || t.starts_with("*")) {
      t.remove_prefix(1);
    } else if (t.starts_with("•")) {
      t.remove_prefix(std::string_view("•").size());
    } else {
      std::size_t d = 0;
      while (d < t.size() && t[d] >= '0' && t[d] <= '9') ++d;
      if (d > 0 && d < t.size() && (t[d] == '.' || t[d] == ')')) t.remove_prefix(d + 1);
    }
    std::string angle = trim(t);
    if (!angle.empty()) angles.push_back(std::move(angle));
  }
  if (angles.size() > static_cast<std::size_t>(std::max(breadth, 0))) angles.resize(std::max(breadth, 0));
  if (angles.empty()) {
    std::string whole = trim(answer);
    if (!whole.empty()) angles.push_back(std::move(whole));
  }
  return angles;
}

std::string deep_research(const engine::Config& config, const std::string& question, int breadth,
                          const std::function<void(const std::string&)>& status,
                          const RunnerDeps& deps) {
  auto say = [&](const std::string& line) {
    if (status) status(line);
  };
  const int n = research_breadth(breadth);

  say("Planning " + std::to_string(n) + " research angles…");
  std::string plan = one_turn(config, kPlannerSystem,
                              "Question: " + question + "\n\nGive exactly " + std::to_string(n) +
                                  " concise research angles, one per line, without numbering or "
                                  "extra prose. Each angle is a short sub-question ready for "
                                  "searching.",
                              deps);
  std::vector<std::string> angles = research_angles(plan, n);
  if (angles.empty())
    throw std::runtime_error("the planning step returned no research angles; nothing to research");

  say(angles.size() == 1 ? std::string("Researching 1 angle…")
                         : "Researching " + std::to_string(angles.size()) + " angles in parallel…");
  auto fan = std::make_shared<Fanout>();
  for (const auto& a : angles) fan->jobs.push_back(a);
  std::vector<std::thread> pool;
  // Every angle is waited for, on every way out of this function.
  struct Join {
    std::vector<std::thread>& pool;
    ~Join() {
      for (auto& t : pool)
        if (t.joinable()) t.join();
    }
  } join{pool};
  const std::size_t threads = std::min(angles.size(), MAX_PARALLEL_ANGLES);
  for (std::size_t i = 0; i < threads; ++i) {
    pool.emplace_back([fan, config, deps] {
      for (;;) {
        std::string angle;
        {
          std::lock_guard lock(fan->mu);
          if (fan->jobs.empty()) return;
          angle = std::move(fan->jobs.front());
          fan->jobs.pop_front();
        }
        std::string findings;
        try {
          findings = run_research_subagent(config, angle, deps);
        } catch (...) {
          findings = "(angle failed: " + error_text(std::current_exception()) + ")";
        }
        {
          std::lock_guard lock(fan->mu);
          fan->done.push_back({std::move(angle), std::move(findings)});
        }
        fan->cv.notify_all();
      }
    });
  }

  // Findings by angle in the order the angles finished; an angle asked
  // twice keeps its first place and the findings that finished last.
  std::vector<std::pair<std::string, std::string>> stored;
  for (std::size_t received = 0; received < angles.size(); ++received) {
    Fanout::Done done;
    {
      std::unique_lock lock(fan->mu);
      fan->cv.wait(lock, [&] { return !fan->done.empty(); });
      done = std::move(fan->done.front());
      fan->done.pop_front();
    }
    say("  ✓ " + common::cp_prefix(done.angle, 60));
    auto it = std::find_if(stored.begin(), stored.end(),
                           [&](const auto& entry) { return entry.first == done.angle; });
    if (it != stored.end())
      it->second = std::move(done.findings);
    else
      stored.emplace_back(std::move(done.angle), std::move(done.findings));
  }
  for (auto& t : pool) t.join();

  std::string combined;
  for (const auto& [angle, findings] : stored)
    combined += (combined.empty() ? "" : "\n\n") + ("### Angle: " + angle + "\n" + findings);

  say("Verifying claims against sources…");
  std::string note = one_turn(config, kCheckerSystem,
                              "Question: " + question + "\n\nFindings:\n" + combined +
                                  "\n\nWrite a brief verification note: first list the "
                                  "well-supported claims, then, separately, flag the weak, "
                                  "unsourced or contradicting ones.",
                              deps);

  say("Synthesizing the cited report…");
  std::string report = one_turn(config, kWriterSystem,
                                "Question: " + question + "\n\nFindings:\n" + combined +
                                    "\n\nVerifier's note:\n" + note +
                                    "\n\nWrite the final cited report in Markdown now.",
                                deps);
  return report.empty() ? std::string(NO_REPORT) : report;
}

}  // namespace kestrove::agents
