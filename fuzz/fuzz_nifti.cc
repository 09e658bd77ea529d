// NIfTI-1/2 bytes, plain or gzip, through the reader.
#include <cstddef>
#include <cstdint>

#include "io_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    tarvelin::toolkit::io_detail::ReadNiftiBytes({data, size}, "fuzz.nii");
  } catch (const tarvelin::toolkit::InputError&) {
  }
  return 0;
}
