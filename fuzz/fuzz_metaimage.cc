// MetaImage bytes (local data, raw or compressed) through the reader;
// compressed ones both from memory and from a file (both_ways.h).
#include <cstddef>
#include <cstdint>

#include "both_ways.h"
#include "io_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace io = tarvelin::toolkit::io_detail;
  if (tarvelin::fuzz::Holds(data, size, "Compressed")) {
    tarvelin::fuzz::ReadBothWays(
        data, size, ".mha", [](std::span<const uint8_t> b) { return io::ReadMetaImageBytes(b, "fuzz.mha", ""); },
        [](const std::string& p) { return io::ReadMetaImage(p); });
    return 0;
  }
  try {
    io::ReadMetaImageBytes({data, size}, "fuzz.mha", "");
  } catch (const tarvelin::toolkit::InputError&) {
  }
  return 0;
}
