#pragma once
// Finding a key among the members of a JSON object while it is being built,
// in constant time however many keys it already has. The library's ordered
// object compares a new key with every earlier one, so reading an object of
// n keys took n*n/2 comparisons; the readers of outside and stored JSON use
// this instead. The members themselves stay where the caller keeps them:
// the index holds positions and hashes only, and asks the caller for the
// key at a position when two hashes agree.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace kestrove::common {

/// Positions of an object's keys by key. Owned by one thread.
class KeyIndex {
 public:
  /// The position of key among the object's n members, key_at(i) being the
  /// key of member i; n when it is not among them, and then key is noted as
  /// member n, which the caller appends. Small objects are searched in
  /// order, without an index.
  template <class KeyAt>
  std::size_t find_or_add(std::string_view key, std::size_t n, KeyAt&& key_at) {
    if (n < INDEX_FROM) {
      for (std::size_t i = 0; i < n; ++i)
        if (key_at(i) == key) return i;
      return n;
    }
    if (!slots_) {
      grow(n);
      for (std::size_t i = 0; i < n; ++i) insert(hash(key_at(i)), i);
    }
    const std::uint32_t h = hash(key);
    for (std::size_t s = h & mask_;; s = (s + 1) & mask_) {
      const Slot& slot = slots_[s];
      if (slot.position == 0) break;
      if (slot.hash == h && key_at(slot.position - 1) == key) return slot.position - 1;
    }
    if ((n + 1) * 3 > (mask_ + 1) * 2) grow(n + 1);
    insert(h, n);
    return n;
  }

  /// Forgets every key, for the next object.
  void clear() {
    slots_.reset();
    mask_ = 0;
  }

 private:
  // Objects this size and larger get an index of their keys.
  static constexpr std::size_t INDEX_FROM = 16;
  // A member's position plus one (0: an empty slot), and its key's hash.
  // Positions past 2^32 - 1 are beyond any object a reader accepts.
  struct Slot {
    std::uint32_t position;
    std::uint32_t hash;
  };

  static std::uint32_t hash(std::string_view key) {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
  }

  void insert(std::uint32_t h, std::size_t position) {
    std::size_t s = h & mask_;
    while (slots_[s].position != 0) s = (s + 1) & mask_;
    slots_[s] = Slot{static_cast<std::uint32_t>(position + 1), h};
  }

  // Room for at least twice `count` entries (a power of two, all zero; it
  // is let fill to two thirds), the entries placed again by their kept
  // hashes.
  void grow(std::size_t count) {
    std::size_t size = 32;
    while (size < count * 2) size *= 2;
    std::unique_ptr<Slot[]> old(new Slot[size]());
    old.swap(slots_);
    const std::size_t old_size = old ? mask_ + 1 : 0;
    mask_ = size - 1;
    for (std::size_t s = 0; s < old_size; ++s)
      if (old[s].position != 0) insert(old[s].hash, old[s].position - 1);
  }

  std::unique_ptr<Slot[]> slots_;
  std::size_t mask_ = 0;
};

}  // namespace kestrove::common
