#pragma once
// The boundary between the Markdown widgets and their CommonMark module,
// which holds every cmark-gfm call: the program would otherwise load the
// parser's two libraries and bind their symbols at every start, `--version`
// and headless runs included, though only the widgets parse Markdown. The
// module hands back the parsed document as a tree of plain nodes; no library
// type and no exception crosses it.
#include <cstddef>
#include <cstdint>

namespace kestrove::termkit::markdown_module {

/// Bumped whenever anything below changes.
constexpr int VERSION = 1;
/// The module's entry function: `Library* ENTRY(int version)`, null when it
/// was built for another version.
inline constexpr const char* ENTRY = "kestrove_markdown_library";

/// One node of the parsed document. Strings are NUL-terminated and live as
/// long as their document; a field that does not apply to the node's type is
/// null or 0.
struct Node {
  const char* type;        // "document", "paragraph", "heading", "text", "tasklist", "table", …
  const char* literal;     // text, code, HTML, code blocks
  const char* url;         // links and images
  const char* fence_info;  // code blocks
  int heading_level;
  bool list_ordered;
  bool list_tight;
  int list_start;
  bool task_checked;  // task-list items
  int table_columns;
  const std::uint8_t* table_alignments;  // table_columns entries: 0, 'l', 'c', 'r'
  const Node* first_child;
  const Node* next;
};

class Document {
 public:
  virtual const Node* root() const noexcept = 0;
  /// Frees the document and every node and string of it.
  virtual void release() noexcept = 0;

 protected:
  ~Document() = default;
};

class Library {
 public:
  /// Parses CommonMark with the GitHub table, strike-through, autolink and
  /// task-list extensions; null only when memory runs out. Thread-safe.
  virtual Document* parse(const char* text, std::size_t size) noexcept = 0;

 protected:
  ~Library() = default;
};

using EntryFn = Library* (*)(int version);

}  // namespace kestrove::termkit::markdown_module

/// Defined by the module; linked in directly by the programs that do not
/// load it (tests, benchmarks, the toolkit's demos).
extern "C" kestrove::termkit::markdown_module::Library* kestrove_markdown_library(int version)
    __attribute__((weak));
