// Stand-ins for the libplist functions the program calls (the terminal
// set-up reads and writes iTerm2's preferences); each opens libplist on
// first use and forwards to it.
#include <plist/plist.h>

#include "kestrove_cli/cli/lazy/lazy_load.hpp"

#define KS_REAL(name)     \
  static const auto real = \
      kestrove::cli::lazy_function<decltype(&name)>("libplist-2.0.so.3", #name)

extern "C" {

void plist_array_append_item(plist_t node, plist_t item) {
  KS_REAL(plist_array_append_item);
  real(node, item);
}
plist_t plist_array_get_item(plist_t node, uint32_t n) {
  KS_REAL(plist_array_get_item);
  return real(node, n);
}
uint32_t plist_array_get_size(plist_t node) {
  KS_REAL(plist_array_get_size);
  return real(node);
}
char plist_compare_node_value(plist_t node_l, plist_t node_r) {
  KS_REAL(plist_compare_node_value);
  return real(node_l, node_r);
}
plist_t plist_copy(plist_t node) {
  KS_REAL(plist_copy);
  return real(node);
}
plist_t plist_dict_get_item(plist_t node, const char* key) {
  KS_REAL(plist_dict_get_item);
  return real(node, key);
}
uint32_t plist_dict_get_size(plist_t node) {
  KS_REAL(plist_dict_get_size);
  return real(node);
}
void plist_dict_new_iter(plist_t node, plist_dict_iter* iter) {
  KS_REAL(plist_dict_new_iter);
  real(node, iter);
}
void plist_dict_next_item(plist_t node, plist_dict_iter iter, char** key, plist_t* val) {
  KS_REAL(plist_dict_next_item);
  real(node, iter, key, val);
}
void plist_dict_set_item(plist_t node, const char* key, plist_t item) {
  KS_REAL(plist_dict_set_item);
  real(node, key, item);
}
void plist_free(plist_t plist) {
  KS_REAL(plist_free);
  real(plist);
}
void plist_from_memory(const char* plist_data, uint32_t length, plist_t* plist) {
  KS_REAL(plist_from_memory);
  real(plist_data, length, plist);
}
plist_type plist_get_node_type(plist_t node) {
  KS_REAL(plist_get_node_type);
  return real(node);
}
void plist_get_uint_val(plist_t node, uint64_t* val) {
  KS_REAL(plist_get_uint_val);
  real(node, val);
}
plist_t plist_new_array(void) {
  KS_REAL(plist_new_array);
  return real();
}
plist_t plist_new_dict(void) {
  KS_REAL(plist_new_dict);
  return real();
}
plist_t plist_new_string(const char* val) {
  KS_REAL(plist_new_string);
  return real(val);
}
plist_t plist_new_uint(uint64_t val) {
  KS_REAL(plist_new_uint);
  return real(val);
}
void plist_to_xml(plist_t plist, char** plist_xml, uint32_t* length) {
  KS_REAL(plist_to_xml);
  real(plist, plist_xml, length);
}
void plist_to_xml_free(char* plist_xml) {
  KS_REAL(plist_to_xml_free);
  real(plist_xml);
}

}  // extern "C"
