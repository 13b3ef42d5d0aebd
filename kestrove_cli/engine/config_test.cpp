// ctest-label: engine.config
#include "kestrove_cli/engine/config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/paths.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::engine {
namespace {
namespace fs = std::filesystem;
using kestrove::testing::home;
using kestrove::testing::make_dir;
using kestrove::testing::read_text;
using kestrove::testing::write_text;

using kestrove::testing::ScopedEnv;

/// Clears every variable that gives a Config default.
void clear_config_env(ScopedEnv& env) {
  for (const char* name :
       {"KESTROVE_MODE", "KESTROVE_GROUNDED", "KESTROVE_MAX_ITERATIONS", "KESTROVE_BROWSER",
        "KESTROVE_CHROME", "KESTROVE_BROWSER_HEADED", "KESTROVE_MOUSE", "KESTROVE_LOCAL_CTX",
        "ANTHROPIC_API_KEY", "KESTROVE_API_BASE"}) {
    env.set(name, nullptr);
  }
}

fs::path user_settings() { return home() / ".kestrove" / "settings.json"; }
fs::path project_settings(const fs::path& project) {
  return project / ".kestrove" / "settings.json";
}

// ---- model rules ----

TEST(ModelRules, ProviderContextAndVisionPerId) {
  ScopedEnv env;
  clear_config_env(env);
  struct Case {
    const char* id;
    const char* provider;
    int context;
    bool vision;
  };
  const Case cases[] = {
      {"kimi-k3", "fireworks", 128000, true},
      {"deepseek-v4.1-flash", "fireworks", 128000, true},
      {"claude-opus-4-8", "anthropic", 200000, true},
      {"Claude-Sonnet-4-6", "anthropic", 200000, true},
      {"qwen2.5-7b", "local", 32768, false},
      {"QWEN2.5-VL-3B", "local", 32768, true},
      {"local", "local", 32768, false},
      {"some-new-model", "fireworks", 128000, false},
      {"my-Vision-model", "fireworks", 128000, true},
      {"", "fireworks", 128000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(provider_for(c.id), c.provider);
    EXPECT_EQ(get_context_limit(c.id), c.context);
    EXPECT_EQ(is_vision_model(c.id), c.vision);
  }
}

TEST(ModelRules, RetiredIdsMigrate) {
  const std::pair<const char*, const char*> cases[] = {
      {"glm-5.2", "glm-5.3-flash"},
      {"  glm-5.2\t", "glm-5.3-flash"},
      {"kimi-k2.6", "kimi-k3"},
      {"deepseek-v4-pro", "deepseek-v4.1-flash"},
      {"KIMI-K2.6", "KIMI-K2.6"},
      {" kimi-k3 ", " kimi-k3 "},  // not retired: returned exactly as given
      {"", ""},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(migrate_legacy_model(given), expected) << "'" << given << "'";
  }
}

TEST(ModelRules, LocalContextFromEnvironment) {
  const std::pair<const char*, int> cases[] = {
      {"8192", 8192}, {"100", 2048}, {"-5", 2048}, {" 4096 ", 4096},
      {"abc", 32768}, {"4k", 32768}, {"", 32768}, {"99999999999999999999", 32768},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("KESTROVE_LOCAL_CTX", value);
    EXPECT_EQ(get_context_limit("qwen2.5-3b"), expected) << value;
    // The backend and Claude windows never move with it.
    EXPECT_EQ(get_context_limit("kimi-k3"), 128000);
    EXPECT_EQ(get_context_limit("claude-haiku-4-5"), 200000);
  }
}

TEST(ModelRules, AvailableModelsOrder) {
  ScopedEnv env;
  clear_config_env(env);
  const std::vector<std::string> base = {
      "deepseek-v4-flash-vision", "deepseek-v4.1-flash", "glm-5.3-flash", "kimi-k3",
      "qwen2.5-3b",               "qwen2.5-7b",          "qwen2.5-vl-3b"};
  EXPECT_EQ(available_models(), base);
  env.set("ANTHROPIC_API_KEY", "");
  EXPECT_EQ(available_models(), base);
  env.set("ANTHROPIC_API_KEY", "sk-test");
  std::vector<std::string> with_claude = base;
  with_claude.insert(with_claude.end(),
                     {"claude-opus-4-8", "claude-sonnet-4-6", "claude-haiku-4-5"});
  EXPECT_EQ(available_models(), with_claude);
}

TEST(ModelRules, ApiBaseFromEnvironment) {
  ScopedEnv env("KESTROVE_API_BASE", nullptr);
  EXPECT_EQ(api_base(), default_api_base());
  EXPECT_EQ(staging_api_base(), STAGING_API_BASE);
  env.set("KESTROVE_API_BASE", "http://127.0.0.1:9000//");
  EXPECT_EQ(api_base(), "http://127.0.0.1:9000");
  EXPECT_EQ(staging_api_base(), "http://127.0.0.1:9000");
}

// ---- boolean reading ----

TEST(AsBool, TextsAndJsonValues) {
  const std::pair<const char*, std::optional<bool>> texts[] = {
      {"1", true},     {"on", true},    {"TRUE", true},   {" Yes ", true}, {"y", true},
      {"0", false},    {"OFF", false},  {"false", false}, {"No", false},   {"n\n", false},
      {"", std::nullopt}, {"maybe", std::nullopt}, {"2", std::nullopt}, {"yess", std::nullopt},
      {"t", std::nullopt},
  };
  for (const auto& [text, expected] : texts) {
    EXPECT_EQ(as_bool(text), expected) << "'" << text << "'";
    EXPECT_EQ(as_bool(Json(text)), expected) << "json '" << text << "'";
  }
  EXPECT_EQ(as_bool(static_cast<const char*>(nullptr)), std::nullopt);
  EXPECT_EQ(as_bool(Json(true)), true);
  EXPECT_EQ(as_bool(Json(false)), false);
  EXPECT_EQ(as_bool(Json(nullptr)), std::nullopt);
  EXPECT_EQ(as_bool(Json(1)), true);
  EXPECT_EQ(as_bool(Json(0)), false);
  EXPECT_EQ(as_bool(Json(2)), std::nullopt);
  EXPECT_EQ(as_bool(Json(1.0)), std::nullopt);
  EXPECT_EQ(as_bool(Json::array({"yes"})), std::nullopt);
  EXPECT_EQ(as_bool(Json::object()), std::nullopt);
}

// ---- Config ----

TEST(ConfigDefaults, FromEnvironment) {
  struct Case {
    std::map<std::string, const char*> env;
    const char* mode;
    bool grounded;
    int max_iterations;
    bool browser, chrome, headed, mouse;
  };
  const Case cases[] = {
      {{}, "auto", false, 0, true, false, false, true},
      {{{"KESTROVE_MODE", "plan"}, {"KESTROVE_GROUNDED", " YES "}}, "plan", true, 0, true, false,
       false, true},
      {{{"KESTROVE_GROUNDED", "y"}}, "auto", false, 0, true, false, false, true},
      {{{"KESTROVE_MAX_ITERATIONS", "25"}}, "auto", false, 25, true, false, false, true},
      {{{"KESTROVE_MAX_ITERATIONS", "-3"}}, "auto", false, 0, true, false, false, true},
      {{{"KESTROVE_MAX_ITERATIONS", "abc"}}, "auto", false, 0, true, false, false, true},
      {{{"KESTROVE_MAX_ITERATIONS", ""}}, "auto", false, 0, true, false, false, true},
      {{{"KESTROVE_MAX_ITERATIONS", "1e9999"}}, "auto", false, 0, true, false, false, true},
      {{{"KESTROVE_BROWSER", "off"}, {"KESTROVE_MOUSE", "0"}}, "auto", false, 0, false, false,
       false, false},
      {{{"KESTROVE_BROWSER", "banana"}, {"KESTROVE_MOUSE", "banana"}}, "auto", false, 0, true,
       false, false, true},
      {{{"KESTROVE_CHROME", "banana"}, {"KESTROVE_BROWSER_HEADED", "2"}}, "auto", false, 0, true,
       false, false, true},
      {{{"KESTROVE_CHROME", "On"}, {"KESTROVE_BROWSER_HEADED", "y"}}, "auto", false, 0, true,
       true, true, true},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    clear_config_env(env);
    std::string trace;
    for (const auto& [name, value] : c.env) {
      env.set(name.c_str(), value);
      trace += name + "=" + value + " ";
    }
    SCOPED_TRACE(trace);
    const Config config;
    EXPECT_EQ(config.task, "");
    EXPECT_EQ(config.model, DEFAULT_MODEL());
    EXPECT_EQ(config.effort, DEFAULT_EFFORT());
    EXPECT_EQ(config.max_tokens, 32000);
    EXPECT_EQ(config.cwd, fs::canonical(fs::current_path()));
    EXPECT_EQ(config.permission_mode, c.mode);
    EXPECT_EQ(config.grounded, c.grounded);
    EXPECT_EQ(config.max_iterations, c.max_iterations);
    EXPECT_EQ(config.resume, std::nullopt);
    EXPECT_FALSE(config.fork);
    EXPECT_EQ(config.browser, c.browser);
    EXPECT_EQ(config.chrome, c.chrome);
    EXPECT_EQ(config.headed, c.headed);
    EXPECT_EQ(config.mouse, c.mouse);
    EXPECT_TRUE(config.allow.empty() && config.deny.empty());
  }
}

TEST(ConfigDefaults, GivenFieldsBeatTheEnvironment) {
  ScopedEnv env;
  clear_config_env(env);
  env.set("KESTROVE_MODE", "plan");
  env.set("KESTROVE_BROWSER", "off");
  env.set("KESTROVE_MAX_ITERATIONS", "9");
  const Config config({.task = "t", .permission_mode = "default", .max_iterations = 3,
                       .resume = "__last__", .fork = true, .browser = true,
                       .allow = {"read_file"}});
  EXPECT_EQ(config.task, "t");
  EXPECT_EQ(config.permission_mode, "default");
  EXPECT_EQ(config.max_iterations, 3);
  EXPECT_EQ(config.resume, "__last__");
  EXPECT_TRUE(config.fork);
  EXPECT_TRUE(config.browser);
  EXPECT_EQ(config.allow, std::vector<std::string>{"read_file"});
}

TEST(ConfigDefaults, StartupModelIsReadOnce) {
  // Runs in a freshly started copy of this program, so the start-up values
  // are read for the first time after the variables are set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("KESTROVE_MODEL", " glm-5.2 ", 1);
        ::setenv("KESTROVE_EFFORT", "low", 1);
        const bool first = DEFAULT_MODEL() == "glm-5.3-flash" && DEFAULT_EFFORT() == "low";
        ::setenv("KESTROVE_MODEL", "kimi-k3", 1);
        const bool cached = DEFAULT_MODEL() == "glm-5.3-flash" &&
                            Config().model == "glm-5.3-flash" && Config().effort == "low";
        std::exit(first && cached ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        ::unsetenv("KESTROVE_MODEL");
        ::setenv("KESTROVE_EFFORT", "", 1);
        std::exit(DEFAULT_MODEL() == "kimi-k3" && DEFAULT_EFFORT() == "xhigh" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ConfigNormalise, FolderAndModelOnConstructionAndCopies) {
  const fs::path real = make_dir("real");
  const fs::path link = home() / "link";
  fs::create_directory_symlink(real, link);
  const fs::path canonical_real = fs::canonical(real);

  const Config by_tilde({.model = "glm-5.2", .cwd = "~/link"});
  EXPECT_EQ(by_tilde.cwd, canonical_real);
  EXPECT_EQ(by_tilde.model, "glm-5.3-flash");
  EXPECT_EQ(by_tilde.provider(), "fireworks");

  const Config by_relative({.cwd = "real/../link/."});
  const fs::path saved = fs::current_path();
  fs::current_path(home());
  const Config in_home({.cwd = "real/../link/."});
  fs::current_path(saved);
  EXPECT_TRUE(by_relative.cwd.is_absolute());
  EXPECT_EQ(in_home.cwd, canonical_real);

  const Config copy = by_tilde.with([](Config& c) {
    c.cwd = "~";
    c.model = "deepseek-v4-pro";
  });
  EXPECT_EQ(copy.cwd, fs::canonical(home()));
  EXPECT_EQ(copy.model, "deepseek-v4.1-flash");
  EXPECT_EQ(by_tilde.model, "glm-5.3-flash");  // the original is untouched

  // The provider follows a model changed in place.
  Config changing = by_tilde;
  changing.model = "claude-opus-4-8";
  EXPECT_EQ(changing.provider(), "anthropic");
  changing.model = "local";
  EXPECT_EQ(changing.provider(), "local");
}

TEST(SharedConfigTest, UpdatesAreNormalisedAndAtomic) {
  SharedConfig shared(Config({.model = "kimi-k3", .effort = "e0"}));
  shared.update([](Config& c) { c.model = "glm-5.2"; c.cwd = "~"; });
  EXPECT_EQ(shared.snapshot().model, "glm-5.3-flash");
  EXPECT_EQ(shared.snapshot().cwd, fs::canonical(home()));

  // A change that throws halfway leaves nothing behind.
  EXPECT_THROW(shared.update([](Config& c) {
    c.model = "half";
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  EXPECT_EQ(shared.snapshot().model, "glm-5.3-flash");
}

TEST(SharedConfigTest, ReaderNeverSeesAHalfUpdate) {
  // The writer changes two fields together; a torn read would show a pair
  // that was never written. Also the race that ThreadSanitizer checks.
  SharedConfig shared(Config({.model = "m0", .effort = "e0"}));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      const Config c = shared.snapshot();
      if (c.model.substr(1) != c.effort.substr(1)) torn++;
    }
  });
  for (int i = 1; i <= 2000; ++i) {
    shared.update([i](Config& c) {
      c.model = "m" + std::to_string(i);
      c.effort = "e" + std::to_string(i);
      c.permission_mode = i % 2 ? "plan" : "auto";
    });
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(shared.snapshot().model, "m2000");
}

// ---- settings scopes ----

TEST(SettingsRead, PermissionListsJoinUserFirst) {
  const fs::path project = make_dir("proj");
  write_text(user_settings(),
             R"({"permissions": {"allow": ["read_file", "u-allow"], "deny": ["rm -rf"]}})");
  write_text(project_settings(project),
             R"({"permissions": {"allow": ["p-allow"], "ask": ["shell"], "deny": null}})");
  const PermissionLists user = read_scope_permissions("user", project);
  EXPECT_EQ(user.allow, (std::vector<std::string>{"read_file", "u-allow"}));
  EXPECT_TRUE(user.ask.empty());
  // Any scope name but "project" is the user's.
  EXPECT_EQ(read_scope_permissions("other", project).deny, user.deny);
  const PermissionLists joined = load_permission_rules(project);
  EXPECT_EQ(joined.allow, (std::vector<std::string>{"read_file", "u-allow", "p-allow"}));
  EXPECT_EQ(joined.ask, (std::vector<std::string>{"shell"}));
  EXPECT_EQ(joined.deny, (std::vector<std::string>{"rm -rf"}));
}

// A permission or hook value of the wrong type would drop rules without a
// word: the file is named as a problem and none of its rules apply.
TEST(SettingsRead, WrongShapesAreProblems) {
  const fs::path project = make_dir("proj");
  const std::vector<std::pair<std::string, std::string>> wrong = {
      {R"({"permissions": {"deny": "run_command"}})", "\"permissions.deny\" is not a list of texts"},
      {R"({"permissions": {"deny": [{"rule": "run_command"}]}})",
       "\"permissions.deny\" is not a list of texts"},
      {R"({"permissions": {"deny": ["run_command", 7]}})", "\"permissions.deny\" is not a list of texts"},
      {R"({"permissions": ["deny", "run_command"]})", "\"permissions\" is not a JSON object"},
      {R"({"permissions": "deny"})", "\"permissions\" is not a JSON object"},
      {R"({"permissions": {"allow": {"run_command": true}}})", "\"permissions.allow\" is not a list of texts"},
      {R"({"permissions": {"ask": 1}})", "\"permissions.ask\" is not a list of texts"},
      {R"({"hooks": ["echo"]})", "\"hooks\" is not a JSON object"},
      {R"({"hooks": {"PreToolUse": {"command": "false"}}})", "\"hooks.PreToolUse\" is not a list of hook objects"},
      {R"({"hooks": {"PreToolUse": ["false"]}})", "\"hooks.PreToolUse\" is not a list of hook objects"},
      {R"({"hooks": {"PreToolUse": [{"command": "\u0000false"}]}})",
       "\"hooks.PreToolUse[0].command\" holds a NUL character"},
  };
  for (const auto& [text, reason] : wrong) {
    SCOPED_TRACE(text);
    write_text(project_settings(project), text);
    const PermissionLists rules = load_permission_rules(project);
    ASSERT_EQ(rules.problems.size(), 1u);
    EXPECT_EQ(rules.problems[0].path, project_settings(project));
    EXPECT_EQ(rules.problems[0].reason, reason);
    EXPECT_TRUE(rules.deny.empty() && rules.allow.empty() && rules.ask.empty());
  }
  for (const std::string fine : {R"({"permissions": null, "hooks": null})",
                                 R"({"permissions": {"deny": null}, "hooks": {"Stop": null}})",
                                 R"({"permissions": {}, "hooks": {}})",
                                 R"({"hooks": {"Stop": [{"command": "true"}]}})"}) {
    write_text(project_settings(project), fine);
    EXPECT_TRUE(load_permission_rules(project).problems.empty()) << fine;
  }
}

// A key spelt otherwise guards nothing: each is named in a warning, and
// the rightly spelt keys beside it still count.
TEST(SettingsRead, UnknownKeysAreNamed) {
  const fs::path project = make_dir("proj-keys");
  write_text(project_settings(project),
             R"j({"permissions": {"Deny": ["Bash(touch*)"], "deny": ["Bash(rm*)"]},
                 "hooks": {"pretooluse": [], "PreToolUse ": [], "Stop": []}})j");
  const PermissionLists rules = load_permission_rules(project);
  EXPECT_TRUE(rules.problems.empty());
  EXPECT_EQ(rules.deny, std::vector<std::string>{"Bash(rm*)"});
  ASSERT_EQ(rules.warnings.size(), 3u);
  const std::string all = rules.warnings[0] + rules.warnings[1] + rules.warnings[2];
  for (const std::string key : {"\"Deny\"", "\"pretooluse\"", "\"PreToolUse \""})
    EXPECT_NE(all.find(key), std::string::npos) << key << " in " << all;
}

// Damage of other kinds is named the same way: a key given twice (one of
// the lists would be dropped), a link to nothing, a file too large to be
// settings (refused unread, however large), a FIFO (refused, not waited on).
TEST(SettingsRead, DamageIsNamedAndFailsClosed) {
  const fs::path project = make_dir("proj");
  const fs::path file = project_settings(project);
  struct Case {
    std::function<void()> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {[&] { write_text(file, R"({"permissions": {"deny": ["a"]}, "permissions": {}})"); },
       "the key \"permissions\" appears twice in one object"},
      {[&] { write_text(file, R"({"permissions": {"deny": ["a"], "allow": [], "deny": []}})"); },
       "the key \"deny\" appears twice in one object"},
      {[&] {
         fs::remove(file);
         fs::create_symlink(project / "gone.json", file);
       },
       "it is a link whose target is missing"},
      {[&] {
         fs::remove(file);
         write_text(file, R"({"permissions": {"deny": ["a"]}})");
         fs::resize_file(file, std::uintmax_t{2} << 30);  // sparse: costs nothing to make
       },
       "it is larger than 4 MiB"},
      {[&] {
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       "it is not a regular file"},
  };
  for (const Case& c : cases) {
    c.make();
    const PermissionLists rules = load_permission_rules(project);
    ASSERT_EQ(rules.problems.size(), 1u) << c.reason;
    EXPECT_EQ(rules.problems[0].reason, c.reason);
    EXPECT_TRUE(rules.deny.empty() && rules.allow.empty() && rules.ask.empty()) << c.reason;
    fs::remove(file);
  }
  // The same key in two objects is no damage.
  write_text(file, R"({"permissions": {"deny": ["a"]}, "hooks": {"Stop": [{"command": "true"}]},
                      "env": {"deny": 1}})");
  EXPECT_TRUE(load_permission_rules(project).problems.empty());
}

TEST(SettingsRead, BrokenFilesReadAsEmpty) {
  const fs::path project = make_dir("proj");
  const char* broken[] = {"{not json", "[1, 2]", "\"text\"", "", R"({"permissions": [1]})"};
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    write_text(user_settings(), text);
    write_text(project_settings(project), R"({"permissions": {"deny": ["p"]}, "mouse": 1})");
    const PermissionLists joined = load_permission_rules(project);
    EXPECT_TRUE(joined.allow.empty());
    EXPECT_EQ(joined.deny, std::vector<std::string>{"p"});
    // A file that exists but cannot be used is named; an empty one is not.
    const bool unparsable = *text != '\0';
    ASSERT_EQ(joined.problems.size(), unparsable ? 1u : 0u);
    if (unparsable) {
      EXPECT_EQ(joined.problems[0].path, user_settings());
    }
    EXPECT_EQ(read_bool_setting("mouse", project), true);
    EXPECT_EQ(read_bool_setting("chrome", project, false), false);
  }
}

/// One table over (environment, user file, project file, option) for the
/// saved switches: option before environment before settings, project
/// before user, and unreadable values counting as unset at every level.
TEST(SettingsRead, SwitchPrecedence) {
  struct Case {
    const char* name;
    std::optional<bool> option;
    const char* env;   // nullptr: unset
    const char* user;  // settings.json text, nullptr: no file
    const char* project;
    bool fallback;
    bool expected;
  };
  const Case cases[] = {
      {"nothing anywhere", {}, nullptr, nullptr, nullptr, true, true},
      {"nothing, fallback off", {}, nullptr, nullptr, nullptr, false, false},
      {"user only", {}, nullptr, R"({"mouse": false})", nullptr, true, false},
      {"project over user", {}, nullptr, R"({"mouse": false})", R"({"mouse": "yes"})", true,
       true},
      {"unreadable project keeps user", {}, nullptr, R"({"mouse": false})",
       R"({"mouse": "perhaps"})", true, false},
      {"null project keeps user", {}, nullptr, R"({"mouse": false})", R"({"mouse": null})", true,
       false},
      {"number 0 in project", {}, nullptr, R"({"mouse": true})", R"({"mouse": 0})", true, false},
      {"broken project keeps user", {}, nullptr, R"({"mouse": false})", "{oops", true, false},
      {"environment over settings", {}, "on", R"({"mouse": false})", R"({"mouse": false})",
       false, true},
      {"unreadable environment is unset", {}, "banana", R"({"mouse": false})", nullptr, true,
       false},
      {"option over environment", false, "on", R"({"mouse": true})", nullptr, true, false},
      {"option over settings", true, nullptr, R"({"mouse": false})", R"({"mouse": false})",
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrove::testing::reset_home();
    const fs::path project = make_dir("proj");
    if (c.user) write_text(user_settings(), c.user);
    if (c.project) write_text(project_settings(project), c.project);
    ScopedEnv env("KESTROVE_MOUSE", c.env);
    EXPECT_EQ(resolve_switch(c.option, "KESTROVE_MOUSE", "mouse", project, c.fallback),
              c.expected);
  }
}

// ---- settings writes ----

TEST(SettingsWrite, KeepsOtherKeysInOrderAndEscapesNonAscii) {
  const fs::path project = make_dir("proj");
  write_text(user_settings(),
             R"({"zeta": {"nested": [1, 2]}, "mouse": true, "hooks": {"PreToolUse": []}})");
  write_setting("mouse", false, "user", project);
  write_setting("label", "café", "user", project);
  EXPECT_EQ(read_text(user_settings()),
            "{\n  \"zeta\": {\n    \"nested\": [\n      1,\n      2\n    ]\n  },\n"
            "  \"mouse\": false,\n  \"hooks\": {\n    \"PreToolUse\": []\n  },\n"
            "  \"label\": \"caf\\u00e9\"\n}");
  EXPECT_EQ(read_bool_setting("mouse", project, true), false);

  // The project scope goes to the project's file, creating its folder.
  write_setting("chrome", true, "project", project);
  EXPECT_EQ(read_text(project_settings(project)), "{\n  \"chrome\": true\n}");
  // No temporary file is left beside either target; the writers' lock
  // file stays.
  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(project / ".kestrove"))
    entries.insert(e.path().filename().string());
  EXPECT_EQ(entries, (std::set<std::string>{"settings.json", "settings.json.lock"}));
}

TEST(SettingsWrite, BrokenFileIsRefusedNotOverwritten) {
  const fs::path project = make_dir("proj");
  const char* broken[] = {"{\"mouse\": true, oops", "[\"a list\"]", "42"};
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    write_text(user_settings(), text);
    try {
      write_setting("mouse", false, "user", project);
      ADD_FAILURE() << "the write went through";
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(user_settings().string()), std::string::npos);
      EXPECT_NE(std::string(e.what()).find("left as it is"), std::string::npos);
    }
    EXPECT_THROW(write_permission_rule("x", "allow", "user", project), SettingsError);
    EXPECT_EQ(read_text(user_settings()), text);
  }
  // An empty file holds nothing to lose and is written normally.
  write_text(user_settings(), "  \n");
  write_setting("mouse", false, "user", project);
  EXPECT_EQ(read_text(user_settings()), "{\n  \"mouse\": false\n}");
}

TEST(SettingsWrite, FailedWriteRaisesAndKeepsTarget) {
  // A file where the project's settings folder should be: the folder cannot
  // be made, even by root.
  const fs::path project = make_dir("proj");
  write_text(project / ".kestrove", "not a folder");
  EXPECT_THROW(write_setting("mouse", true, "project", project), SettingsError);
  EXPECT_EQ(read_text(project / ".kestrove"), "not a folder");
}

TEST(SettingsWrite, KeepsFileMode) {
  write_text(user_settings(), R"({"a": 1})");
  fs::permissions(user_settings(), fs::perms::owner_read | fs::perms::owner_write);
  write_setting("b", 2);
  struct stat st {};
  ASSERT_EQ(::stat(user_settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SettingsWrite, PermissionRules) {
  const fs::path project = make_dir("proj");
  write_text(project_settings(project),
             R"({"other": "kept", "permissions": {"allow": ["a", "b", "a"], "deny": ["d"]}})");
  const auto lists = [&] { return read_scope_permissions("project", project); };

  write_permission_rule("c", "allow", "project", project);
  write_permission_rule("b", "allow", "project", project);  // present: no second copy
  EXPECT_EQ(lists().allow, (std::vector<std::string>{"a", "b", "a", "c"}));
  write_permission_rule("a", "allow", "project", project, true);  // every equal entry
  EXPECT_EQ(lists().allow, (std::vector<std::string>{"b", "c"}));
  write_permission_rule("zz", "deny", "project", project, true);  // absent: unchanged
  EXPECT_EQ(lists().deny, std::vector<std::string>{"d"});
  write_permission_rule("shell(git *)", "ask", "project", project);
  EXPECT_EQ(lists().ask, std::vector<std::string>{"shell(git *)"});
  EXPECT_EQ(lists().deny, std::vector<std::string>{"d"});

  const std::string before = read_text(project_settings(project));
  try {
    write_permission_rule("x", "alow", "project", project);
    ADD_FAILURE() << "bad kind accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "bad rule kind: alow");
  }
  EXPECT_EQ(read_text(project_settings(project)), before);
  Json data = Json::parse(before);
  EXPECT_EQ(data["other"], "kept");
  EXPECT_EQ(data.begin().key(), "other");

  // A permissions value that is not an object reads as empty and is
  // replaced when a rule is written.
  write_text(user_settings(), R"({"permissions": "junk"})");
  EXPECT_TRUE(read_scope_permissions("user", project).allow.empty());
  write_permission_rule("r", "deny", "user", project);
  EXPECT_EQ(read_text(user_settings()),
            "{\n  \"permissions\": {\n    \"deny\": [\n      \"r\"\n    ]\n  }\n}");
}

TEST(SettingsWrite, ConcurrentWritersNeverTearTheFile) {
  const fs::path project = make_dir("proj");
  std::atomic<bool> done{false};
  std::atomic<int> unreadable{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string text = read_text(user_settings());
      Json parsed;
      if (!text.empty() && !common::try_parse(text, parsed)) unreadable++;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([w, &project] {
      for (int i = 0; i < 100; ++i) {
        write_setting("writer" + std::to_string(w), i, "user", project);
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(unreadable.load(), 0);
  Json final_data;
  ASSERT_TRUE(common::try_parse(read_text(user_settings()), final_data));
  EXPECT_TRUE(final_data.is_object());
}

// Settings updates from several processes at once: each takes the lock,
// reads the file as the others left it, and writes; nothing is lost. On a
// loaded machine a writer can be kept from the lock past its wait; it must
// then say so (and write nothing), never report a write that is not there.
TEST(SettingsWrite, ConcurrentProcessesLoseNothing) {
  const fs::path project = make_dir("proj");
  const fs::path written = make_dir("written");
  constexpr int PROCESSES = 8;
  constexpr int WRITES = 300;
  std::vector<pid_t> children;
  for (int p = 0; p < PROCESSES; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failed = 0;
      std::string done;
      for (int i = 0; i < WRITES; ++i) {
        const std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
        try {
          // Half keys of the user's file, half rules of the project's.
          if (i % 2 == 0) write_setting(name, i, "user", project);
          else write_permission_rule("Bash(" + name + ")", "allow", "project", project);
          done += name + "\n";
        } catch (const SettingsError& e) {
          if (std::string(e.what()).find("could not lock") == std::string::npos) ++failed;
        } catch (...) {
          ++failed;
        }
      }
      write_text(written / std::to_string(p), done);
      ::_exit(failed == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> reported;
  for (int p = 0; p < PROCESSES; ++p) {
    std::istringstream lines(read_text(written / std::to_string(p)));
    for (std::string name; std::getline(lines, name);) reported.insert(name);
  }
  Json user, proj;
  ASSERT_TRUE(common::try_parse(read_text(user_settings()), user));
  ASSERT_TRUE(common::try_parse(read_text(project_settings(project)), proj));
  std::set<std::string> rules;
  for (const Json& r : proj["permissions"]["allow"]) rules.insert(r.get<std::string>());
  std::size_t user_writes = 0;
  for (int p = 0; p < PROCESSES; ++p) {
    for (int i = 0; i < WRITES; ++i) {
      const std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
      const bool ok = reported.count(name) > 0;
      if (i % 2 == 0) {
        user_writes += ok;
        EXPECT_EQ(user.value(name, -1), ok ? i : -1) << name;
      } else {
        EXPECT_EQ(rules.count("Bash(" + name + ")"), ok ? 1u : 0u) << name;
      }
    }
  }
  EXPECT_EQ(user.size(), user_writes);
  EXPECT_EQ(rules.size(), proj["permissions"]["allow"].size());
  // Most writes get through even on a busy machine.
  EXPECT_GT(reported.size(), static_cast<std::size_t>(PROCESSES * WRITES / 2));
}

// ---- MCP servers ----

/// Puts a folder first on PATH that holds (or lacks) an executable "npx".
class FakeNpx {
 public:
  explicit FakeNpx(bool present) {
    const fs::path bin = make_dir(present ? "bin-with-npx" : "bin-empty");
    if (present) {
      write_text(bin / "npx", "#!/bin/sh\nexit 0\n");
      fs::permissions(bin / "npx", fs::perms::owner_all);
    }
    env_.set("PATH", bin.c_str());
  }

 private:
  ScopedEnv env_;
};

TEST(McpServers, ScopesMergeProjectReplacesUser) {
  FakeNpx npx(true);
  const fs::path project = make_dir("proj");
  write_text(home() / ".kestrove" / "mcp.json",
             R"({"mcpServers": {"a": {"command": "a-user"}, "b": {"command": "b",
                 "args": ["--x"], "env": {"K": "V"}}}, "other": 1})");
  write_text(project / ".kestrove" / "mcp.json",
             R"({"mcpServers": {"a": {"command": "a-project"}, "c": {"command": "c"}}})");
  const Json servers = load_mcp_servers(project);
  EXPECT_EQ(servers.dump(),
            R"({"a":{"command":"a-project"},"b":{"command":"b","args":["--x"],"env":{"K":"V"}},)"
            R"("c":{"command":"c"}})");
}

TEST(McpServers, BrokenFilesAreSkippedBadServerMapFails) {
  FakeNpx npx(false);
  const fs::path project = make_dir("proj");
  write_text(home() / ".kestrove" / "mcp.json", "{broken");
  write_text(project / ".kestrove" / "mcp.json", R"({"mcpServers": {"c": {"command": "c"}}})");
  EXPECT_EQ(load_mcp_servers(project, true).dump(), R"({"c":{"command":"c"}})");
  write_text(home() / ".kestrove" / "mcp.json", R"(["not", "an object"])");
  EXPECT_EQ(load_mcp_servers(project).size(), 1u);

  write_text(project / ".kestrove" / "mcp.json", R"({"mcpServers": ["c"]})");
  EXPECT_THROW(load_mcp_servers(project), McpConfigError);
}

TEST(McpServers, AutomaticBrowserServer) {
  const fs::path project = make_dir("proj");
  struct Case {
    const char* name;
    bool npx, browser, chrome, headless;
    const char* project_mcp;
    std::optional<std::string> expected_args;  // nullopt: no automatic server
  };
  const std::string pkg(PLAYWRIGHT_MCP_PACKAGE);
  const std::string browser_profile = (home() / ".kestrove" / "browser-profile").string();
  const std::string chrome_profile = (home() / ".kestrove" / "chrome-profile").string();
  const Case cases[] = {
      {"off", true, false, false, true, nullptr, std::nullopt},
      {"browser headless", true, true, false, true, nullptr,
       R"(["-y",")" + pkg + R"(","--user-data-dir",")" + browser_profile + R"(","--headless"])"},
      {"chrome headed", true, false, true, false, nullptr,
       R"(["-y",")" + pkg + R"(","--browser","chrome","--user-data-dir",")" + chrome_profile +
           R"("])"},
      {"no npx", false, true, false, true, nullptr, std::nullopt},
      {"project defines playwright", true, true, true, true,
       R"({"mcpServers": {"playwright": {"command": "mine"}}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNpx npx(c.npx);
    fs::remove_all(project / ".kestrove");
    if (c.project_mcp) write_text(project / ".kestrove" / "mcp.json", c.project_mcp);
    const Json servers = load_mcp_servers(project, c.browser, c.chrome, c.headless);
    if (!c.expected_args) {
      if (c.project_mcp) {
        EXPECT_EQ(servers.dump(), R"({"playwright":{"command":"mine"}})");
      } else {
        EXPECT_TRUE(servers.empty());
      }
      continue;
    }
    ASSERT_TRUE(servers.contains("playwright"));
    const Json& def = servers["playwright"];
    EXPECT_EQ(def["command"], "npx");
    EXPECT_EQ(def["args"].dump(), *c.expected_args);
    EXPECT_EQ(def["_auto"], true);
    EXPECT_EQ(def.begin().key(), "command");
    EXPECT_TRUE(fs::is_directory(c.chrome ? chrome_profile : browser_profile));
  }
  EXPECT_EQ(chrome_profile_dir(), home() / ".kestrove" / "chrome-profile");
  EXPECT_EQ(browser_profile_dir(), home() / ".kestrove" / "browser-profile");
}

}  // namespace
}  // namespace kestrove::engine
