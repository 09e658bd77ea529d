// Raw reader: size, type, byte order, spacing and header bytes from the
// input, the rest of the input as the file.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "io_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvelin::toolkit;
  // Built once per process. The process id keeps fuzzers running side by side from overwriting
  // each other's file.
  static const std::string path = (std::filesystem::temp_directory_path() /
                                   ("tarvelin-fuzz-" + std::to_string(getpid()) + ".raw"))
                                      .string();
  FuzzedDataProvider in(data, size);
  static const char* kTypes[] = {"int8",  "uint8",  "int16",   "uint16",  "int32",
                                 "uint32", "float32", "float64", "int64", "bad"};
  RawOptions raw;
  // Full-range sides include zero and negatives, and their product can be far larger than 64 bits
  // hold.
  for (auto& n : raw.size) n = in.ConsumeIntegral<int32_t>();
  if (in.ConsumeBool())  // mostly small sizes, so that some match the file
    for (auto& n : raw.size) n = in.ConsumeIntegralInRange<int32_t>(-1, 8);
  // The index range must match the ten names in the table. The last name is there to exercise an
  // unknown type.
  raw.type = kTypes[in.ConsumeIntegralInRange<size_t>(0, 9)];
  raw.bigEndian = in.ConsumeBool();
  for (auto& s : raw.spacing) s = in.ConsumeFloatingPoint<double>();
  if (in.ConsumeBool()) raw.spacing = {1, 1, 1};
  raw.headerBytes = in.ConsumeBool() ? in.ConsumeIntegral<uint64_t>() : in.ConsumeIntegralInRange<uint64_t>(0, 8);
  // Has to be the last draw, since it takes all the input that is left.
  const auto body = in.ConsumeRemainingBytes<uint8_t>();
  {
    // The inner block closes the stream, so the bytes are in the file before OpenVolume reads it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(body.data()), std::streamsize(body.size()));
  }
  try {
    InputOptions o;
    o.path = path;
    o.raw = raw;
    OpenVolume(o);
  } catch (const InputError&) {
  }
  // Reached after a refusal as well, so the next input starts without this file.
  std::remove(path.c_str());
  return 0;
}
