// Building an agent and the session operations around the loop.
// ctest-label: engine.agent
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.hpp"
#include "kestrove_cli/engine/adapters/anthropic_adapter.hpp"
#include "kestrove_cli/engine/adapters/factory.hpp"
#include "kestrove_cli/engine/adapters/kestrove_adapter.hpp"
#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/engine/agent_test_support.hpp"
#include "kestrove_cli/engine/context.hpp"
#include "kestrove_cli/engine/errors.hpp"
#include "kestrove_cli/engine/interop.hpp"
#include "kestrove_cli/engine/session.hpp"
#include "kestrove_cli/engine/skills.hpp"

namespace kestrove::engine {
namespace {

namespace fs = std::filesystem;
using loop_test::call;
using loop_test::FakeHooks;
using loop_test::FakeTools;
using testing::make_dir;
using testing::read_text;
using testing::RecordingUI;
using testing::ScriptedAdapter;
using testing::ScriptedTurn;
using testing::write_text;

// ---- the system prompt -------------------------------------------------------

TEST(SystemPrompt, PartsComeInOrderAsTheGoldenFilesShow) {
  const SystemPromptParts parts{
      "### /srv/demo/KESTROVE.md\nUse tabs, never spaces.",
      "\n\n## Available skills\nInvoke a matching skill first.\n- demo: A demo skill.",
      "\n\n---\nBROWSER GUIDANCE (the variant make_agent chose)"};
  struct Case {
    const char* golden;
    bool memory, browser, chrome, grounded;
  } cases[] = {
      {"system_prompt_plain.txt", false, false, false, false},
      {"system_prompt_memory_browser.txt", true, true, false, false},
      {"system_prompt_full.txt", true, false, true, true},
  };
  for (const auto& c : cases) {
    ConfigOptions o;
    o.cwd = "/srv/demo";
    o.browser = c.browser;
    o.chrome = c.chrome;
    o.grounded = c.grounded;
    SystemPromptParts p = parts;
    if (!c.memory) p.project_context.clear();
    std::string prompt = build_system_prompt(Config(o), p);
    fs::path golden = testing::source_dir() / "tests/fixtures/agent" / c.golden;
    if (const char* update = std::getenv("KESTROVE_UPDATE_GOLDEN"); update && *update)
      write_text(golden, prompt);
    EXPECT_EQ(prompt, read_text(golden)) << c.golden;
  }
}

// Browser guidance that names its variant.
class GuidanceBrowser : public NullBrowser {
 public:
  std::string safety_text(bool chrome) const override {
    return chrome ? "\n\nCHROME GUIDANCE" : "\n\nAUTOMATION BROWSER GUIDANCE";
  }
};

// ---- fixture -------------------------------------------------------------------

class Lifecycle;

// A scripted adapter that reports its closing and can refuse a restore
// half-way through.
class TestAdapter : public ScriptedAdapter {
 public:
  TestAdapter(std::string system, std::vector<int>* closed, int index, bool fail_restore,
              bool fail_close)
      : ScriptedAdapter(std::move(system)),
        closed_(closed),
        index_(index),
        fail_restore_(fail_restore),
        fail_close_(fail_close) {}
  void close() override {
    closed_->push_back(index_);
    if (fail_close_) throw std::runtime_error("close failed");
  }
  void restore_messages(const std::vector<Json>& messages) override {
    if (!fail_restore_) return ScriptedAdapter::restore_messages(messages);
    ScriptedAdapter::restore_messages({messages.front()});
    throw std::runtime_error("cannot take these messages");
  }

 private:
  std::vector<int>* closed_;
  int index_;
  bool fail_restore_, fail_close_;
};

// MCP servers whose answers the test sets; connect can be held open.
class FakeServers : public McpServers {
 public:
  std::vector<std::string> up;
  std::vector<std::pair<std::string, std::string>> failures;
  std::set<std::string> automatic;
  std::size_t tool_count = 0;
  bool throw_on_connect = false;
  bool throw_on_close = false;
  std::vector<std::string> still_starting;
  std::vector<std::string> late_tools;
  std::function<void()> on_wait;  // what happens while wait_started waits
  int waits = 0;

  std::vector<std::string> connect(const Json& definitions) override {
    {
      std::unique_lock lock(mu_);
      ++connects_;
      definitions_ = definitions;
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
    }
    if (throw_on_connect) throw std::runtime_error("loop failed");
    return up;
  }
  std::vector<std::pair<std::string, std::string>> errors() const override { return failures; }
  std::set<std::string> auto_servers() const override { return automatic; }
  std::vector<Json> tool_schemas() const override {
    std::vector<Json> out(tool_count, Json{{"name", "mcp__a__t"}});
    for (const auto& name : late_tools) out.push_back(Json{{"name", name}});
    return out;
  }
  std::vector<std::string> starting() const override { return still_starting; }
  bool wait_started() override {
    ++waits;
    if (on_wait) on_wait();
    return still_starting.empty();
  }
  void close() override {
    ++closes;
    if (throw_on_close) throw std::runtime_error("close failed");
  }

  void hold() { std::lock_guard lock(mu_); hold_ = true; }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  void wait_entered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  int connects() const { std::lock_guard lock(mu_); return connects_; }
  Json definitions() const { std::lock_guard lock(mu_); return definitions_; }
  int closes = 0;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false, entered_ = false;
  int connects_ = 0;
  Json definitions_;
};

class RecordingPeers : public PeerDirectory {
 public:
  std::vector<std::string> log;
  void ensure_registered(const TaskContext& ctx) override {
    log.push_back("register " + ctx.session_id);
  }
  void shutdown() override { log.push_back("shutdown"); }
};

class Lifecycle : public ::testing::Test {
 protected:
  Lifecycle() { configure(); }

  void configure(const std::function<void(ConfigOptions&)>& change = {}) {
    ConfigOptions o;
    o.cwd = cwd.string();
    o.model = "kimi-k3";
    o.permission_mode = "default";
    o.browser = false;
    if (change) change(o);
    config = std::make_unique<SharedConfig>(Config(o));
  }

  AgentDeps deps() {
    AgentDeps d;
    d.services.tools = tools;
    d.services.hooks = hooks;
    d.mcp_servers = [](const Config&) { return Json::object(); };
    d.adapter_factory = [this](const Config& c, const std::string& system) {
      if (refuse_models.count(c.model)) throw std::runtime_error("no such model " + c.model);
      int index = static_cast<int>(built.size());
      bool fail_restore = failing_restores > 0;
      if (fail_restore) --failing_restores;
      auto a = std::make_unique<TestAdapter>(system, &closed, index, fail_restore, failing_close);
      for (const auto& t : turns) a->push(t);
      built.push_back(a.get());
      built_for.push_back(c);
      return std::unique_ptr<Adapter>(std::move(a));
    };
    return d;
  }
  std::unique_ptr<Agent> make(AgentDeps d) { return make_agent(*config, ui, std::move(d)); }
  std::unique_ptr<Agent> make() { return make(deps()); }

  // Saves a record into the store the way a previous run would have.
  std::string save_record(const std::vector<Json>& messages, std::optional<std::string> parent = {},
                          std::optional<std::string> root = {}, fs::path folder = {}) {
    session::Session s(session::make_session_id(), parent, root);
    s.save(messages, "kimi-k3", "fireworks", (folder.empty() ? cwd : folder).string());
    return s.id();
  }
  static fs::path file_of(const std::string& id) { return session::sessions_dir() / (id + ".json"); }
  static std::set<std::string> stored_ids() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(session::sessions_dir(), ec))
      if (e.path().extension() == ".json") out.insert(e.path().stem().string());
    return out;
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& s : ui.named("status")) out.push_back(s["msg"].get<std::string>());
    return out;
  }

  fs::path cwd = make_dir("proj");
  std::unique_ptr<SharedConfig> config;
  RecordingUI ui;
  std::shared_ptr<FakeTools> tools = std::make_shared<FakeTools>();
  std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>();
  std::vector<ScriptedTurn> turns;  // given to every adapter built
  std::vector<TestAdapter*> built;  // only the newest is alive after a switch
  std::vector<Config> built_for;
  std::vector<int> closed;
  std::set<std::string> refuse_models;
  int failing_restores = 0;
  bool failing_close = false;
};

std::vector<Json> conversation(const std::string& tag) {
  return {{{"role", "user"}, {"content", tag + " question"}},
          {{"role", "assistant"}, {"content", tag + " answer"}}};
}

TEST_F(Lifecycle, MakeAgentBuildsThePromptFromTheFolder) {
  write_text(cwd / "KESTROVE.md", "Use tabs, never spaces.\n");
  struct Case {
    bool browser, chrome, grounded;
    std::string guidance;
  } cases[] = {
      {false, false, false, ""},
      {true, false, false, "\n\nAUTOMATION BROWSER GUIDANCE"},
      {true, true, true, "\n\nCHROME GUIDANCE"},
  };
  for (const auto& c : cases) {
    configure([&](ConfigOptions& o) {
      o.browser = c.browser;
      o.chrome = c.chrome;
      o.grounded = c.grounded;
    });
    AgentDeps d = deps();
    d.project_context = {};  // the real project memory and skills
    d.skills_catalog = {};
    d.services.browser = std::make_shared<GuidanceBrowser>();
    auto agent = make(std::move(d));
    Config cfg = config->snapshot();
    const std::string memory = load_project_context(cwd);
    ASSERT_NE(memory.find("Use tabs, never spaces."), std::string::npos);
    EXPECT_EQ(agent->system_prompt(),
              build_system_prompt(cfg, {memory, catalog(cwd), c.guidance}));
    // The adapter got the prompt; the base prompt names the folder.
    EXPECT_EQ(built.back()->system(), agent->system_prompt());
    EXPECT_NE(agent->system_prompt().find("Working directory: " + cfg.cwd.string() + "\n"),
              std::string::npos);
    EXPECT_EQ(agent->system_prompt().find("STRICT GROUNDING") != std::string::npos, c.grounded);
  }
}

// Counts bridge starts and answers with a scripted connection state.
class StartingBrowser : public GuidanceBrowser {
 public:
  bool start(double timeout_seconds = 5.0) override {
    waits.push_back(timeout_seconds);
    return connects;
  }
  bool connects = true;
  std::vector<double> waits;
};

TEST_F(Lifecycle, StartChromeBridgeSwitchesChromeOnAndQueuesGuidanceOnce) {
  struct Case {
    bool browser, chrome;
    bool queued;  // the system prompt lacks the Chrome guidance
  } cases[] = {{false, false, true}, {true, false, true}, {false, true, false}};
  for (const auto& c : cases) {
    configure([&](ConfigOptions& o) {
      o.browser = c.browser;
      o.chrome = c.chrome;
    });
    AgentDeps d = deps();
    auto browser = std::make_shared<StartingBrowser>();
    browser->connects = !c.queued;
    d.services.browser = browser;
    auto agent = make(std::move(d));
    EXPECT_EQ(agent->start_chrome_bridge(6), !c.queued);
    EXPECT_TRUE(config->snapshot().chrome);
    EXPECT_EQ(browser->waits, std::vector<double>{6});
    EXPECT_EQ(agent->pending_context(), c.queued ? "\n\nCHROME GUIDANCE" : "");
  }
}

TEST_F(Lifecycle, BrokenSettingsStillBuildButNoSignInStopsConstruction) {
  write_text(testing::home() / ".kestrove/settings.json", "{not json");
  write_text(cwd / ".kestrove/settings.json", R"({"permissions": 7, "hooks": "x"})");
  write_text(cwd / ".kestrove/mcp.json", R"({"mcpServers": 5})");
  AgentDeps d = deps();
  d.mcp_servers = {};  // the real reader, which refuses this file
  auto agent = make(std::move(d));
  EXPECT_EQ(agent->mcp_servers(), Json::object());
  EXPECT_TRUE(agent->rules().allow.empty() && agent->rules().ask.empty() &&
              agent->rules().deny.empty());

  // The backend's models need someone signed in; this HOME has no token.
  try {
    make_agent(*config, ui);
    ADD_FAILURE() << "built an agent without a sign-in";
  } catch (const NotLoggedIn& e) {
    EXPECT_STREQ(e.what(), SIGN_IN_MESSAGE);
  }
}

// ---- resume, continue and fork ---------------------------------------------------

TEST_F(Lifecycle, ResumeTakesOverForksOrStartsFresh) {
  const std::string older = save_record(conversation("older"));
  std::vector<Json> newer_msgs = conversation("newer");
  newer_msgs.push_back({{"role", "user"}, {"content", "more"}});
  const std::string newer = save_record(newer_msgs, "p-1", "r-1");
  save_record(conversation("elsewhere"), {}, {}, make_dir("other"));  // newest, other folder
  fs::path empty = make_dir("empty");

  enum class Expect { fresh, take_over, fork };
  struct Case {
    std::string what;
    std::optional<std::string> resume;
    bool fork;
    fs::path folder;
    Expect expect;
    std::string record;  // the record expected to be resumed
    std::optional<std::string> parent;
    std::string root;
    std::size_t restored;
  } cases[] = {
      {"no resume", std::nullopt, false, cwd, Expect::fresh, "", std::nullopt, "", 0},
      {"continue", "__last__", false, cwd, Expect::take_over, newer, "p-1", "r-1", 3},
      {"continue, nothing saved here", "__last__", false, empty, Expect::fresh, "", std::nullopt,
       "", 0},
      {"by id", older, false, cwd, Expect::take_over, older, std::nullopt, older, 2},
      {"by id, forked", older, true, cwd, Expect::fork, older, older, older, 2},
      {"fork keeps the family root", newer, true, cwd, Expect::fork, newer, newer, "r-1", 3},
      {"continue, forked", "__last__", true, cwd, Expect::fork, newer, newer, "r-1", 3},
      {"picker marker", "__pick__", false, cwd, Expect::fresh, "", std::nullopt, "", 0},
      {"unknown id", "20200101-000000-abcdef", false, cwd, Expect::fresh, "", std::nullopt, "", 0},
      {"id that is a path", "../../etc/passwd", false, cwd, Expect::fresh, "", std::nullopt, "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    configure([&](ConfigOptions& o) {
      o.cwd = c.folder.string();
      o.resume = c.resume;
      o.fork = c.fork;
    });
    ui.clear();
    auto agent = make();
    auto s = agent->session();
    switch (c.expect) {
      case Expect::fresh:
        EXPECT_EQ(s->parent(), std::nullopt);
        EXPECT_EQ(s->root(), s->id());
        EXPECT_EQ(built.back()->dump_messages().size(), 0u);
        break;
      case Expect::take_over:
        EXPECT_EQ(s->id(), c.record);
        EXPECT_EQ(s->parent(), c.parent);
        EXPECT_EQ(s->root(), c.root);
        break;
      case Expect::fork:
        EXPECT_NE(s->id(), c.record);
        EXPECT_TRUE(session::is_valid_session_id(s->id()));
        EXPECT_EQ(s->parent(), c.parent);
        EXPECT_EQ(s->root(), c.root);
        break;
    }
    EXPECT_EQ(agent->restored(), static_cast<int>(c.restored));
    if (c.expect != Expect::fresh) {
      EXPECT_EQ(built.back()->dump_messages(), session::load(c.record)->messages.value());
    }

    agent->start_session();
    std::vector<std::string> resumed;
    for (const auto& m : statuses())
      if (m.starts_with("resumed session")) resumed.push_back(m);
    if (c.restored) {
      ASSERT_EQ(resumed.size(), 1u);
      EXPECT_EQ(resumed[0], "resumed session " + s->id() + " (" + std::to_string(c.restored) +
                                " messages)");
      ASSERT_EQ(ui.count("replay"), 1u);
      EXPECT_EQ(ui.named("replay")[0]["messages"].size(), c.restored);
    } else {
      EXPECT_TRUE(resumed.empty());
      EXPECT_EQ(ui.count("replay"), 0u);
    }
    // A resume that named a session and got no conversation says so rather
    // than going on in a fresh session as if nothing was asked.
    const bool named = c.resume && *c.resume != "__last__" && *c.resume != "__pick__";
    std::size_t said = 0;
    for (const auto& m : statuses())
      if (m.starts_with("no conversation to resume in session ")) ++said;
    EXPECT_EQ(said, named && c.expect == Expect::fresh ? 1u : 0u);
  }
}

// A session resumed newest first shows its newest messages, and the next
// prompt goes to the model with the same history a whole load gives; an
// older part that turns out damaged leaves the stored file alone.
TEST_F(Lifecycle, AResumeReadNewestFirstSendsTheSameHistoryAsAWholeOne) {
  std::vector<Json> msgs;
  for (int i = 0; i < 9; ++i)
    msgs.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "turn " + std::to_string(i)}});
  const std::string id = save_record(msgs);
  const std::string stored = read_text(file_of(id));
  std::vector<Json> sent[2];
  for (std::size_t newest : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE(newest);
    write_text(file_of(id), stored);
    configure([&](ConfigOptions& o) { o.resume = id; });
    ui.clear();
    turns = {ScriptedTurn::text("answer")};
    AgentDeps d = deps();
    d.resume_newest = newest;
    auto agent = make(std::move(d));
    EXPECT_EQ(agent->restored(), 9);
    agent->start_session();
    ASSERT_EQ(ui.count("replay"), 1u);
    const Json shown = ui.named("replay")[0]["messages"];
    EXPECT_EQ(shown.size(), newest ? newest : 9u);
    EXPECT_EQ(shown.back(), msgs.back());
    EXPECT_EQ(statuses().front(), "resumed session " + id + " (9 messages)");
    agent->run_task("next");
    EXPECT_EQ(agent->session_id(), id);
    sent[newest ? 1 : 0] = built.back()->dump_messages();
    EXPECT_EQ(session::load(id)->messages.value(), sent[newest ? 1 : 0]);
  }
  EXPECT_EQ(sent[0].size(), 11u);
  EXPECT_EQ(sent[0], sent[1]);

  // The older part damaged where only parsing finds it.
  std::string damaged = stored;
  damaged.replace(damaged.find("\"turn 1\""), 8, "1.2.3");
  write_text(file_of(id), damaged);
  turns = {ScriptedTurn::text("answer")};
  AgentDeps d = deps();
  d.resume_newest = 3;
  auto agent = make(std::move(d));
  agent->start_session();
  EXPECT_FALSE(agent->settle_conversation());
  EXPECT_TRUE(agent->conversation_lost());
  agent->run_task("next");
  EXPECT_NE(agent->session_id(), id);
  EXPECT_EQ(built.back()->dump_messages().size(), 2u);
  EXPECT_EQ(read_text(file_of(id)), damaged);
}

TEST_F(Lifecycle, SavesOfAResumeOverwriteOnlyWhenItTookTheRecordOver) {
  const std::string id = save_record(conversation("kept"));
  const std::string before = read_text(file_of(id));
  turns = {ScriptedTurn::text("forked answer")};

  configure([&](ConfigOptions& o) {
    o.resume = id;
    o.fork = true;
  });
  auto forked = make();
  forked->run_task("next");
  EXPECT_EQ(read_text(file_of(forked->session_id())).empty(), false);
  EXPECT_EQ(read_text(file_of(id)), before);
  EXPECT_EQ(session::load(forked->session_id())->messages->size(), 4u);

  configure([&](ConfigOptions& o) { o.resume = id; });
  auto taken = make();
  taken->run_task("next");
  EXPECT_EQ(taken->session_id(), id);
  EXPECT_EQ(session::load(id)->messages->size(), 4u);
  EXPECT_EQ(stored_ids(), (std::set<std::string>{id, forked->session_id()}));
}

TEST_F(Lifecycle, ARecordOfTheOtherAssistantAlwaysForks) {
  auto interop = std::make_shared<FakeSessionInterop>();
  ClaudeSession theirs;
  theirs.session_id = "6f1c2a7e-0000-4000-8000-000000000001";
  theirs.path = testing::home() / ".claude/projects/x" / (theirs.session_id + ".jsonl");
  theirs.cwd = common::canonical_folder(cwd.string());
  theirs.title = "their work";
  theirs.updated = static_cast<double>(std::time(nullptr)) + 3600;  // newer than ours
  ClaudeConversation conv;
  conv.messages = conversation("theirs");
  conv.title = theirs.title;
  conv.cwd = theirs.cwd;
  conv.session_id = theirs.session_id;
  interop->add(theirs, conv);
  set_session_interop(interop);
  struct Reset {
    ~Reset() { set_session_interop(nullptr); }
  } reset;
  const std::string ours = save_record(conversation("ours"));
  turns = {ScriptedTurn::text("answer"), ScriptedTurn::text("answer")};

  for (std::string resume : {theirs.session_id, std::string("__last__")}) {
    SCOPED_TRACE(resume);
    configure([&](ConfigOptions& o) { o.resume = resume; });  // no --fork asked
    auto agent = make();
    auto s = agent->session();
    EXPECT_NE(s->id(), theirs.session_id);
    EXPECT_EQ(s->parent(), theirs.session_id);
    EXPECT_EQ(s->root(), theirs.session_id);
    EXPECT_EQ(agent->restored(), 2);
    agent->run_task("go on");
    // The first save writes a file of our own; theirs is never written.
    EXPECT_TRUE(fs::exists(file_of(s->id())));
    EXPECT_FALSE(fs::exists(file_of(theirs.session_id)));
    EXPECT_EQ(session::load(s->id())->messages->front()["content"], "theirs question");
  }
  EXPECT_EQ(stored_ids().count(ours), 1u);
}

TEST_F(Lifecycle, AFailedRestoreStartsEmptyInAForkAndKeepsTheStoredFile) {
  const std::string id = save_record(conversation("precious"));
  const std::string before = read_text(file_of(id));
  failing_restores = 1;
  turns = {ScriptedTurn::text("hello")};
  configure([&](ConfigOptions& o) { o.resume = id; });
  auto agent = make();

  EXPECT_EQ(agent->restored(), 0);
  EXPECT_TRUE(agent->adapter().dump_messages().empty());  // nothing half-restored
  EXPECT_NE(agent->session_id(), id);
  EXPECT_EQ(agent->session()->parent(), id);
  agent->start_session();
  for (const auto& m : statuses()) EXPECT_FALSE(m.starts_with("resumed session")) << m;

  agent->run_task("start over");
  EXPECT_EQ(read_text(file_of(id)), before);
  EXPECT_EQ(session::load(agent->session_id())->messages->size(), 2u);
}

// ---- operations between tasks ------------------------------------------------------

TEST_F(Lifecycle, SetModelBuildsTheNewAdapterBeforeChangingAnything) {
  const std::string id = save_record(conversation("kept"));
  configure([&](ConfigOptions& o) { o.resume = id; });
  auto agent = make();
  const std::string system = agent->system_prompt();
  Adapter* first = &agent->adapter();

  for (std::string same : {std::string(""), std::string("  "), std::string("kimi-k3"),
                           std::string(" kimi-k3\n"), std::string("kimi-k2.6")}) {
    EXPECT_FALSE(agent->set_model(same)) << same;
  }
  EXPECT_EQ(built.size(), 1u);
  EXPECT_EQ(&agent->adapter(), first);

  // A model whose adapter cannot be built: the error reaches the caller and
  // nothing changed.
  refuse_models = {"glm-5.3-flash"};
  EXPECT_THROW(agent->set_model("glm-5.3-flash"), std::runtime_error);
  EXPECT_EQ(config->snapshot().model, "kimi-k3");
  EXPECT_EQ(&agent->adapter(), first);
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(agent->adapter().dump_messages().size(), 2u);

  refuse_models.clear();
  EXPECT_TRUE(agent->set_model(" glm-5.3-flash "));
  EXPECT_EQ(config->snapshot().model, "glm-5.3-flash");
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built_for.back().model, "glm-5.3-flash");
  EXPECT_EQ(agent->system_prompt(), system);
  EXPECT_EQ(closed, std::vector<int>{0});
  EXPECT_EQ(agent->adapter().dump_messages(), conversation("kept"));
  EXPECT_EQ(agent->session_id(), id);
}

// A question, an answer, a prompt with an image (at image_url), and a call
// with its result: how the conversations of the user-turn tests begin.
std::vector<Json> opening_turns(const std::string& image_url) {
  return {
      {{"role", "user"}, {"content", "  first question \n"}},
      {{"role", "assistant"}, {"content", "a"}},
      {{"role", "user"},
       {"content", Json::array({{{"type", "text"}, {"text", "look"}},
                                {{"type", "image_url"}, {"image_url", {{"url", image_url}}}}})}},
      {{"role", "assistant"},
       {"content", nullptr},
       {"tool_calls", Json::array({{{"id", "c1"},
                                    {"type", "function"},
                                    {"function", {{"name", "read_file"}, {"arguments", "{}"}}}}})}},
      {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "text"}},
  };
}

TEST_F(Lifecycle, UserTurnsPointIntoTheDumpAndRewindSaves) {
  std::vector<Json> messages = opening_turns("data:x");
  const std::vector<Json> rest = {
      {{"role", "user"}, {"content", "[Earlier conversation summary]\nwe talked"}},
      {{"role", "user"},
       {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", "r"}}})}},
      {{"role", "user"}, {"content", "last"}},
  };
  messages.insert(messages.end(), rest.begin(), rest.end());
  const std::string id = save_record(messages);
  configure([&](ConfigOptions& o) { o.resume = id; });
  auto agent = make();

  auto turns_now = agent->user_turns();
  ASSERT_EQ(turns_now.size(), 3u);
  EXPECT_EQ(turns_now[0].index, 0);
  EXPECT_EQ(turns_now[0].text, "first question");
  EXPECT_EQ(turns_now[1].index, 2);
  EXPECT_EQ(turns_now[1].text, "look [image]");
  EXPECT_EQ(turns_now[2].index, 7);
  EXPECT_EQ(turns_now[2].text, "last");

  const std::string before = read_text(file_of(id));
  EXPECT_EQ(agent->rewind_to(99), 0);
  EXPECT_EQ(read_text(file_of(id)), before);  // nothing removed, nothing saved

  EXPECT_EQ(agent->rewind_to(turns_now[1].index), 6);
  EXPECT_EQ(agent->session_id(), id);
  EXPECT_EQ(session::load(id)->messages->size(), 2u);
  ASSERT_EQ(agent->user_turns().size(), 1u);
}

// The real adapters lend their conversation to user_turns in place; each
// turn still points at its user message in the adapter's own dump, and the
// conversation is whole afterwards.
TEST_F(Lifecycle, UserTurnsOfTheRealAdaptersPointIntoTheirDumps) {
  std::vector<Json> messages = opening_turns("data:image/png;base64,AA");
  const std::vector<Json> rest = {
      {{"role", "assistant"}, {"content", "b"}},
      {{"role", "user"}, {"content", "[Earlier conversation summary]\nwe talked"}},
      {{"role", "assistant"}, {"content", "c"}},
      {{"role", 5}, {"content", "a damaged role"}},
      {{"role", "user"},
       {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", "r"}}})}},
      {{"role", "assistant"}, {"content", "d"}},
      {{"role", "user"}, {"content", "last"}},
  };
  messages.insert(messages.end(), rest.begin(), rest.end());
  ::setenv("ANTHROPIC_API_KEY", "k", 1);
  write_text(kestrove::testing::home() / ".kestrove" / "auth.json", R"({"access_token": "t"})");
  struct Case {
    std::string model;
    std::vector<std::string> texts;
  };
  for (const Case& c : {Case{"kimi-k3", {"first question", "look [image]", "last"}},
                        Case{"claude-sonnet-4-5", {"first question", "look", "last"}}}) {
    const std::string id = save_record(messages);
    configure([&](ConfigOptions& o) {
      o.resume = id;
      o.model = c.model;
    });
    AgentDeps d = deps();
    d.adapter_factory = [](const Config& cfg, const std::string& system) -> std::unique_ptr<Adapter> {
      if (cfg.model.starts_with("claude")) return std::make_unique<AnthropicAdapter>(system, cfg.model);
      return std::make_unique<KestroveAdapter>(system, cfg.model);
    };
    auto agent = make(std::move(d));
    const std::vector<Json> dump = agent->adapter().dump_messages();
    const auto turns_now = agent->user_turns();
    std::vector<std::string> texts;
    for (const UserTurn& t : turns_now) {
      texts.push_back(t.text);
      ASSERT_LT(static_cast<std::size_t>(t.index), dump.size()) << c.model;
      EXPECT_EQ(dump[t.index].value("role", ""), "user") << c.model << " " << t.text;
    }
    EXPECT_EQ(texts, c.texts) << c.model;
    EXPECT_EQ(agent->user_texts(), c.texts) << c.model;
    EXPECT_EQ(agent->adapter().dump_messages(), dump) << c.model;
    EXPECT_EQ(agent->user_turns().size(), c.texts.size()) << c.model;
  }
  ::unsetenv("ANTHROPIC_API_KEY");
}

// The stored message of a prompt holds its mentioned files; what the user
// typed, and attached, is kept beside it for the life of the agent only.
TEST_F(Lifecycle, UserTurnsKeepWhatWasTypedAndAttached) {
  write_text(cwd / "notes.txt", "the notes\n");
  const std::string image = (cwd / "shot.png").string();
  write_text(image, "png");
  turns = {ScriptedTurn::text("one"), ScriptedTurn::text("two"), ScriptedTurn::text("three")};
  auto agent = make();
  agent->start_session();
  agent->run_task("@notes.txt what is this");
  agent->run_task("and this", {image});
  agent->run_task("@notes.txt what is this");  // the same stored text again

  auto turns_now = agent->user_turns();
  ASSERT_EQ(turns_now.size(), 3u);
  EXPECT_NE(turns_now[0].text.find("--- Referenced file: notes.txt ---"), std::string::npos) << turns_now[0].text;
  EXPECT_EQ(turns_now[0].typed, "@notes.txt what is this");
  EXPECT_TRUE(turns_now[0].images.empty());
  EXPECT_EQ(turns_now[1].typed, "and this");
  EXPECT_EQ(turns_now[1].images, std::vector<std::string>{image});
  EXPECT_EQ(turns_now[2].typed, "@notes.txt what is this");
  // The stored session has no trace of it.
  const std::string stored = read_text(file_of(agent->session_id()));
  EXPECT_NE(stored.find("Referenced file"), std::string::npos);
  EXPECT_EQ(stored.find("\"typed\""), std::string::npos);

  // A rewind keeps what remains.
  EXPECT_GT(agent->rewind_to(turns_now[1].index), 0);
  turns_now = agent->user_turns();
  ASSERT_EQ(turns_now.size(), 1u);
  EXPECT_EQ(turns_now[0].typed, "@notes.txt what is this");

  // The same session resumed by another agent knows only the stored text.
  configure([&](ConfigOptions& o) { o.resume = agent->session_id(); });
  auto resumed = make();
  turns_now = resumed->user_turns();
  ASSERT_EQ(turns_now.size(), 1u);
  EXPECT_FALSE(turns_now[0].typed.has_value());
  EXPECT_NE(turns_now[0].text.find("--- Referenced file"), std::string::npos);
}

TEST_F(Lifecycle, UndoRestoresFilesTheLoopChanged) {
  configure([&](ConfigOptions& o) { o.permission_mode = "acceptEdits"; });
  write_text(cwd / "old.txt", "old bytes\n");
  auto write = [](const std::string& folder, const Json& in) {
    write_text(fs::path(folder) / in.value("path", ""), in.value("content", ""));
    return std::string("wrote");
  };
  tools->on("write_file", write);
  tools->on("edit_file", write);
  turns = {ScriptedTurn::calls({call("c1", "write_file", {{"path", "new.txt"}, {"content", "n"}}),
                                call("c2", "edit_file", {{"path", "old.txt"}, {"content", "x"}})}),
           ScriptedTurn::text("done")};
  auto agent = make();
  EXPECT_EQ(agent->undo(), "Nothing to undo.");
  agent->run_task("change two files");
  ASSERT_EQ(read_text(cwd / "old.txt"), "x");
  const auto conversation_before = agent->adapter().dump_messages();

  EXPECT_EQ(agent->undo(), "Undid: edit_file old.txt — restored old.txt");
  EXPECT_EQ(read_text(cwd / "old.txt"), "old bytes\n");
  EXPECT_EQ(agent->undo(), "Undid: write_file new.txt — removed new.txt");
  EXPECT_FALSE(fs::exists(cwd / "new.txt"));
  EXPECT_EQ(agent->undo(), "Nothing to undo.");
  // Undoing files leaves the conversation alone.
  EXPECT_EQ(agent->adapter().dump_messages(), conversation_before);
}

TEST_F(Lifecycle, ForkSessionTwiceBranchesFromTheLatestWithoutWriting) {
  const std::string id = save_record(conversation("trunk"), std::nullopt, "family-root");
  const std::string before = read_text(file_of(id));
  configure([&](ConfigOptions& o) { o.resume = id; });
  turns = {ScriptedTurn::text("on the branch")};
  auto agent = make();

  const std::string first = agent->fork_session();
  const std::string second = agent->fork_session();
  EXPECT_NE(first, id);
  EXPECT_NE(second, first);
  EXPECT_EQ(agent->session_id(), second);
  EXPECT_EQ(agent->session()->parent(), first);
  EXPECT_EQ(agent->session()->root(), "family-root");
  EXPECT_EQ(stored_ids(), std::set<std::string>{id});
  EXPECT_EQ(agent->adapter().dump_messages().size(), 2u);  // the conversation stays

  agent->run_task("continue");
  EXPECT_EQ(stored_ids(), (std::set<std::string>{id, second}));
  EXPECT_EQ(read_text(file_of(id)), before);
  auto saved = session::load(second);
  EXPECT_EQ(saved->parent, first);
  EXPECT_EQ(saved->root, "family-root");
  EXPECT_EQ(saved->messages->size(), 4u);
}

TEST_F(Lifecycle, ReloadPermissionsReadsTheSettingsAgain) {
  configure([&](ConfigOptions& o) {
    o.allow = {"read_file"};
    o.deny = {"run_command(rm *)"};
  });
  write_text(testing::home() / ".kestrove/settings.json",
             R"({"permissions": {"allow": ["glob"], "ask": ["run_command"]}})");
  auto agent = make();
  using V = std::vector<std::string>;
  EXPECT_EQ(agent->rules().allow, (V{"read_file", "glob"}));
  EXPECT_EQ(agent->rules().ask, (V{"run_command"}));
  EXPECT_EQ(agent->rules().deny, (V{"run_command(rm *)"}));

  write_text(cwd / ".kestrove/settings.json",
             R"({"permissions": {"allow": ["grep"], "deny": ["edit_file"]}})");
  EXPECT_EQ(agent->rules().deny, (V{"run_command(rm *)"}));  // not before a reload
  agent->reload_permissions();
  EXPECT_EQ(agent->rules().allow, (V{"read_file", "glob", "grep"}));
  EXPECT_EQ(agent->rules().ask, (V{"run_command"}));
  EXPECT_EQ(agent->rules().deny, (V{"run_command(rm *)", "edit_file"}));
}

TEST_F(Lifecycle, StartSessionOpensInOrderAndQueuesTheHookText) {
  configure([&](ConfigOptions& o) { o.permission_mode = "plan"; });
  hooks->set_text("SessionStart", "remember the release branch");
  auto peers = std::make_shared<RecordingPeers>();
  AgentDeps d = deps();
  d.services.peers = peers;
  turns = {ScriptedTurn::text("ok")};
  auto agent = make(std::move(d));
  agent->start_session();

  EXPECT_EQ(peers->log, std::vector<std::string>{"register " + agent->session_id()});
  ASSERT_EQ(ui.names(), (std::vector<std::string>{"start", "status"}));
  auto start = ui.named("start")[0];
  Config cfg = config->snapshot();
  EXPECT_EQ(start, (Json{{"model", "kimi-k3"},
                         {"provider", "fireworks"},
                         {"cwd", cfg.cwd.string()},
                         {"mode", "plan"}}));
  EXPECT_EQ(ui.named("status")[0],
            (Json{{"msg", "plan mode — read-only; I'll research and propose a plan (no changes)."},
                  {"style", "yellow"}}));
  auto runs = hooks->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].event, "SessionStart");
  EXPECT_EQ(runs[0].vars, (HookVariables{{"KESTROVE_SESSION", agent->session_id()}}));
  EXPECT_EQ(agent->pending_context(), "remember the release branch");

  agent->run_task("first prompt");
  EXPECT_EQ(built.back()->user_texts().at(0),
            "[context]\nremember the release branch\n[/context]\n\nfirst prompt");
}

// ---- MCP ---------------------------------------------------------------------------

TEST_F(Lifecycle, ConnectMcpStartsTheServersOnceAndReportsThem) {
  const Json definitions = {{"a", {{"command", "a-server"}}},
                      {"b", {{"command", "b-server"}}},
                      {"playwright", {{"command", "npx"}, {"_auto", true}}},
                      {"c", {{"command", "c-server"}}}};
  struct Case {
    const char* what;
    const char* debug;  // KESTROVE_DEBUG, or unset
    std::vector<std::string> lines;
  } cases[] = {
      {"debug unset", nullptr,
       {"MCP connected: a, b (3 tools)",
        "Browser automation unavailable — run `npx playwright install` (and `npx playwright "
        "install-deps` on Linux) to enable, or `--no-browser` to hide this.",
        "MCP c failed: spawn c-server: No such file or directory"}},
      {"debug empty", "", {}},
      {"debug set", "1",
       {"MCP connected: a, b (3 tools)",
        "Browser automation unavailable — run `npx playwright install` (and `npx playwright "
        "install-deps` on Linux) to enable, or `--no-browser` to hide this.",
        "  (playwright: Executable doesn't exist)",
        "MCP c failed: spawn c-server: No such file or directory"}},
  };
  cases[1].lines = cases[0].lines;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.debug)
      ::setenv("KESTROVE_DEBUG", c.debug, 1);
    else
      ::unsetenv("KESTROVE_DEBUG");
    auto manager = std::make_shared<FakeServers>();
    manager->up = {"a", "b"};
    manager->tool_count = 3;
    manager->failures = {{"playwright", "Executable doesn't exist"},
                         {"c", "spawn c-server: No such file or directory"}};
    manager->automatic = {"playwright"};
    AgentDeps d = deps();
    d.services.mcp = manager;
    d.mcp_servers = [&](const Config&) { return definitions; };
    ui.clear();
    auto agent = make(std::move(d));
    EXPECT_EQ(manager->connects(), 0);  // nothing starts before it is asked for
    EXPECT_EQ(agent->connect_mcp(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(agent->connect_mcp(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(manager->connects(), 1);
    EXPECT_EQ(manager->definitions(), definitions);
    agent->report_mcp_status();
    EXPECT_EQ(statuses(), c.lines);
    auto styles = ui.named("status");
    for (std::size_t i = 1; i < styles.size(); ++i) EXPECT_EQ(styles[i]["style"], "yellow");
  }
  ::unsetenv("KESTROVE_DEBUG");
}

TEST_F(Lifecycle, ConnectMcpWithoutServersOrWithAFailureIsNotRetried) {
  for (bool with_specs : {false, true}) {
    auto manager = std::make_shared<FakeServers>();
    manager->up = {"a"};
    manager->throw_on_connect = true;
    AgentDeps d = deps();
    d.services.mcp = manager;
    if (with_specs) d.mcp_servers = [](const Config&) { return Json{{"a", {{"command", "x"}}}}; };
    ui.clear();
    auto agent = make(std::move(d));
    EXPECT_TRUE(agent->connect_mcp().empty());
    EXPECT_TRUE(agent->connect_mcp().empty());
    EXPECT_EQ(manager->connects(), with_specs ? 1 : 0);
    agent->report_mcp_status();
    EXPECT_TRUE(statuses().empty());
  }
}

TEST_F(Lifecycle, ASecondConnectWhileTheFirstStartsAnswersAtOnce) {
  auto manager = std::make_shared<FakeServers>();
  manager->up = {"slow"};
  manager->hold();
  AgentDeps d = deps();
  d.services.mcp = manager;
  d.mcp_servers = [](const Config&) { return Json{{"slow", {{"command", "x"}}}}; };
  auto agent = make(std::move(d));

  auto first = std::async(std::launch::async, [&] { return agent->connect_mcp(); });
  manager->wait_entered();
  EXPECT_TRUE(agent->connect_mcp().empty());  // answered while the first still waits
  manager->release();
  EXPECT_EQ(first.get(), std::vector<std::string>{"slow"});
  EXPECT_EQ(agent->connect_mcp(), std::vector<std::string>{"slow"});
  EXPECT_EQ(manager->connects(), 1);
}

TEST_F(Lifecycle, EachMcpStartFailureIsNamedOnceWhenItHappens) {
  const std::string hung_why = "the server did not start within 30 seconds (no answer to initialize)";
  const std::string still = " is still starting — its tools are added once it is ready";
  auto setup = [&](FakeServers& m) {
    m.up = {"a"};
    m.tool_count = 1;
    m.failures = {{"c", "spawn c-server: No such file or directory"}};
    m.still_starting = {"hung", "playwright", "slow"};
    m.automatic = {"playwright"};
  };
  // Both start ends at once: "hung" fails, "slow" comes up with two tools,
  // the automatic browser server fails.
  auto ends = [&](FakeServers& m) {
    m.still_starting.clear();
    m.failures.push_back({"hung", hung_why});
    m.failures.push_back({"playwright", "npx: not found"});
    m.late_tools = {"mcp__slow__x", "mcp__slow__y"};
  };
  const std::string hint =
      "Browser automation unavailable — run `npx playwright install` (and `npx playwright "
      "install-deps` on Linux) to enable, or `--no-browser` to hide this.";
  const std::vector<std::string> at_connect = {"MCP connected: a (1 tools)",
                                               "MCP c failed: spawn c-server: No such file or directory",
                                               "MCP hung" + still, "MCP slow" + still};
  const std::vector<std::string> at_end = {"MCP hung failed: " + hung_why, hint, "MCP connected: slow (2 tools)"};
  ::unsetenv("KESTROVE_DEBUG");

  // The full-screen front end's worker waits for the starts to end.
  {
    SCOPED_TRACE("a front end's worker waits");
    auto manager = std::make_shared<FakeServers>();
    setup(*manager);
    manager->on_wait = [&] { ends(*manager); };
    turns = {ScriptedTurn::text("ok")};
    AgentDeps d = deps();
    d.services.mcp = manager;
    d.mcp_servers = [](const Config&) { return Json{{"a", {{"command", "x"}}}}; };
    ui.clear();
    auto agent = make(std::move(d));
    agent->connect_mcp();
    agent->report_mcp_status();
    EXPECT_EQ(statuses(), at_connect);
    agent->await_mcp_start();
    EXPECT_EQ(manager->waits, 1);
    auto want = at_connect;
    want.insert(want.end(), at_end.begin(), at_end.end());
    EXPECT_EQ(statuses(), want);
    // Said once: neither a later report nor a task's loop repeats it.
    agent->report_mcp_changes(ui);
    agent->report_mcp_status();
    agent->run_task("hello");
    want.push_back("MCP connected: a (3 tools)");  // the report's own first line: every MCP tool now
    EXPECT_EQ(statuses(), want);
    // Nothing is said after close.
    manager->failures.push_back({"later", "x"});
    agent->close();
    agent->report_mcp_changes(ui);
    EXPECT_EQ(statuses(), want);
  }
  // Without a waiting worker (a headless run, the inline front end), the
  // loop names what ended before each model turn.
  {
    SCOPED_TRACE("the loop names them");
    auto manager = std::make_shared<FakeServers>();
    setup(*manager);
    turns = {ScriptedTurn::text("ok")};
    AgentDeps d = deps();
    d.services.mcp = manager;
    d.mcp_servers = [](const Config&) { return Json{{"a", {{"command", "x"}}}}; };
    ui.clear();
    auto agent = make(std::move(d));
    agent->connect_mcp();
    agent->report_mcp_status();
    ends(*manager);
    agent->run_task("hello");
    auto want = at_connect;
    want.insert(want.end(), at_end.begin(), at_end.end());
    EXPECT_EQ(statuses(), want);
    auto names = ui.names();
    EXPECT_EQ(names.back(), "finish");  // named before the answer ended
    // A server started again that fails again is named again.
    manager->failures.erase(manager->failures.begin() + 1);
    agent->report_mcp_changes(ui);
    manager->failures.push_back({"hung", hung_why});
    agent->report_mcp_changes(ui);
    EXPECT_EQ(statuses().back(), "MCP hung failed: " + hung_why);
    EXPECT_EQ(statuses().size(), want.size() + 1);
  }
  // With no worker waiting and no task, a failure recorded before the
  // report is named by whichever comes first, once.
  {
    SCOPED_TRACE("loop before report");
    auto manager = std::make_shared<FakeServers>();
    manager->failures = {{"c", "boom"}};
    AgentDeps d = deps();
    d.services.mcp = manager;
    d.mcp_servers = [](const Config&) { return Json{{"c", {{"command", "x"}}}}; };
    ui.clear();
    auto agent = make(std::move(d));
    agent->connect_mcp();
    agent->report_mcp_changes(ui);
    agent->report_mcp_status();
    agent->await_mcp_start();  // nothing was starting: no wait
    EXPECT_EQ(manager->waits, 0);
    EXPECT_EQ(statuses(), std::vector<std::string>{"MCP c failed: boom"});
  }
}

// ---- close and run -------------------------------------------------------------------

// Hooks whose SessionEnd run fails outright.
class ExplodingHooks : public FakeHooks {
 public:
  HookResult run_lifecycle(std::string_view event, const fs::path& cwd,
                           const HookVariables& vars) const override {
    FakeHooks::run_lifecycle(event, cwd, vars);
    if (event == hook_event::SessionEnd) throw std::runtime_error("hook machinery broke");
    return {};
  }
};

TEST_F(Lifecycle, CloseRunsEveryStepWhenEarlierOnesFail) {
  auto exploding = std::make_shared<ExplodingHooks>();
  auto manager = std::make_shared<FakeServers>();
  manager->throw_on_close = true;
  auto peers = std::make_shared<RecordingPeers>();
  std::vector<std::string> stopped;
  failing_close = true;
  AgentDeps d = deps();
  d.services.hooks = exploding;
  d.services.mcp = manager;
  d.services.peers = peers;
  d.stop_shells = [&](const std::string& folder) {
    stopped.push_back(folder);
    throw std::runtime_error("reaper failed");
  };
  auto agent = make(std::move(d));
  const std::string id = agent->session_id();

  EXPECT_NO_THROW(agent->close());
  auto runs = exploding->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].event, "SessionEnd");
  EXPECT_EQ(runs[0].vars, (HookVariables{{"KESTROVE_SESSION", id}}));
  EXPECT_EQ(stopped, std::vector<std::string>{config->snapshot().cwd.string()});
  EXPECT_EQ(closed, std::vector<int>{0});
  EXPECT_EQ(manager->closes, 1);
  EXPECT_EQ(peers->log, std::vector<std::string>{"shutdown"});
}

TEST_F(Lifecycle, RunIsOneHeadlessTask) {
  configure([&](ConfigOptions& o) { o.task = "summarise the project"; });
  auto manager = std::make_shared<FakeServers>();
  manager->up = {"a"};
  manager->tool_count = 1;
  turns = {ScriptedTurn::text("It is small.")};
  AgentDeps d = deps();
  d.services.mcp = manager;
  d.mcp_servers = [](const Config&) { return Json{{"a", {{"command", "x"}}}}; };
  auto agent = make(std::move(d));
  EXPECT_EQ(agent->run(), 0);
  EXPECT_EQ(manager->connects(), 1);
  auto names = ui.names();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.front(), "start");
  EXPECT_EQ(statuses().at(0), "MCP connected: a (1 tools)");
  EXPECT_EQ(names.back(), "finish");
  EXPECT_EQ(built.back()->user_texts(), std::vector<std::string>{"summarise the project"});
  // The MCP tools were offered to the model.
  EXPECT_EQ(built.back()->turns().at(0).tool_names().back(), "mcp__a__t");

  // An error of the task reaches the caller, after the session was saved.
  turns = {ScriptedTurn::fail(std::runtime_error("HTTP 400: bad request"))};
  auto failing = make();
  EXPECT_THROW(failing->run(), std::runtime_error);
  EXPECT_TRUE(fs::exists(file_of(failing->session_id())));
}

}  // namespace
}  // namespace kestrove::engine
