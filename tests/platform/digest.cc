// Prints a digest of the outputs of a fixed stream of in-contract calls, one
// line per export. Built against the library (on every platform) and against
// the independent model (natively); the lines must be identical everywhere,
// which shows that every platform computes the same bits.
//
//   tarvelin_digest [cases per export]
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "contract_calls.h"
#if defined(TARVELIN_DIGEST_MODEL)
#include "model/model.h"
#endif
#include "tarvelin.h"

namespace {

using namespace tarvelin::host;

#if defined(TARVELIN_DIGEST_MODEL)
#define TARVELIN_DIGEST_NS tarvelin::model::
#else
#define TARVELIN_DIGEST_NS ::
#endif

struct Api {
#define TARVELIN_FORWARD(name)                      \
  template <class... A>                             \
  int32_t name(A... a) const {                      \
    return TARVELIN_DIGEST_NS name(a...);           \
  }
  TARVELIN_FORWARD(MprMagZ)
  TARVELIN_FORWARD(MprSagiCoro)
  TARVELIN_FORWARD(MprOblAxial)
  TARVELIN_FORWARD(MprOblSagiCoro)
  TARVELIN_FORWARD(CurveMprAxial)
  TARVELIN_FORWARD(CurveMprSaCo)
  TARVELIN_FORWARD(MprMag)
  TARVELIN_FORWARD(MprMagA)
  TARVELIN_FORWARD(MemClear)
  TARVELIN_FORWARD(MemToMem)
  TARVELIN_FORWARD(MemToMemT)
#undef TARVELIN_FORWARD
};

// FNV-1a over the voxel values (as 16-bit numbers, so byte order does not
// enter).
void Mix(uint64_t& h, const std::vector<int16_t>& v) {
  for (int16_t x : v) {
    const auto u = static_cast<uint16_t>(x);
    h = (h ^ (u & 0xffu)) * 0x100000001b3ull;
    h = (h ^ (u >> 8)) * 0x100000001b3ull;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int cases = argc > 1 ? std::atoi(argv[1]) : 40;
  CaseGenerator gen(4242u);
  uint64_t digest[12];
  for (auto& d : digest) d = 0xcbf29ce484222325ull;
  int nonzero = 0;
  for (int k = 0; k < cases; ++k) {
    for (const ExportInfo& e : kExports) {
      const Case c = gen.Make(e.id);
      Buffers b = c.initial;
      if (Invoke(Api{}, c, b) != 0) ++nonzero;
      uint64_t& h = digest[e.ordinal];
      Mix(h, b.dst);
      Mix(h, b.tmp);
      Mix(h, b.src);
    }
  }
  for (const ExportInfo& e : kExports)
    std::printf("%-15s %016" PRIx64 "\n", e.name, digest[e.ordinal]);
  if (nonzero) {
    std::printf("%d calls returned non-zero\n", nonzero);
    return 1;
  }
  return 0;
}
