// ctest-label: tools.files
#include "kestrove_cli/tools/notebook.hpp"
#include "kestrove_cli/tools/files.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_env.hpp"

namespace kestrove::tools {
namespace {

namespace fs = std::filesystem;
using common::Json;
using kestrove::testing::make_dir;
using kestrove::testing::read_text;
using kestrove::testing::write_text;

class NotebookEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_dir("nb").string();
    nb_ = dir_ + "/n.ipynb";
  }
  std::string edit(Json args) {
    args["path"] = "n.ipynb";
    return notebook_edit(dir_, args);
  }
  Json stored() const { return Json::parse(read_text(nb_)); }
  // Two cells: code "a" and markdown "b".
  void seed() {
    write_text(nb_, R"({
 "cells": [
  {"cell_type": "code", "metadata": {"keep": 1}, "source": ["a"], "outputs": [1], "execution_count": 3},
  {"cell_type": "markdown", "metadata": {}, "source": ["b"]}
 ],
 "metadata": {"kernelspec": {"name": "python3", "display_name": "Pythön"}},
 "nbformat": 4,
 "nbformat_minor": 2,
 "extra": true
})");
  }
  std::string dir_, nb_;
};

TEST_F(NotebookEdit, MissingFileBecomesANewNotebook) {
  EXPECT_EQ(notebook_edit(dir_, Json{{"path", "sub/new.ipynb"}, {"cell_index", 5}, {"mode", "insert"},
                                     {"source", "x = 1\ny"}}),
            "Inserted code cell at 5 in " + dir_ + "/sub/new.ipynb (1 cells total)");
  // Indent 1, members in order, no final line end.
  EXPECT_EQ(read_text(dir_ + "/sub/new.ipynb"),
            "{\n \"cells\": [\n  {\n   \"cell_type\": \"code\",\n   \"metadata\": {},\n   \"source\": [\n"
            "    \"x = 1\\n\",\n    \"y\"\n   ],\n   \"outputs\": [],\n   \"execution_count\": null\n  }\n ],\n"
            " \"metadata\": {},\n \"nbformat\": 4,\n \"nbformat_minor\": 5\n}");
}

TEST_F(NotebookEdit, ModesAndIndices) {
  struct Case {
    const char* name;
    Json args;
    std::string answer;                  // without " in <p> (...)" for successes
    std::vector<std::string> sources;    // first source line of each cell afterwards
  };
  const std::string in = " in ";
  const std::vector<Case> cases = {
      {"replace keeps nothing of the old cell", {{"cell_index", 0}, {"source", "z"}}, "Replaced cell 0", {"z", "b"}},
      {"replace past the end", {{"cell_index", 2}, {"source", "z"}}, "ERROR: cell_index 2 out of range (0..1)", {"a", "b"}},
      {"negative replace", {{"cell_index", -1}, {"source", "z"}}, "ERROR: cell_index -1 out of range (0..1)", {"a", "b"}},
      {"insert in the middle", {{"cell_index", 1}, {"mode", "insert"}, {"source", "m"}, {"cell_type", "markdown"}},
       "Inserted markdown cell at 1", {"a", "m", "b"}},
      {"insert far past the end appends", {{"cell_index", 99}, {"mode", "insert"}, {"source", "e"}},
       "Inserted code cell at 99", {"a", "b", "e"}},
      {"negative insert goes first", {{"cell_index", -3}, {"mode", "insert"}, {"source", "f"}},
       "Inserted code cell at -3", {"f", "a", "b"}},
      {"delete", {{"cell_index", 1}, {"mode", "delete"}}, "Deleted cell 1", {"a"}},
      {"delete past the end", {{"cell_index", 2}, {"mode", "delete"}}, "ERROR: cell_index 2 out of range (0..1)", {"a", "b"}},
      {"index as a numeric string", {{"cell_index", " 1 "}, {"source", "s"}}, "Replaced cell 1", {"a", "s"}},
      {"fractional index truncated", {{"cell_index", 1.9}, {"source", "t"}}, "Replaced cell 1", {"a", "t"}},
      {"unreadable index is 0", {{"cell_index", "one"}, {"source", "u"}}, "Replaced cell 0", {"u", "b"}},
      {"defaults: index 0, replace", {{"source", "v"}}, "Replaced cell 0", {"v", "b"}},
      {"unknown mode replaces", {{"cell_index", 1}, {"mode", "swap"}, {"source", "w"}}, "Replaced cell 1", {"a", "w"}},
  };
  for (const auto& c : cases) {
    seed();
    const std::string out = edit(c.args);
    if (c.answer.rfind("ERROR", 0) == 0) {
      EXPECT_EQ(out, c.answer) << c.name;
    } else {
      EXPECT_EQ(out, c.answer + in + nb_ + " (" + std::to_string(c.sources.size()) + " cells total)") << c.name;
    }
    std::vector<std::string> got;
    const Json after = stored();
    for (const auto& cell : after["cells"]) got.push_back(cell["source"].empty() ? "" : cell["source"][0].get<std::string>());
    EXPECT_EQ(got, c.sources) << c.name;
  }
}

TEST_F(NotebookEdit, WrittenCellsAndTheRestOfTheFile) {
  seed();
  ASSERT_EQ(edit({{"cell_index", 0}, {"source", "l1\r\nl2\u2028l3"}, {"cell_type", "markdown"}}).rfind("Replaced", 0), 0u);
  const std::string text = read_text(nb_);
  const Json nb = stored();
  // The new cell: type, metadata, source lines with their ends; a markdown
  // cell has no outputs.
  EXPECT_EQ(nb["cells"][0],
            Json::parse(R"({"cell_type":"markdown","metadata":{},"source":["l1\r\n","l2\u2028","l3"]})"));
  // Other members stay, in their order, non-ASCII unescaped.
  std::vector<std::string> keys;
  for (auto it = nb.begin(); it != nb.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cells", "metadata", "nbformat", "nbformat_minor", "extra"}));
  EXPECT_NE(text.find("\"Pyth\xC3\xB6n\""), std::string::npos);
  EXPECT_EQ(nb["cells"][1].dump(), R"({"cell_type":"markdown","metadata":{},"source":["b"]})");
  EXPECT_NE(text.back(), '\n');
}

TEST_F(NotebookEdit, EmptyNotebooksAndBrokenFiles) {
  write_text(nb_, R"({"metadata": {}})");
  EXPECT_EQ(edit({{"mode", "delete"}}), "ERROR: cell_index 0 out of range (0..-1)");
  EXPECT_EQ(edit({{"cell_index", 1}}), "ERROR: cell_index 1 out of range (0..-1)");
  EXPECT_EQ(edit({{"source", ""}}), "Added first cell in " + nb_ + " (1 cells total)");
  const Json nb = stored();
  EXPECT_EQ(nb.begin().key(), "metadata");  // cells added after what was there
  EXPECT_EQ(nb["cells"][0]["source"], Json::array());

  struct Case {
    const char* name;
    std::string content;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{oops", "ERROR: not a readable .ipynb: parse error"},
      {"not an object", "[]", "ERROR: not a readable .ipynb: "},
      {"cells not a list", R"({"cells": 3})", "ERROR: not a readable .ipynb: "},
  };
  for (const auto& c : cases) {
    write_text(nb_, c.content);
    EXPECT_EQ(edit({{"source", "x"}}).rfind(c.prefix, 0), 0u) << c.name;
    EXPECT_EQ(read_text(nb_), c.content) << c.name << ": a broken file is left alone";
  }
  fs::create_directories(dir_ + "/d.ipynb");
  EXPECT_EQ(notebook_edit(dir_, Json{{"path", "d.ipynb"}}).rfind("ERROR: not a readable .ipynb: ", 0), 0u);
  EXPECT_EQ(notebook_edit(dir_, Json{{"path", "n.ipynb"}, {"mode", 3}}),
            "ERROR: bad arguments for notebook_edit: 'mode' must be a string");
}

TEST_F(NotebookEdit, DeeplyNestedFilesAreRefusedNotFollowed) {
  // About 300 KB: a cell whose metadata nests 150,000 levels deep.
  const std::string deep = std::string(150000, '[') + std::string(150000, ']');
  const std::string crafted = R"({"cells": [{"cell_type": "code", "source": "x", "metadata": )" + deep + "}]}";
  write_text(nb_, crafted);
  EXPECT_EQ(edit({{"source", "y"}}), "ERROR: not a readable .ipynb: JSON nested deeper than 512 levels");
  EXPECT_EQ(read_text(nb_), crafted);
  // Reading it needs no approval in any mode: it is shown as plain text.
  EXPECT_FALSE(render_notebook(nb_, crafted));
  const std::string shown = read_file(dir_, Json{{"path", "n.ipynb"}});
  EXPECT_EQ(shown.rfind(nb_ + " (1 lines shown):", 0), 0u) << shown.substr(0, 200);
}

TEST(RenderNotebook, SourcesAndTypes) {
  EXPECT_EQ(render_notebook("p", R"({"cells": []})").value_or("text"), "p (0 cells):\n\n");
  EXPECT_EQ(render_notebook("p", R"({"nbformat": 4})").value_or("text"), "p (0 cells):\n\n");
  EXPECT_EQ(render_notebook("p", R"({"cells": [{"cell_type": "raw", "source": "s"}]})").value_or("text"),
            "p (1 cells):\n\n[cell 0 \xC2\xB7 raw]\ns");
  EXPECT_FALSE(render_notebook("p", R"({"cells": [{"source": 5}]})"));
  EXPECT_FALSE(render_notebook("p", R"({"cells": [{"source": ["a", 1]}]})"));
  EXPECT_FALSE(render_notebook("p", R"({"cells": {}})"));
}

}  // namespace
}  // namespace kestrove::tools
