// Records keyed by blob digest, kept in insertion order and found again by
// digest: open addressing over positions, a few bytes per record, since a
// large mount or share names hundreds of thousands of chunks.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "chunk/chunk.hpp"

namespace varnix::chunk {

// T is a Digest, or has a member `Digest hash`.
template <class T>
class DigestTable {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Room for n records without growing.
  explicit DigestTable(std::size_t n = 0) {
    recs_.reserve(n);
    slots_.assign(slotsFor(n), 0);
  }
  // The given records, whose digests must be distinct (fewer than 2^32).
  explicit DigestTable(std::vector<T> records) : recs_(std::move(records)) {
    slots_.assign(slotsFor(recs_.size()), 0);
    for (uint32_t pos = 1; pos <= recs_.size(); ++pos) slots_[probe(keyOf(recs_[pos - 1]))] = pos;
  }

  const T* find(const Digest& d) const {
    uint32_t pos = slots_[probe(d)];
    return pos == 0 ? nullptr : &recs_[pos - 1];
  }
  T* find(const Digest& d) {
    uint32_t pos = slots_[probe(d)];
    return pos == 0 ? nullptr : &recs_[pos - 1];
  }
  // Where d is in records(), or npos.
  std::size_t position(const Digest& d) const {
    uint32_t pos = slots_[probe(d)];
    return pos == 0 ? npos : pos - 1;
  }
  // Adds rec unless its digest is already present; true when added.
  bool insert(const T& rec) {
    if (2 * (recs_.size() + 1) > slots_.size()) grow();
    std::size_t i = probe(keyOf(rec));
    if (slots_[i] != 0) return false;
    recs_.push_back(rec);
    slots_[i] = static_cast<uint32_t>(recs_.size());
    return true;
  }
  const std::vector<T>& records() const { return recs_; }
  std::size_t size() const { return recs_.size(); }
  std::vector<T> release() {
    std::vector<uint32_t>(slotsFor(0), 0).swap(slots_);
    return std::move(recs_);
  }

 private:
  static const Digest& keyOf(const T& rec) {
    if constexpr (std::is_same_v<T, Digest>) return rec;
    else return rec.hash;
  }
  static std::size_t slotsFor(std::size_t n) {
    std::size_t slots = 16;
    while (slots < 2 * n) slots *= 2;
    return slots;
  }
  // The slot holding d, or the empty slot where it would go.
  std::size_t probe(const Digest& d) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = DigestHash{}(d) & mask;; i = (i + 1) & mask) {
      uint32_t pos = slots_[i];
      if (pos == 0 || keyOf(recs_[pos - 1]) == d) return i;
    }
  }
  void grow() {
    std::vector<uint32_t> bigger(slots_.size() * 2, 0);
    bigger.swap(slots_);
    for (uint32_t pos = 1; pos <= recs_.size(); ++pos) slots_[probe(keyOf(recs_[pos - 1]))] = pos;
  }

  std::vector<T> recs_;
  std::vector<uint32_t> slots_;  // position + 1; 0 marks an empty slot
};

}  // namespace varnix::chunk
