// ctest-label: cli.install
// The install step, end to end: `cmake --install` of this build into a
// fresh prefix, then the installed programs find what was installed with
// them, and nothing they say points into the build or source tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/module.hpp"
#include "common/process.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::cli {
namespace {

namespace fs = std::filesystem;
using kestrove::testing::binary_dir;
using kestrove::testing::home;
using kestrove::testing::read_text;
using kestrove::testing::source_dir;

common::ProcessResult run(const std::vector<std::string>& argv) {
  common::ProcessOptions o;
  o.argv = argv;
  o.timeout = std::chrono::seconds(120);
  return common::run_process(o);
}

TEST(Install, TheInstalledProgramsFindTheirFilesBesideThem) {
  const fs::path prefix = home() / "prefix";
  const common::ProcessResult install = run({CMAKE_COMMAND_PATH, "--install", binary_dir().string(), "--prefix",
                                             prefix.string()});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;

  const fs::path extension = prefix / "share/kestrove/chrome-extension";
  EXPECT_TRUE(fs::is_regular_file(extension / "manifest.json"));
  EXPECT_TRUE(fs::is_regular_file(extension / "background.js"));
  // The program in bin/ and the desktop program's own copy both find it.
  std::vector<fs::path> programs = {prefix / "bin/kestrove"};
  if (fs::exists(binary_dir() / "desktop/kestrove-desktop")) {
    EXPECT_TRUE(fs::is_regular_file(prefix / "bin/kestrove-desktop"));
    programs.push_back(prefix / "lib/kestrove-desktop/kestrove");
    const std::string entry = read_text(prefix / "share/applications/com.kestrove.desktop.desktop");
    EXPECT_NE(entry.find("\nExec=" + (prefix / "bin/kestrove-desktop").string() + " %U\n"), std::string::npos)
        << entry;
    EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor/32x32/apps/com.kestrove.desktop.png"));
  }
  for (const fs::path& program : programs) {
    const common::ProcessResult path = run({program.string(), "chrome", "path"});
    EXPECT_EQ(path.exit_code, 0) << program;
    EXPECT_EQ(path.out, extension.string() + "\n") << program;
  }

  // Each installed kestrove carries the marker of an install from a build,
  // listed with the installed files: `kestrove update` then replaces
  // nothing, asks no feed, and says how to update instead.
  const std::string manifest = read_text(binary_dir() / "install_manifest.txt") + "\n";
  for (const fs::path& program : programs) {
    const fs::path marker = program.string() + ".installed-from-build";
    const std::string text = read_text(marker);
    EXPECT_NE(text.find("\nprefix=" + prefix.string() + "\n"), std::string::npos) << marker << text;
    EXPECT_NE(text.find("\nbuild="), std::string::npos) << text;
    EXPECT_NE(manifest.find(marker.string() + "\n"), std::string::npos) << manifest;
    const auto before = fs::last_write_time(program);
    common::ProcessOptions o;
    o.argv = {program.string(), "update"};
    o.env_add = {{"KESTROVE_UPDATE_URL", "http://127.0.0.1:1/latest"}};
    o.timeout = std::chrono::seconds(60);
    const common::ProcessResult update = common::run_process(o);
    EXPECT_EQ(update.exit_code, 0) << update.err;
    EXPECT_NE(update.err.find("installed from a build with `cmake --install`, so nothing was replaced"),
              std::string::npos)
        << update.err;
    EXPECT_NE(update.err.find("--prefix " + prefix.string()), std::string::npos) << update.err;
    EXPECT_EQ(fs::last_write_time(program), before);
    EXPECT_FALSE(fs::exists(program.string() + "-old"));
  }

  // Every module the build made is installed, and each installed program's
  // lookup reaches it (the desktop program's copy lives in another folder of
  // lib/ and must not lose TLS or audio).
  std::vector<std::string> modules;
  for (const fs::directory_entry& e : fs::directory_iterator(binary_dir() / "kestrove_cli/cli"))
    if (e.path().extension() == ".so") modules.push_back(e.path().stem().string());
  ASSERT_FALSE(modules.empty());
  for (const std::string& name : modules) {
    EXPECT_TRUE(fs::is_regular_file(prefix / "lib/kestrove" / (name + ".so"))) << name;
    for (const fs::path& program : programs) {
      const auto candidates = common::module_candidates_for(program, name);
      const auto found = std::find_if(candidates.begin(), candidates.end(),
                                      [](const fs::path& p) { return fs::is_regular_file(p); });
      ASSERT_NE(found, candidates.end()) << program << " finds no " << name << ".so";
      EXPECT_EQ(found->lexically_normal(), (prefix / "lib/kestrove" / (name + ".so")).lexically_normal()) << program;
    }
  }

  // What is installed carries no debug information; the build's programs do.
  auto has_debug_info = [](const fs::path& file) {
    const common::ProcessResult sections = run({"readelf", "-S", "--wide", file.string()});
    EXPECT_EQ(sections.exit_code, 0) << file << sections.err;
    return sections.out.find(".debug_") != std::string::npos;
  };
  EXPECT_TRUE(has_debug_info(binary_dir() / "kestrove_cli/cli/kestrove"));
  for (const fs::path& program : programs) EXPECT_FALSE(has_debug_info(program)) << program;
  if (fs::exists(prefix / "bin/kestrove-desktop")) {
    EXPECT_FALSE(has_debug_info(prefix / "bin/kestrove-desktop"));
  }
  for (const std::string& name : modules)
    EXPECT_FALSE(has_debug_info(prefix / "lib/kestrove" / (name + ".so"))) << name;

  // A copy of the program outside any install finds no extension and says
  // so; it never falls back to the tree it was built from.
  const fs::path loose = home() / "loose/kestrove";
  fs::create_directories(loose.parent_path());
  fs::copy_file(prefix / "bin/kestrove", loose);
  fs::permissions(loose, fs::perms::owner_all);
  const common::ProcessResult lost = run({loose.string(), "chrome", "path"});
  EXPECT_EQ(lost.exit_code, 0);
  EXPECT_EQ(lost.out.find(source_dir().string()), std::string::npos) << lost.out;
  EXPECT_EQ(lost.out.find(binary_dir().string()), std::string::npos) << lost.out;
  EXPECT_NE(lost.out.find("extension folder not found"), std::string::npos) << lost.out;
}

}  // namespace
}  // namespace kestrove::cli
