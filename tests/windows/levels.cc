// Runs the randomized cases through the statically linked exports at every
// CPU level this build and this CPU offer, and compares with the model:
// proves that the SIMD forms (AVX2 included, whose 32-byte spills need the
// assembler's unaligned moves on Windows targets) run correctly under the
// Windows ABI.
//
//   tarvelin_levels [level that must be available ...]
// Prints the levels it ran; fails when a required level is not available.
#include <cstdio>
#include <cstring>

#include "platform/contract_calls.h"
#include "core/dispatch.h"
#include "model/model.h"
#include "tarvelin.h"

namespace {

using namespace tarvelin::host;

#define TARVELIN_FORWARD(ns, name)                  \
  template <class... A>                             \
  int32_t name(A... a) const {                      \
    return ns name(a...);                           \
  }
#define TARVELIN_ALL(ns)                                                                 \
  TARVELIN_FORWARD(ns, MprMagZ) TARVELIN_FORWARD(ns, MprSagiCoro)                        \
  TARVELIN_FORWARD(ns, MprOblAxial) TARVELIN_FORWARD(ns, MprOblSagiCoro)                 \
  TARVELIN_FORWARD(ns, CurveMprAxial) TARVELIN_FORWARD(ns, CurveMprSaCo)                 \
  TARVELIN_FORWARD(ns, MprMag) TARVELIN_FORWARD(ns, MprMagA)                             \
  TARVELIN_FORWARD(ns, MemClear) TARVELIN_FORWARD(ns, MemToMem)                          \
  TARVELIN_FORWARD(ns, MemToMemT)

struct LibraryApi {
  TARVELIN_ALL(::)
};
struct ModelApi {
  TARVELIN_ALL(tarvelin::model::)
};

}  // namespace

int main(int argc, char** argv) {
  using tarvelin::CpuLevel;
  int failures = 0;
  for (int i = 1; i < argc; ++i) {
    bool found = false;
    for (int l = 0; l < 4; ++l) {
      const auto level = static_cast<CpuLevel>(l);
      if (std::strcmp(argv[i], tarvelin::CpuLevelName(level)) == 0) {
        found = true;
        if (!tarvelin::CpuLevelAvailable(level)) {
          std::printf("FAIL: level %s is required but not available\n", argv[i]);
          ++failures;
        }
      }
    }
    if (!found) {
      std::printf("FAIL: unknown level %s\n", argv[i]);
      ++failures;
    }
  }
  for (int l = 0; l < 4; ++l) {
    const auto level = static_cast<CpuLevel>(l);
    if (!tarvelin::ForceCpuLevel(level)) continue;
    CaseGenerator gen(777u + static_cast<uint32_t>(l));
    int mismatches = 0;
    const int perExport = 60;
    for (int k = 0; k < perExport; ++k) {
      for (const ExportInfo& e : kExports) {
        const Case c = gen.Make(e.id);
        Buffers want = c.initial;
        Buffers got = c.initial;
        const int32_t r1 = Invoke(ModelApi{}, c, want);
        const int32_t r2 = Invoke(LibraryApi{}, c, got);
        if (r1 != 0 || r2 != 0 || !(want == got)) {
          if (mismatches++ < 5)
            std::printf("FAIL: %s at level %s differs from the model (case %d)\n", e.name,
                        tarvelin::CpuLevelName(level), k);
        }
      }
    }
    std::printf("level %-6s: %d cases per export, %d mismatches\n", tarvelin::CpuLevelName(level),
                perExport, mismatches);
    failures += mismatches;
  }
  return failures ? 1 : 0;
}
