// Stand-ins for the libarchive functions the program calls (unpacking the
// server program's release archive, reading a chat export's zip, writing the
// browser extension's store zip); each opens
// libarchive on first use and forwards to it.
#include <archive.h>
#include <archive_entry.h>

#include "kestrove_cli/cli/lazy/lazy_load.hpp"

#define KS_REAL(name)     \
  static const auto real = \
      kestrove::cli::lazy_function<decltype(&name)>("libarchive.so.13", #name)

extern "C" {

struct archive* archive_read_new(void) {
  KS_REAL(archive_read_new);
  return real();
}
int archive_read_free(struct archive* a) {
  KS_REAL(archive_read_free);
  return real(a);
}
int archive_read_support_format_zip(struct archive* a) {
  KS_REAL(archive_read_support_format_zip);
  return real(a);
}
int archive_read_support_format_tar(struct archive* a) {
  KS_REAL(archive_read_support_format_tar);
  return real(a);
}
int archive_read_support_filter_gzip(struct archive* a) {
  KS_REAL(archive_read_support_filter_gzip);
  return real(a);
}
int archive_read_open_filename(struct archive* a, const char* filename, size_t block_size) {
  KS_REAL(archive_read_open_filename);
  return real(a, filename, block_size);
}
const char* archive_error_string(struct archive* a) {
  KS_REAL(archive_error_string);
  return real(a);
}
int archive_read_next_header(struct archive* a, struct archive_entry** entry) {
  KS_REAL(archive_read_next_header);
  return real(a, entry);
}
int archive_read_data_block(struct archive* a, const void** buff, size_t* size, la_int64_t* offset) {
  KS_REAL(archive_read_data_block);
  return real(a, buff, size, offset);
}
const char* archive_entry_pathname(struct archive_entry* entry) {
  KS_REAL(archive_entry_pathname);
  return real(entry);
}
__LA_MODE_T archive_entry_mode(struct archive_entry* entry) {
  KS_REAL(archive_entry_mode);
  return real(entry);
}
__LA_MODE_T archive_entry_filetype(struct archive_entry* entry) {
  KS_REAL(archive_entry_filetype);
  return real(entry);
}
const char* archive_entry_hardlink(struct archive_entry* entry) {
  KS_REAL(archive_entry_hardlink);
  return real(entry);
}
const char* archive_entry_symlink(struct archive_entry* entry) {
  KS_REAL(archive_entry_symlink);
  return real(entry);
}

int archive_entry_size_is_set(struct archive_entry* entry) {
  KS_REAL(archive_entry_size_is_set);
  return real(entry);
}

la_int64_t archive_entry_size(struct archive_entry* entry) {
  KS_REAL(archive_entry_size);
  return real(entry);
}

// Writing the browser extension's store zip.
struct archive* archive_write_new(void) {
  KS_REAL(archive_write_new);
  return real();
}
int archive_write_free(struct archive* a) {
  KS_REAL(archive_write_free);
  return real(a);
}
int archive_write_set_format_zip(struct archive* a) {
  KS_REAL(archive_write_set_format_zip);
  return real(a);
}
int archive_write_zip_set_compression_deflate(struct archive* a) {
  KS_REAL(archive_write_zip_set_compression_deflate);
  return real(a);
}
int archive_write_open_filename(struct archive* a, const char* file) {
  KS_REAL(archive_write_open_filename);
  return real(a, file);
}
int archive_write_header(struct archive* a, struct archive_entry* entry) {
  KS_REAL(archive_write_header);
  return real(a, entry);
}
la_ssize_t archive_write_data(struct archive* a, const void* buff, size_t size) {
  KS_REAL(archive_write_data);
  return real(a, buff, size);
}
int archive_write_close(struct archive* a) {
  KS_REAL(archive_write_close);
  return real(a);
}
struct archive_entry* archive_entry_new(void) {
  KS_REAL(archive_entry_new);
  return real();
}
void archive_entry_free(struct archive_entry* entry) {
  KS_REAL(archive_entry_free);
  real(entry);
}
void archive_entry_set_pathname(struct archive_entry* entry, const char* name) {
  KS_REAL(archive_entry_set_pathname);
  real(entry, name);
}
void archive_entry_set_size(struct archive_entry* entry, la_int64_t size) {
  KS_REAL(archive_entry_set_size);
  real(entry, size);
}
void archive_entry_set_filetype(struct archive_entry* entry, unsigned int type) {
  KS_REAL(archive_entry_set_filetype);
  real(entry, type);
}
void archive_entry_set_perm(struct archive_entry* entry, __LA_MODE_T perm) {
  KS_REAL(archive_entry_set_perm);
  real(entry, perm);
}

}  // extern "C"
