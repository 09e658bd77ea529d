// The one dispatch point: a table of kernel pointers chosen from the CPU once.
//
// The table starts out unset; the first call on any thread detects the CPU,
// fills a table and publishes it with an atomic store. Concurrent first calls
// may each build a table, but they build identical ones, so whichever store
// lands is correct. No lock is taken on the hot path.
#ifndef TARVELIN_CORE_DISPATCH_H_
#define TARVELIN_CORE_DISPATCH_H_

#include "curved/curved.h"
#include "mem/mem.h"
#include "reformat/reformat.h"
#include "zoom/zoom.h"

namespace tarvelin {

enum class CpuLevel : int {
  kScalar = 0,  // the _C reference forms
  kSse2 = 1,
  kAvx2 = 2,
  kNeon = 3,
  kAvx512 = 4,  // AVX-512 F/BW/DQ/VL; slots without such a form run their AVX2 form
};

struct KernelTable {
  CpuLevel level;
  MprMagZFn mprMagZ;
  GatherLinesFn gatherLines;
  SampleLineFn sampleLine;
  MprOblSagiCoroFn mprOblSagiCoro;
  SampleCurveFn sampleCurve;
  CurveMprSaCoFn curveMprSaCo;
  MprMagFn mprMag;
  MprMagAFn mprMagA;
  MemClearFn memClear;
  MemToMemFn memToMem;
  MemToMemTFn memToMemT;
};

// Each kernel family fills its slots for one level (libwebp-style DspInit)
// over the table of the level below: the scalar forms for SSE2 and NEON, the
// SSE2 forms for AVX2, the AVX2 forms for AVX-512. A family without a form for that level leaves the
// pointer it found in place.
void MemDspInit(KernelTable* table, CpuLevel level);
void ZoomDspInit(KernelTable* table, CpuLevel level);
void ReformatDspInit(KernelTable* table, CpuLevel level);
void CurvedDspInit(KernelTable* table, CpuLevel level);

// The table in use (built on first use).
const KernelTable& Kernels();

// Internal hooks for tests and benchmarks; not exported from the library.
// The best level this CPU and this build support.
CpuLevel DetectedCpuLevel();
// Whether `level` can run here (compiled in and supported by the CPU).
bool CpuLevelAvailable(CpuLevel level);
// Forces the table to `level`; returns false (and changes nothing) when the
// level is not available. Not for use while other threads are calling.
bool ForceCpuLevel(CpuLevel level);
// The table for one level, without installing it (nullptr when unavailable).
const KernelTable* KernelsFor(CpuLevel level);
const char* CpuLevelName(CpuLevel level);

}  // namespace tarvelin

#endif  // TARVELIN_CORE_DISPATCH_H_
