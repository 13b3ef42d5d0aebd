// The CommonMark module: cmark-gfm's tree copied into the plain nodes of
// markdown_module.hpp. Written without the C++ runtime library (no
// containers, no exceptions, no type information; built with -fno-rtti and
// -fno-exceptions), so opening the module loads cmark-gfm and nothing more:
// the shared C++ runtime alone has thousands of symbols to bind.
#include <cstdlib>
#include <cstring>
#include <new>

#include <pthread.h>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include "kestrove_cli/termkit/markdown_module.hpp"

namespace {

namespace mm = kestrove::termkit::markdown_module;

class CmarkDocument final : public mm::Document {
 public:
  // Takes the parsed tree; its strings stay where cmark keeps them.
  explicit CmarkDocument(cmark_node* root) : root_(root) {}

  bool build() {
    std::size_t count = 0;
    cmark_iter* it = cmark_iter_new(root_);
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;)
      if (ev == CMARK_EVENT_ENTER) ++count;
    cmark_iter_free(it);
    nodes_ = static_cast<mm::Node*>(std::calloc(count, sizeof(mm::Node)));
    if (nodes_ == nullptr) return false;
    std::size_t used = 0;
    fill(root_, used);
    return true;
  }

  const mm::Node* root() const noexcept override { return nodes_; }

  void release() noexcept override {
    std::free(nodes_);
    cmark_node_free(root_);
    this->~CmarkDocument();
    std::free(this);
  }

 private:
  // Depth first, each node before its children: the root is nodes_[0].
  mm::Node* fill(cmark_node* n, std::size_t& used) {
    mm::Node* out = &nodes_[used++];
    const char* type = cmark_node_get_type_string(n);
    out->type = type != nullptr ? type : "";
    out->literal = cmark_node_get_literal(n);
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_HEADING:
        out->heading_level = cmark_node_get_heading_level(n);
        break;
      case CMARK_NODE_CODE_BLOCK:
        out->fence_info = cmark_node_get_fence_info(n);
        break;
      case CMARK_NODE_LIST:
        out->list_ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
        out->list_tight = cmark_node_get_list_tight(n) != 0;
        out->list_start = cmark_node_get_list_start(n);
        break;
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE:
        out->url = cmark_node_get_url(n);
        break;
      default:
        break;
    }
    if (std::strcmp(out->type, "tasklist") == 0) out->task_checked = cmark_gfm_extensions_get_tasklist_item_checked(n);
    if (std::strcmp(out->type, "table") == 0) {
      out->table_columns = static_cast<int>(cmark_gfm_extensions_get_table_columns(n));
      out->table_alignments = cmark_gfm_extensions_get_table_alignments(n);
    }
    mm::Node* last = nullptr;
    for (cmark_node* c = cmark_node_first_child(n); c != nullptr; c = cmark_node_next(c)) {
      mm::Node* child = fill(c, used);
      if (last == nullptr)
        out->first_child = child;
      else
        last->next = child;
      last = child;
    }
    return out;
  }

  cmark_node* root_;
  mm::Node* nodes_ = nullptr;
};

class CmarkLibrary final : public mm::Library {
 public:
  mm::Document* parse(const char* text, std::size_t size) noexcept override {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { cmark_gfm_core_extensions_ensure_registered(); });
    cmark_parser* p = cmark_parser_new(CMARK_OPT_DEFAULT);
    if (p == nullptr) return nullptr;
    static const char* const kExtensions[] = {"table", "strikethrough", "autolink", "tasklist"};
    for (const char* name : kExtensions)
      if (cmark_syntax_extension* e = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(p, e);
    cmark_parser_feed(p, text, size);
    cmark_node* root = cmark_parser_finish(p);
    cmark_parser_free(p);
    if (root == nullptr) return nullptr;
    void* place = std::malloc(sizeof(CmarkDocument));
    if (place == nullptr) {
      cmark_node_free(root);
      return nullptr;
    }
    auto* doc = new (place) CmarkDocument(root);
    if (!doc->build()) {
      doc->release();
      return nullptr;
    }
    return doc;
  }
};

constinit CmarkLibrary library;

}  // namespace

extern "C" __attribute__((visibility("default"))) mm::Library* kestrove_markdown_library(int version) {
  return version == mm::VERSION ? &library : nullptr;
}
