// tarvelin.hpp - C++ helpers over tarvelin.h.
//
// ParamBlock<Head, Entry> owns one parameter block laid out exactly as the
// exports expect: a Head record directly followed by N Entry records, in one
// 4-byte-aligned allocation. The head and the entries are zero-initialised.
//
//   tarvelin::MprMagZBlock b(rows);          // MprMagZParams + rows SliceBlend
//   b->width = 3; b->rowCount = rows;
//   b[0] = {0, 32};
//   MprMagZ(dst, src, b.get());
#ifndef TARVELIN_HPP_
#define TARVELIN_HPP_

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "tarvelin.h"

namespace tarvelin {

template <class Head, class Entry>
class ParamBlock {
  static_assert(alignof(Head) <= alignof(std::uint32_t), "head alignment");
  static_assert(alignof(Entry) <= alignof(std::uint32_t), "entry alignment");
  static_assert(sizeof(Head) % alignof(Entry) == 0, "entries follow the head without padding");

 public:
  explicit ParamBlock(std::size_t entryCount = 0)
      : count_(entryCount),
        storage_((sizeof(Head) + entryCount * sizeof(Entry) + sizeof(std::uint32_t) - 1) /
                     sizeof(std::uint32_t),
                 0u) {
    ::new (static_cast<void*>(storage_.data())) Head();
    unsigned char* tail = bytes() + sizeof(Head);
    for (std::size_t i = 0; i < entryCount; ++i)
      ::new (static_cast<void*>(tail + i * sizeof(Entry))) Entry();
  }
  ParamBlock(const ParamBlock& other) : count_(other.count_), storage_(other.storage_) {}
  ParamBlock& operator=(const ParamBlock& other) {
    count_ = other.count_;
    storage_ = other.storage_;
    return *this;
  }
  ParamBlock(ParamBlock&&) noexcept = default;
  ParamBlock& operator=(ParamBlock&&) noexcept = default;

  Head* get() { return std::launder(reinterpret_cast<Head*>(storage_.data())); }
  const Head* get() const {
    return std::launder(reinterpret_cast<const Head*>(storage_.data()));
  }
  Head* operator->() { return get(); }
  const Head* operator->() const { return get(); }
  Head& head() { return *get(); }
  const Head& head() const { return *get(); }

  Entry* entries() {
    return std::launder(reinterpret_cast<Entry*>(bytes() + sizeof(Head)));
  }
  const Entry* entries() const {
    return std::launder(reinterpret_cast<const Entry*>(bytes() + sizeof(Head)));
  }
  Entry& operator[](std::size_t i) { return entries()[i]; }
  const Entry& operator[](std::size_t i) const { return entries()[i]; }

  std::size_t entryCount() const { return count_; }
  // Bytes of head plus entries (what a host would memcpy to send the block).
  std::size_t byteSize() const { return sizeof(Head) + count_ * sizeof(Entry); }

 private:
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(storage_.data()); }
  const unsigned char* bytes() const {
    return reinterpret_cast<const unsigned char*>(storage_.data());
  }

  std::size_t count_;
  std::vector<std::uint32_t> storage_;
};

using MprMagZBlock = ParamBlock<MprMagZParams, SliceBlend>;
using MprSagiCoroBlock = ParamBlock<MprSagiCoroParams, SliceBlend>;
using MprOblAxialBlock = ParamBlock<MprOblAxialParams, SliceBlend>;
using MprOblSagiCoroBlock = ParamBlock<MprOblSagiCoroParams, SliceBlend>;
using CurveMprAxialBlock = ParamBlock<CurveMprAxialParams, SliceBlend>;
using CurveMprSaCoBlock = ParamBlock<CurveMprSaCoParams, CurveBlendPoint>;

}  // namespace tarvelin

#endif  // TARVELIN_HPP_
