// MetaImage bytes (local data, raw or compressed) through the reader.
#include <cstddef>
#include <cstdint>

#include "io_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    tarvelin::toolkit::io_detail::ReadMetaImageBytes({data, size}, "fuzz.mha", "");
  } catch (const tarvelin::toolkit::InputError&) {
  }
  return 0;
}
