// NIfTI-1/2 bytes, plain or gzip, through the reader; gzip both from memory
// and from a file (both_ways.h).
#include <cstddef>
#include <cstdint>

#include "both_ways.h"
#include "io_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace io = tarvelin::toolkit::io_detail;
  if (io::IsGzip({data, size})) {
    tarvelin::fuzz::ReadBothWays(
        data, size, ".nii.gz", [](std::span<const uint8_t> b) { return io::ReadNiftiBytes(b, "fuzz.nii"); },
        [](const std::string& p) { return io::ReadNifti(p); });
    return 0;
  }
  try {
    io::ReadNiftiBytes({data, size}, "fuzz.nii");
  } catch (const tarvelin::toolkit::InputError&) {
  }
  return 0;
}
