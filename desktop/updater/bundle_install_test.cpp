// Installing a package: the swap of the install folder, and packages whose
// members would write outside it, which are refused whole.
#include "desktop/updater/bundle_install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/updater/test_support.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::desktop::updater {
namespace {

namespace fs = std::filesystem;
using testing::make_package;
using testing::Member;
using K = Member::Kind;
using kestrove::testing::read_text;
using kestrove::testing::write_text;

fs::path write_package(const std::vector<Member>& members) {
  const auto path = kestrove::testing::home() / "update.tar.gz";
  write_text(path, make_package(members));
  return path;
}

// Names in a folder, sorted, with a "/" after folders.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string name = e.path().lexically_relative(dir).string();
    if (e.is_directory() && !e.is_symlink()) name += "/";
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

fs::path old_install() {
  const auto app = kestrove::testing::make_dir("apps/Kestrove");
  write_text(app / "kestrove-desktop", "old program");
  write_text(app / "VERSION", "0.3.53");
  return app;
}

TEST(InstallPackage, TheNewFolderTakesThePlaceOfTheOldOne) {
  const auto app = old_install();
  // A package holding one top-level folder; links inside it are kept.
  const auto pkg = write_package({{"Kestrove/", "", 0755, K::dir},
                                  {"Kestrove/kestrove-desktop", "new program", 04755},
                                  {"Kestrove/VERSION", "0.3.54"},
                                  {"Kestrove/lib/", "", 0755, K::dir},
                                  {"Kestrove/lib/core", "core"},
                                  {"Kestrove/lib/current", "", 0777, K::symlink, "core"},
                                  {"Kestrove/lib/same", "", 0644, K::hardlink, "Kestrove/lib/core"},
                                  {"Kestrove/bin-link", "", 0777, K::symlink, "lib/../kestrove-desktop"}});
  ASSERT_EQ(install_package(pkg, app), std::nullopt);
  EXPECT_EQ(read_text(app / "VERSION"), "0.3.54");
  EXPECT_EQ(read_text(app / "kestrove-desktop"), "new program");
  EXPECT_EQ(read_text(app / "lib/current"), "core");
  EXPECT_EQ(read_text(app / "lib/same"), "core");
  EXPECT_EQ(fs::read_symlink(app / "bin-link"), "lib/../kestrove-desktop");
  struct stat st {};
  ASSERT_EQ(::stat((app / "kestrove-desktop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "executable, without the set-user bit";
  // Nothing is left beside it: the old folder and the staging are gone.
  EXPECT_EQ(listing(app.parent_path()),
            (std::vector<std::string>{"Kestrove/", "Kestrove/VERSION", "Kestrove/bin-link", "Kestrove/kestrove-desktop",
                                      "Kestrove/lib/", "Kestrove/lib/core", "Kestrove/lib/current",
                                      "Kestrove/lib/same"}));

  // A flat package is the folder's contents; a missing install folder is
  // simply created.
  const auto flat = write_package({{"./", "", 0755, K::dir}, {"./VERSION", "0.3.55"}, {"kestrove-desktop", "newer", 0755}});
  ASSERT_EQ(install_package(flat, app), std::nullopt);
  EXPECT_EQ(listing(app), (std::vector<std::string>{"VERSION", "kestrove-desktop"}));
  EXPECT_EQ(read_text(app / "VERSION"), "0.3.55");
  fs::remove_all(app);
  ASSERT_EQ(install_package(flat, app), std::nullopt);
  EXPECT_EQ(read_text(app / "VERSION"), "0.3.55");
}

TEST(InstallPackage, PackagesThatReachOutsideAreRefusedWhole) {
  struct Case {
    const char* name;
    std::vector<Member> members;
    std::string error;
  } cases[] = {
      {"absolute path", {{"Kestrove/VERSION", "x"}, {"/tmp/kestrove-escape", "x"}},
       "the update package holds an unsafe path: /tmp/kestrove-escape"},
      {"dot-dot", {{"Kestrove/VERSION", "x"}, {"Kestrove/../../outside", "x"}},
       "the update package holds an unsafe path: Kestrove/../../outside"},
      {"symlink climbing out", {{"Kestrove/up", "", 0777, K::symlink, "../../outside"}},
       "the update package holds a link that leaves it: Kestrove/up"},
      {"symlink to an absolute path", {{"Kestrove/etc", "", 0777, K::symlink, "/etc"}},
       "the update package holds a link that leaves it: Kestrove/etc"},
      {"write through a link", {{"Kestrove/d", "", 0777, K::symlink, "."}, {"Kestrove/d/x", "x"}},
       ""},  // libarchive's own refusal; the text is its own
      {"hard link to an absolute path", {{"Kestrove/passwd", "", 0644, K::hardlink, "/etc/passwd"}},
       "the update package holds a link that leaves it: Kestrove/passwd"},
      {"hard link climbing out", {{"Kestrove/o", "", 0644, K::hardlink, "../outside/secret"}},
       "the update package holds a link that leaves it: Kestrove/o"},
      {"device", {{"Kestrove/null", "", 0666, K::char_device}}, "the update package holds a device or pipe: Kestrove/null"},
      {"pipe", {{"Kestrove/fifo", "", 0666, K::fifo}}, "the update package holds a device or pipe: Kestrove/fifo"},
      {"empty", {}, "the update package is empty"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    kestrove::testing::reset_home();
    const auto app = old_install();
    write_text(kestrove::testing::home() / "outside/secret", "keep");
    const auto pkg = write_package(c.members);
    const auto before = listing(kestrove::testing::home());
    const auto error = install_package(pkg, app);
    ASSERT_TRUE(error);
    if (!c.error.empty()) {
      EXPECT_EQ(*error, c.error);
    }
    // Nothing changed anywhere but the package file itself.
    EXPECT_EQ(listing(kestrove::testing::home()), before);
    EXPECT_EQ(read_text(app / "VERSION"), "0.3.53");
    EXPECT_FALSE(fs::exists("/tmp/kestrove-escape"));
  }
}

TEST(InstallPackage, LimitsAndDamagedPackages) {
  const auto app = old_install();
  UnpackLimits tight;
  tight.max_total_bytes = 10;
  EXPECT_EQ(install_package(write_package({{"Kestrove/big", std::string(11, 'x')}}), app, tight),
            "the update package unpacks to more than allowed");
  tight = {};
  tight.max_entries = 2;
  EXPECT_EQ(install_package(write_package({{"a", "1"}, {"b", "2"}, {"c", "3"}}), app, tight),
            "the update package holds too many files");
  const auto junk = kestrove::testing::home() / "junk.tar.gz";
  write_text(junk, "not an archive at all");
  const auto e = install_package(junk, app);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->starts_with("the update package ")) << *e;
  EXPECT_EQ(read_text(app / "VERSION"), "0.3.53");
  EXPECT_EQ(listing(app.parent_path()), (std::vector<std::string>{"Kestrove/", "Kestrove/VERSION", "Kestrove/kestrove-desktop"}));
}

// Without write access to the folder that holds the install folder the
// install fails with the system's reason: it never asks for more rights.
TEST(InstallPackage, AnUnwritableFolderIsAnError) {
  const auto app = old_install();
  const auto pkg = write_package({{"Kestrove/VERSION", "0.3.54"}});
  fs::permissions(kestrove::testing::home(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(app.parent_path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(pkg, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // As an ordinary user (the tests may run as root, who may write anywhere).
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const auto e = install_package(pkg, app);
    const std::string text = e ? *e : "installed";
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, "cannot prepare the update beside " + app.string() + ": Permission denied (os error 13)");
  EXPECT_EQ(read_text(app / "VERSION"), "0.3.53");
}

}  // namespace
}  // namespace kestrove::desktop::updater
