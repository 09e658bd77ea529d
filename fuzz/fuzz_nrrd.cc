// NRRD bytes (attached data) through the reader; gzip-encoded ones both from
// memory and from a file (both_ways.h).
#include <cstddef>
#include <cstdint>

#include "both_ways.h"
#include "io_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace io = tarvelin::toolkit::io_detail;
  if (tarvelin::fuzz::Holds(data, size, "gz")) {
    tarvelin::fuzz::ReadBothWays(
        data, size, ".nrrd", [](std::span<const uint8_t> b) { return io::ReadNrrdBytes(b, "fuzz.nrrd", ""); },
        [](const std::string& p) { return io::ReadNrrd(p); });
    return 0;
  }
  try {
    io::ReadNrrdBytes({data, size}, "fuzz.nrrd", "");
  } catch (const tarvelin::toolkit::InputError&) {
  }
  return 0;
}
