// One DICOM file through the series reader (GDCM parses it from a file, so
// the input goes to a temporary file of this process first). The reader runs
// in this process, so that libFuzzer sees its coverage; assertions inside
// GDCM itself therefore end the run (scripts/test.d/50-fuzz.sh tells them
// apart from faults of ours).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "io_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = (std::filesystem::temp_directory_path() /
                                   ("tarvelin-fuzz-" + std::to_string(getpid()) + ".dcm"))
                                      .string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  try {
    tarvelin::toolkit::io_detail::ReadDicomInProcess(path, "");
  } catch (const tarvelin::toolkit::InputError&) {
  }
  std::remove(path.c_str());
  return 0;
}
