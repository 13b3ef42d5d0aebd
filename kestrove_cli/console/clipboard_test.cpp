// ctest-label: console.helpers
#include "kestrove_cli/console/clipboard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::console {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// A folder of fake clipboard programs put first on PATH; each prints what a
// real one would for one situation.
class FakeTools {
 public:
  FakeTools() : dir_(testing::make_dir("bin")) {
    env_.set("PATH", (dir_.string() + ":/usr/bin:/bin").c_str());
    env_.set("WAYLAND_DISPLAY", nullptr);
  }
  void add(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    testing::write_text(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }
  ScopedEnv& env() { return env_; }

 private:
  fs::path dir_;
  ScopedEnv env_;
};

std::string fixture_png() {
  return (testing::source_dir() / "tests/fixtures/clipboard/pixel.png").string();
}

TEST(ClipboardRead, ImageFromXclipBecomesAPngFile) {
  FakeTools tools;
  // Only the image request is answered, as a real clipboard holding an image.
  tools.add("xclip", "case \"$*\" in *image/png*) cat '" + fixture_png() +
                         "';; *) exit 1;; esac");
  const fs::path dest = testing::home() / "clips" / "deeper";
  const auto path = read_clipboard_image(dest.string());
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(fs::path(*path).parent_path(), dest);
  const std::string name = fs::path(*path).filename().string();
  EXPECT_EQ(name.rfind("kestrove-clip-", 0), 0u) << name;
  EXPECT_EQ(fs::path(name).extension(), ".png");
  EXPECT_EQ(testing::read_text(*path), testing::read_text(fixture_png()));
}

TEST(ClipboardRead, PastedImagesArePrivateAndRemovedWhenDone) {
  FakeTools tools;
  tools.add("xclip", "case \"$*\" in *image/png*) cat '" + fixture_png() +
                         "';; *) exit 1;; esac");
  const fs::path tmp = testing::make_dir("tmp");
  tools.env().set("TMPDIR", tmp.c_str());
  const auto a = read_clipboard_image();
  const auto b = read_clipboard_image();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*a, *b);
  const fs::path dir = fs::path(*a).parent_path();
  EXPECT_EQ(dir.parent_path(), tmp);
  EXPECT_EQ(fs::path(*b).parent_path(), dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::read_text(*a), testing::read_text(fixture_png()));

  // A sent prompt lets its pasted images go; an image the user attached by
  // its path is the user's and stays.
  const fs::path own = testing::home() / "shot.png";
  testing::write_text(own, "png");
  release_pasted_images({*a, own.string()});
  EXPECT_FALSE(fs::exists(*a));
  EXPECT_TRUE(fs::exists(*b));
  EXPECT_TRUE(fs::exists(own));

  // At the end the folder goes with what is left; a later paste makes a new one.
  remove_pasted_images();
  EXPECT_FALSE(fs::exists(dir));
  const auto c = read_clipboard_image();
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(fs::exists(*c));
  remove_pasted_images();
  EXPECT_FALSE(fs::exists(*c));
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST(ClipboardRead, WaylandIsPreferredOnlyInAWaylandSession) {
  FakeTools tools;
  tools.add("wl-paste", "case \"$*\" in '--no-newline') printf 'from wayland';; *) exit 1;; esac");
  tools.add("xclip", "printf 'from x11'");
  EXPECT_EQ(read_clipboard_text().value_or("<none>"), "from x11");
  tools.env().set("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_EQ(read_clipboard_text().value_or("<none>"), "from wayland");
}

TEST(ClipboardRead, EveryFailureAnswersNone) {
  struct Case {
    const char* what;
    const char* body;
  };
  const Case cases[] = {
      {"exit status", "printf 'data'; exit 3"},
      {"empty output", "exit 0"},
  };
  for (const Case& c : cases) {
    FakeTools tools;
    tools.add("xclip", c.body);
    EXPECT_FALSE(read_clipboard_text().has_value()) << c.what;
    EXPECT_FALSE(read_clipboard_image((testing::home() / "c").string()).has_value()) << c.what;
  }
  {
    FakeTools tools;  // no program at all
    EXPECT_FALSE(read_clipboard_text().has_value());
    EXPECT_FALSE(read_clipboard_image().has_value());
  }
}

TEST(ClipboardRead, AHangingProgramIsGivenTenSeconds) {
  FakeTools tools;
  tools.add("xclip", "exec sleep 60");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(read_clipboard_text().has_value());
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(ClipboardRead, InvalidBytesOfTextBecomeReplacementCharacters) {
  FakeTools tools;
  tools.add("xclip", "printf 'a\\377b'");
  EXPECT_EQ(read_clipboard_text().value_or(""), "a\xEF\xBF\xBD" "b");
}

TEST(ImagePath, NamesOfExistingImagesAreRecognised) {
  const fs::path dir = testing::make_dir("shots");
  testing::write_text(dir / "shot 1.png", "x");
  testing::write_text(dir / "shot.PNG", "x");
  testing::write_text(dir / "notes.txt", "x");
  fs::create_directories(dir / "folder.png");
  const std::string d = dir.string();
  struct Case {
    std::string text;
    std::string want;  // "" for none
  };
  const Case cases[] = {
      {"'" + d + "/shot 1.png'", d + "/shot 1.png"},
      {"  \"" + d + "/shot 1.png\"\n", d + "/shot 1.png"},
      {"file://" + d + "/shot.PNG", d + "/shot.PNG"},
      {d + "/shot\\ 1.png", d + "/shot 1.png"},
      {"~/shots/shot.PNG", d + "/shot.PNG"},
      {d + "/missing.png", ""},
      {d + "/notes.txt", ""},
      {d + "/folder.png", ""},
      {"", ""},
      {"''", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_image_path(c.text).value_or(""), c.want) << c.text;
}

}  // namespace
}  // namespace kestrove::console
