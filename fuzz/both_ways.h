// Compressed voxels are read two ways: from memory (the whole stream
// inflated, then converted) and from a file (inflated straight into the
// volume). The fuzz targets read their input both ways and stop the run
// (an abort libFuzzer reports) when the two disagree about whether it is
// a volume or about what volume it is.
#ifndef TARVELIN_FUZZ_BOTH_WAYS_H_
#define TARVELIN_FUZZ_BOTH_WAYS_H_

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "io_internal.h"

namespace tarvelin::fuzz {

using toolkit::InputError;
using toolkit::Volume;

struct Outcome {
  std::optional<Volume> volume;
  std::string error;
};
template <class Read>
Outcome Try(const Read& read) {
  try {
    return {read(), ""};
  } catch (const InputError& e) {
    return {std::nullopt, e.what()};
  }
}

// Reads `data` with `fromBytes(span)` and, written to a file named with
// `suffix`, with `fromFile(path)`; aborts when the outcomes differ.
template <class FromBytes, class FromFile>
void ReadBothWays(const uint8_t* data, size_t size, const char* suffix, const FromBytes& fromBytes,
                  const FromFile& fromFile) {
  const Outcome memory = Try([&] { return fromBytes(std::span<const uint8_t>(data, size)); });
  // Data in other files is read only from a file's folder: nothing to compare.
  if (memory.error.find("cannot be read here") != std::string::npos) return;
  const std::optional<Volume>& inMemory = memory.volume;
  static const std::string path = (std::filesystem::temp_directory_path() /
                                   ("tarvelin-fuzz-" + std::to_string(getpid()) + suffix))
                                      .string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  const Outcome disk = Try([&] { return fromFile(path); });
  const std::optional<Volume>& fromDisk = disk.volume;
  std::remove(path.c_str());
  bool same = inMemory.has_value() == fromDisk.has_value();
  if (same && inMemory)
    same = inMemory->size() == fromDisk->size() && inMemory->spacing() == fromDisk->spacing() &&
           inMemory->origin() == fromDisk->origin() && inMemory->direction() == fromDisk->direction() &&
           std::equal(inMemory->voxels().begin(), inMemory->voxels().end(), fromDisk->voxels().begin());
  if (!same) {
    std::fprintf(stderr, "read from memory and from a file disagree (%s; %s)\n",
                 inMemory ? "a volume" : memory.error.c_str(), fromDisk ? "a volume" : disk.error.c_str());
    std::abort();
  }
}

// Whether `needle` occurs in the input.
inline bool Holds(const uint8_t* data, size_t size, std::string_view needle) {
  return std::string_view(reinterpret_cast<const char*>(data), size).find(needle) != std::string_view::npos;
}

}  // namespace tarvelin::fuzz

#endif  // TARVELIN_FUZZ_BOTH_WAYS_H_
