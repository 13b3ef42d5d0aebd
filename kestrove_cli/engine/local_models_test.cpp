// ctest-label: engine.config
#include "kestrove_cli/engine/local_models.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/test_env.hpp"

namespace kestrove::engine {
namespace {
namespace fs = std::filesystem;
using kestrove::testing::make_dir;
using kestrove::testing::write_text;

TEST(LocalModels, TableLookups) {
  struct Case {
    const char* id;
    bool local;
    bool vision;
    const char* model_id;  // nullptr: not in the table
  };
  const Case cases[] = {
      {"local", true, false, "qwen2.5-7b"},
      {"qwen2.5-7b", true, false, "qwen2.5-7b"},
      {"qwen2.5-3b", true, false, "qwen2.5-3b"},
      {"qwen2.5-vl-3b", true, true, "qwen2.5-vl-3b"},
      {"Qwen2.5-7B", false, false, nullptr},  // letter case counts here
      {"LOCAL", false, false, nullptr},
      {"kimi-k3", false, false, nullptr},
      {"", false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_local_model(c.id), c.local);
    EXPECT_EQ(is_vision(c.id), c.vision);
    if (c.model_id) {
      EXPECT_EQ(model_for(c.id).id, c.model_id);
      EXPECT_EQ(model_for(c.id).ctx, 32768);
    } else {
      try {
        model_for(c.id);
        ADD_FAILURE() << "no lookup error";
      } catch (const UnknownLocalModel& e) {
        EXPECT_EQ(std::string(e.what()), std::string("Unknown local model: ") + c.id);
      }
    }
  }
  EXPECT_EQ(resolve_alias("local"), "qwen2.5-7b");
  EXPECT_EQ(resolve_alias("Local"), "Local");
  ASSERT_EQ(LOCAL_MODELS.size(), 3u);
  EXPECT_EQ(LOCAL_MODELS[0].id, DEFAULT_LOCAL_MODEL);
  EXPECT_EQ(LOCAL_MODELS[1].id, "qwen2.5-3b");
  EXPECT_EQ(LOCAL_MODELS[2].id, "qwen2.5-vl-3b");
}

TEST(LocalModels, FindServerBinaryOrder) {
  const fs::path path_bin = make_dir("on-path");
  const fs::path named = make_dir("named") / "my-llama";
  write_text(path_bin / "llama-server", "#!/bin/sh\n");
  fs::permissions(path_bin / "llama-server", fs::perms::owner_all);
  write_text(named, "#!/bin/sh\n");

  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", path_bin.c_str(), 1);
  ::setenv("KESTROVE_LLAMA_SERVER", named.c_str(), 1);
  EXPECT_EQ(find_server_binary(), named);
  // A named file that does not exist falls through to the search path.
  ::setenv("KESTROVE_LLAMA_SERVER", (named.string() + "-missing").c_str(), 1);
  EXPECT_EQ(find_server_binary(), path_bin / "llama-server");
  ::unsetenv("KESTROVE_LLAMA_SERVER");
  ::setenv("PATH", make_dir("empty").c_str(), 1);
  if (!fs::exists(bin_dir() / "llama-server")) {
    EXPECT_EQ(find_server_binary(), std::nullopt);
  }
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace kestrove::engine
