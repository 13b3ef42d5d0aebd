#pragma once
// Live heap bytes, counted by replacing the global allocation functions.
// Include it from exactly one file of a benchmark program.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace kestrove::bench {
/// Bytes allocated and not yet freed (usable sizes).
inline std::atomic<long long> g_live{0};

inline void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  g_live += static_cast<long long>(malloc_usable_size(p));
  return p;
}

inline void* counted_aligned(std::size_t n, std::size_t align) {
  void* p = nullptr;
  if (posix_memalign(&p, std::max(align, sizeof(void*)), n ? n : 1) != 0) throw std::bad_alloc();
  g_live += static_cast<long long>(malloc_usable_size(p));
  return p;
}

inline void counted_free(void* p) {
  if (!p) return;
  g_live -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace kestrove::bench

void* operator new(std::size_t n) { return kestrove::bench::counted_alloc(n); }
void* operator new[](std::size_t n) { return kestrove::bench::counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  return kestrove::bench::counted_aligned(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return kestrove::bench::counted_aligned(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { kestrove::bench::counted_free(p); }
void operator delete[](void* p) noexcept { kestrove::bench::counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { kestrove::bench::counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { kestrove::bench::counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { kestrove::bench::counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { kestrove::bench::counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { kestrove::bench::counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { kestrove::bench::counted_free(p); }
