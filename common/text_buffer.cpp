#include "common/text_buffer.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

#include <sys/mman.h>

namespace kestrove::common {

namespace {

constexpr std::size_t kMapFrom = 4u << 20;
constexpr std::size_t kHuge = 2u << 20;

}  // namespace

void TextBuffer::reserve(std::size_t want) {
  if (want <= cap_) return;
  std::size_t cap = std::max(want, cap_ * 2);
  char* fresh = nullptr;
  bool mapped = false;
  if (cap >= kMapFrom) {
    cap = (cap + kHuge - 1) / kHuge * kHuge;
    void* m = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) {
#ifdef MADV_HUGEPAGE
      ::madvise(m, cap, MADV_HUGEPAGE);
#endif
      fresh = static_cast<char*>(m);
      mapped = true;
    }
  }
  if (!fresh) {
    fresh = static_cast<char*>(std::malloc(cap));
    if (!fresh) throw std::bad_alloc();
  }
  // release() forgets the size; the bytes copied over are still there.
  const std::size_t size = size_;
  if (size) std::memcpy(fresh, data_, size);
  release();
  data_ = fresh;
  size_ = size;
  cap_ = cap;
  mapped_ = mapped;
}

void TextBuffer::release() {
  if (!data_) return;
  if (mapped_) ::munmap(data_, cap_);
  else std::free(data_);
  data_ = nullptr;
  cap_ = size_ = 0;
}

}  // namespace kestrove::common
