#pragma once
// A growable byte buffer for whole files of tens of megabytes (session
// records). Large buffers are mapped with transparent huge pages advised:
// first-touch page faults, not copying, dominate building or reading a big
// text on virtual machines. Small ones use the heap. Owned by one thread.
#include <cstddef>
#include <cstring>
#include <string_view>

namespace kestrove::common {

class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer() { release(); }

  const char* data() const { return data_; }
  char* data() { return data_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

  /// Room for want bytes in all; throws std::bad_alloc when there is none.
  void reserve(std::size_t want);
  void resize(std::size_t n) {
    reserve(n);
    size_ = n;
  }
  void append(const char* p, std::size_t n) {
    if (size_ + n > cap_) reserve(size_ + n);
    std::memcpy(data_ + size_, p, n);
    size_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void push_back(char c) {
    if (size_ == cap_) reserve(size_ + 1);
    data_[size_++] = c;
  }

 private:
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0, cap_ = 0;
  bool mapped_ = false;
};

}  // namespace kestrove::common
