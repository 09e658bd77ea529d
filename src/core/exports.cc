// The eleven exports: each unpacks its arguments and calls one kernel from the
// dispatch table. Every export returns 0.
#include "core/dispatch.h"
#include "tarvelin.h"

using tarvelin::Kernels;

namespace {

// Finds the blend array that a caller lays out directly behind a parameter block, in the same
// allocation. Nothing here carries or checks a length, so the block and its blends must be
// contiguous and long enough for what the kernel reads.
template <class Head>
const SliceBlend* TrailingBlends(const Head* head) {
  // Adding 1 to a typed pointer moves by sizeof(Head), tail padding included: for a 32-byte head
  // the first blend is at byte 32. Growing Head therefore moves the place where callers must put
  // the blends.
  return reinterpret_cast<const SliceBlend*>(head + 1);
}

}  // namespace

extern "C" {

TARVELIN_API int32_t TARVELIN_CALL MprMagZ(int16_t* dst, const int16_t* src,
                                           const MprMagZParams* p) {
  Kernels().mprMagZ(dst, src, p->dstOffset, p->srcOffset, p->width, p->rowCount,
                    p->dstPixelStep, p->dstRowStep, TrailingBlends(p));
  return 0;
}

// Works in two passes: gatherLines fills tmp from the volume, then MprMagZ blends tmp into dst.
// The second pass reads tmp at throughSlice.srcOffset, so that offset and the steps in
// throughSlice must match the layout the first pass wrote from tmpOffset.
TARVELIN_API int32_t TARVELIN_CALL MprSagiCoro(int16_t* dst, int16_t* tmp, const int16_t* vol,
                                               const MprSagiCoroParams* p) {
  Kernels().gatherLines(tmp, vol, p->tmpOffset, p->volOffset, p->sampleStep, p->linesPerSlice,
                        p->throughSlice.width, p->sampleCount, p->sliceCount);
  // MprMagZ looks for its blends right behind the address it is given, so here they must follow
  // throughSlice itself. It also calls Kernels() again, so a ForceCpuLevel between the passes
  // would mix levels.
  return MprMagZ(dst, tmp, &p->throughSlice);
}

TARVELIN_API int32_t TARVELIN_CALL MprOblAxial(int16_t* dst, int16_t* tmp, const int16_t* vol,
                                               const MprOblAxialParams* p) {
  // This pass has to finish before MprMagZ runs, because tmp is the only input of the blend.
  Kernels().sampleLine(tmp, vol, p->tmpOffset, p->volOffset, p->sliceWidth, p->sliceHeight,
                       p->sampleCount, p->sliceCount, p->stepX, p->stepY, p->startX, p->startY);
  return MprMagZ(dst, tmp, &p->throughSlice);
}

TARVELIN_API int32_t TARVELIN_CALL MprOblSagiCoro(int16_t* dst, const int16_t* vol,
                                                  const MprOblSagiCoroParams* p) {
  // Resamples straight from the volume into dst without a tmp buffer; the blends sit behind the
  // whole parameter block.
  Kernels().mprOblSagiCoro(dst, vol, p->dstOffset, p->volOffset, p->sliceWidth, p->sliceHeight,
                           p->dstWidth, p->dstHeight, p->startX, p->startY, p->stepX, p->stepY,
                           p->rowStepX, p->rowStepY, p->fillValue, TrailingBlends(p));
  return 0;
}

TARVELIN_API int32_t TARVELIN_CALL CurveMprAxial(int16_t* dst, int16_t* tmp, const int16_t* vol,
                                                 const CurveMprAxialParams* p) {
  // The curve comes from the points field, separate from the blends that the second pass reads
  // behind throughSlice.
  Kernels().sampleCurve(tmp, vol, p->tmpOffset, p->volOffset, p->sliceWidth, p->sliceHeight,
                        p->sampleCount, p->sliceCount, p->points);
  return MprMagZ(dst, tmp, &p->throughSlice);
}

TARVELIN_API int32_t TARVELIN_CALL CurveMprSaCo(int16_t* dst, const int16_t* vol,
                                                const CurveMprSaCoParams* p) {
  // The trailing array holds CurveBlendPoint entries rather than SliceBlend, hence the cast here
  // in place of TrailingBlends.
  Kernels().curveMprSaCo(dst, vol, p->dstOffset, p->volOffset, p->sliceWidth, p->sliceHeight,
                         p->dstWidth, p->dstHeight, p->sampleStride, p->lineStride, p->startPos,
                         p->stepPos, reinterpret_cast<const CurveBlendPoint*>(p + 1));
  return 0;
}

TARVELIN_API int32_t TARVELIN_CALL MprMag(int16_t* dst, int16_t* src, const MprMagParams* p) {
  Kernels().mprMag(dst, src, p->dstOffset, p->srcOffset, p->srcWidth, p->srcHeight, p->startX,
                   p->startY, p->dstWidth, p->dstHeight, p->stepX, p->stepY);
  return 0;
}

TARVELIN_API int32_t TARVELIN_CALL MprMagA(int16_t* dst, int16_t* src, const MprMagAParams* p) {
  Kernels().mprMagA(dst, src, p->dstOffset, p->srcOffset, p->srcWidth, p->srcHeight, p->startX,
                    p->startY, p->dstWidth, p->dstHeight, p->stepX, p->stepY, p->fillValue);
  return 0;
}

TARVELIN_API int32_t TARVELIN_CALL MemClear(int16_t* dst, int32_t dstOffset, int32_t width,
                                            int32_t height, int32_t dstPitch, int32_t value) {
  Kernels().memClear(dst, dstOffset, width, height, dstPitch, value);
  return 0;
}

TARVELIN_API int32_t TARVELIN_CALL MemToMem(int16_t* dst, const int16_t* src, int32_t dstOffset,
                                            int32_t srcOffset, int32_t dstPitch, int32_t srcPitch,
                                            int32_t width, int32_t height) {
  Kernels().memToMem(dst, src, dstOffset, srcOffset, dstPitch, srcPitch, width, height);
  return 0;
}

TARVELIN_API int32_t TARVELIN_CALL MemToMemT(int16_t* dst, const int16_t* src, int32_t dstOffset,
                                             int32_t srcOffset, int32_t dstPitch,
                                             int32_t /*srcPitch: not read*/, int32_t width,
                                             int32_t height, int32_t srcElementStep,
                                             int32_t srcRowStep) {
  // The source walk is set by srcElementStep and srcRowStep alone; srcPitch only keeps its
  // position in the argument list, so changing it has no effect.
  Kernels().memToMemT(dst, src, dstOffset, srcOffset, dstPitch, width, height, srcElementStep,
                      srcRowStep);
  return 0;
}

}  // extern "C"
