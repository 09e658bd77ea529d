// Independent model of the eleven exports, used by the tests as the second
// opinion on every result.
//
// The model is written for clarity, not speed, and deliberately in another
// style than the library's kernels: every position is start + n * step taken
// modulo 2^32, every weighted sum is formed in 64-bit arithmetic and reduced
// to its low 16 bits at the end, the interpolation weights are computed from
// their rule on every use, every buffer access is an explicit flat index from
// the buffer pointer, and trailing arrays are read with memcpy from the bytes
// after the block's head. Portable C++20, no OS calls.
#pragma once

#include <cstdint>

#include "tarvelin.h"

namespace tarvelin::model {

// Weight of block `block` (0..3: (x,y), (x+1,y), (x,y+1), (x+1,y+1)) at row
// phase r and column phase c, 0..15 each.
int32_t BilinearWeight(int block, int r, int c);

// Lower and upper one-dimensional weight for phase p.
int32_t LinearLower(int p);
int32_t LinearUpper(int p);

int32_t MprMagZ(int16_t* dst, const int16_t* src, const MprMagZParams* params);
int32_t MprSagiCoro(int16_t* dst, int16_t* tmp, const int16_t* vol,
                    const MprSagiCoroParams* params);
int32_t MprOblAxial(int16_t* dst, int16_t* tmp, const int16_t* vol,
                    const MprOblAxialParams* params);
int32_t MprOblSagiCoro(int16_t* dst, const int16_t* vol, const MprOblSagiCoroParams* params);
int32_t CurveMprAxial(int16_t* dst, int16_t* tmp, const int16_t* vol,
                      const CurveMprAxialParams* params);
int32_t CurveMprSaCo(int16_t* dst, const int16_t* vol, const CurveMprSaCoParams* params);
int32_t MprMag(int16_t* dst, int16_t* src, const MprMagParams* params);
int32_t MprMagA(int16_t* dst, int16_t* src, const MprMagAParams* params);
int32_t MemClear(int16_t* dst, int32_t dstOffset, int32_t width, int32_t height,
                 int32_t dstPitch, int32_t value);
int32_t MemToMem(int16_t* dst, const int16_t* src, int32_t dstOffset, int32_t srcOffset,
                 int32_t dstPitch, int32_t srcPitch, int32_t width, int32_t height);
int32_t MemToMemT(int16_t* dst, const int16_t* src, int32_t dstOffset, int32_t srcOffset,
                  int32_t dstPitch, int32_t srcPitch, int32_t width, int32_t height,
                  int32_t srcElementStep, int32_t srcRowStep);

}  // namespace tarvelin::model
