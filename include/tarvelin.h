/*
 * tarvelin.h - multi-planar reformatting of signed 16-bit voxel volumes.
 *
 * Eleven exported functions build two-dimensional views of a volume: zoomed
 * axial slices, sagittal/coronal planes, oblique and curved planes, blending
 * between slices, and strided fill/copy. All arithmetic is integer and fixed:
 * results are identical to the bit on every platform, every compiler and every
 * SIMD level (no floating point, no fast-math, no FMA anywhere in the kernels).
 *
 * Conventions shared by every export:
 *  - Buffers are arrays of int16_t voxels owned by the caller. Offsets, pitches
 *    and steps count voxels (never bytes) and may be zero or negative.
 *  - Positions are Fixed12: signed 32-bit, 12 fraction bits (4096 = 1 voxel).
 *    Integer part = value >> 12 (floor); phase = (value >> 8) & 15.
 *  - Every export returns 0. Nothing is validated: the caller guarantees that
 *    every voxel a call reads or writes lies inside its buffer. The host
 *    toolkit (tarvelin_toolkit) offers checked calls on top of this API.
 *  - Parameter blocks are read only. Several end in a variable-length array
 *    that follows the fixed head directly in memory (see "Trailing arrays").
 *  - Calls may run concurrently on any threads as long as no call writes
 *    memory another call reads or writes. Note that the zooms also write the
 *    two guard rows after their source slice, and the two-stage reformats
 *    write their intermediate image.
 *
 * Trailing arrays: a block such as MprMagZParams is a fixed head immediately
 * followed by `rowCount` SliceBlend records. In C, allocate
 * sizeof(head) + n * sizeof(entry) bytes (malloc alignment suffices) and use
 * the ..._Blends() and ..._Points() accessors below. In C++, tarvelin.hpp provides
 * tarvelin::ParamBlock<Head, Entry>, which owns a correctly laid-out block.
 *
 * Calling convention: __stdcall on 32-bit Windows (the callee pops its
 * arguments), the platform default everywhere else. The names are exported
 * undecorated, and on Windows also by ordinal (1..11, see each function).
 */
#ifndef TARVELIN_H_
#define TARVELIN_H_

#include <stdint.h>

#if defined(_WIN32)
#  if defined(_WIN64)
#    define TARVELIN_CALL
#  else
#    define TARVELIN_CALL __stdcall
#  endif
#  if defined(TARVELIN_BUILDING_LIBRARY)
#    define TARVELIN_API __declspec(dllexport)
#  elif defined(TARVELIN_STATIC)
#    define TARVELIN_API
#  else
#    define TARVELIN_API __declspec(dllimport)
#  endif
#else
#  define TARVELIN_CALL
#  define TARVELIN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- records */

/* Through-slice blend of one output row: rows `index` and `index` + 1 of the
 * source are blended, the second with `weight` (64ths), the first with
 * 64 - `weight`. Weights outside 0..64 extrapolate. */
typedef struct SliceBlend {
  int16_t index;
  int16_t weight;
} SliceBlend;

/* MprMagZ (ordinal 1). Followed directly by `rowCount` SliceBlend records.
 * Output pixel n of row i is written at dstOffset + i*dstRowStep +
 * n*dstPixelStep; it blends source voxels srcOffset + k*width + n and
 * srcOffset + (k+1)*width + n. */
typedef struct MprMagZParams {
  int32_t dstOffset;
  int32_t srcOffset;
  int32_t width;        /* pixels per output row and row pitch of the source */
  int32_t rowCount;     /* output rows = SliceBlend records that follow */
  int32_t dstPixelStep;
  int32_t dstRowStep;
  /* SliceBlend blends[rowCount] follows */
} MprMagZParams;

/* MprSagiCoro (ordinal 2). `throughSlice` is followed directly by its
 * `throughSlice.rowCount` SliceBlend records. */
typedef struct MprSagiCoroParams {
  int32_t tmpOffset;
  int32_t volOffset;
  int32_t sampleStep;
  int32_t linesPerSlice; /* slice pitch = linesPerSlice * throughSlice.width */
  int32_t sampleCount;
  int32_t sliceCount;
  MprMagZParams throughSlice;
  /* SliceBlend blends[throughSlice.rowCount] follows */
} MprSagiCoroParams;

/* MprOblAxial (ordinal 3). Steps come before starts, x before y. */
typedef struct MprOblAxialParams {
  int32_t tmpOffset;
  int32_t volOffset;
  int32_t reserved0;
  int32_t sliceWidth;
  int32_t sliceHeight;
  int32_t sampleCount;
  int32_t sliceCount;
  int32_t stepX;  /* Fixed12 */
  int32_t stepY;  /* Fixed12 */
  int32_t startX; /* Fixed12 */
  int32_t startY; /* Fixed12 */
  MprMagZParams throughSlice;
  /* SliceBlend blends[throughSlice.rowCount] follows */
} MprOblAxialParams;

/* MprOblSagiCoro (ordinal 4). Followed directly by `dstHeight` SliceBlend
 * records (slice index k and weight of slice k + 1). Output rows are always
 * 512 voxels apart. */
typedef struct MprOblSagiCoroParams {
  int32_t dstOffset;
  int32_t volOffset;
  int32_t reserved0;
  int32_t sliceWidth;
  int32_t sliceHeight;
  int32_t dstWidth;
  int32_t dstHeight;
  int32_t startX;   /* Fixed12 */
  int32_t startY;   /* Fixed12 */
  int32_t stepX;    /* Fixed12, per output voxel */
  int32_t stepY;    /* Fixed12, per output voxel */
  int32_t rowStepX; /* Fixed12, per output row */
  int32_t rowStepY; /* Fixed12, per output row */
  int32_t fillValue; /* low 16 bits used, as a signed voxel */
  int32_t reserved1;
  int32_t reserved2;
  int32_t reserved3;
  int32_t reserved4;
  int32_t reserved5;
  int32_t reserved6;
  /* SliceBlend blends[dstHeight] follows */
} MprOblSagiCoroParams;

/* One point of an in-slice curve: upper-left voxel of the interpolated 2x2
 * cell, and fractions whose bits 8..11 are the phase (other bits ignored). */
typedef struct CurvePoint {
  int16_t x;
  int16_t xFraction;
  int16_t y;
  int16_t yFraction;
} CurvePoint;

#define TARVELIN_CURVE_POINTS 513

/* CurveMprAxial (ordinal 5). Exactly 513 points, whatever sampleCount is;
 * `throughSlice` follows the 513th point and is itself followed directly by
 * its `throughSlice.rowCount` SliceBlend records. */
typedef struct CurveMprAxialParams {
  int32_t tmpOffset;
  int32_t volOffset;
  int32_t reserved0;
  int32_t sliceWidth;
  int32_t sliceHeight;
  int32_t sampleCount; /* 0..513 */
  int32_t sliceCount;
  CurvePoint points[TARVELIN_CURVE_POINTS];
  MprMagZParams throughSlice;
  /* SliceBlend blends[throughSlice.rowCount] follows */
} CurveMprAxialParams;

/* One output row of CurveMprSaCo: a height between slices `slice` and
 * `slice` + 1 and a place between lines `line` and `line` + 1. */
typedef struct CurveBlendPoint {
  int16_t slice;
  int16_t sliceWeight;
  int16_t line;
  int16_t lineWeight;
} CurveBlendPoint;

/* CurveMprSaCo (ordinal 6). Followed directly by `dstHeight` CurveBlendPoint
 * records. Output rows are always 512 voxels apart. */
typedef struct CurveMprSaCoParams {
  int32_t dstOffset;
  int32_t volOffset;
  int32_t reserved0;
  int32_t sliceWidth;  /* used only in the slice pitch */
  int32_t sliceHeight; /* used only in the slice pitch */
  int32_t dstWidth;
  int32_t dstHeight;
  int32_t sampleStride; /* 1: rows run along slice rows; sliceWidth: columns */
  int32_t lineStride;   /* sliceWidth: lines are slice rows; 1: columns */
  int32_t startPos;     /* Fixed12 */
  int32_t stepPos;      /* Fixed12 */
  /* CurveBlendPoint points[dstHeight] follows */
} CurveMprSaCoParams;

/* MprMag (ordinal 7). */
typedef struct MprMagParams {
  int32_t dstOffset;
  int32_t srcOffset; /* moves the sampling base, not the guard rows */
  int32_t srcWidth;  /* slice width and row pitch, >= 1 */
  int32_t srcHeight; /* slice rows counted from src, >= 1 */
  int32_t startX;    /* Fixed12 */
  int32_t startY;    /* Fixed12 */
  int32_t dstWidth;  /* output voxels per row, and output row pitch */
  int32_t dstHeight;
  int32_t stepX;     /* Fixed12 */
  int32_t stepY;     /* Fixed12 */
} MprMagParams;

/* MprMagA (ordinal 8): the ten fields of MprMagParams, then the fill voxel. */
typedef struct MprMagAParams {
  int32_t dstOffset;
  int32_t srcOffset;
  int32_t srcWidth;
  int32_t srcHeight;
  int32_t startX;
  int32_t startY;
  int32_t dstWidth;
  int32_t dstHeight;
  int32_t stepX;
  int32_t stepY;
  int32_t fillValue; /* low 16 bits used, as a signed voxel */
} MprMagAParams;

/* ------------------------------------------------- trailing-array access */

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#  define TARVELIN_INLINE static inline
#else
#  define TARVELIN_INLINE static __inline
#endif

TARVELIN_INLINE SliceBlend* MprMagZParams_Blends(MprMagZParams* p) {
  return (SliceBlend*)(void*)(p + 1);
}
TARVELIN_INLINE SliceBlend* MprSagiCoroParams_Blends(MprSagiCoroParams* p) {
  return (SliceBlend*)(void*)(p + 1);
}
TARVELIN_INLINE SliceBlend* MprOblAxialParams_Blends(MprOblAxialParams* p) {
  return (SliceBlend*)(void*)(p + 1);
}
TARVELIN_INLINE SliceBlend* MprOblSagiCoroParams_Blends(MprOblSagiCoroParams* p) {
  return (SliceBlend*)(void*)(p + 1);
}
TARVELIN_INLINE SliceBlend* CurveMprAxialParams_Blends(CurveMprAxialParams* p) {
  return (SliceBlend*)(void*)(p + 1);
}
TARVELIN_INLINE CurveBlendPoint* CurveMprSaCoParams_Points(CurveMprSaCoParams* p) {
  return (CurveBlendPoint*)(void*)(p + 1);
}

/* ---------------------------------------------------------------- exports */

/* Blends rows of a dense image in 64ths: out = ((64-w)*a + w*b + 64) >> 6,
 * low 16 bits stored. rowCount <= 0 or width <= 0 writes nothing. */
TARVELIN_API int32_t TARVELIN_CALL MprMagZ(int16_t* dst, const int16_t* src,
                                           const MprMagZParams* params);

/* Gathers one line of every slice into tmp (from tmpOffset), then calls
 * MprMagZ(dst, tmp, &params->throughSlice) - always, even if nothing was
 * gathered. */
TARVELIN_API int32_t TARVELIN_CALL MprSagiCoro(int16_t* dst, int16_t* tmp,
                                               const int16_t* vol,
                                               const MprSagiCoroParams* params);

/* Samples an in-slice line bilinearly in every slice into tmp, then blends
 * slices through MprMagZ(dst, tmp, &params->throughSlice). */
TARVELIN_API int32_t TARVELIN_CALL MprOblAxial(int16_t* dst, int16_t* tmp,
                                               const int16_t* vol,
                                               const MprOblAxialParams* params);

/* One-pass plane across slices: per output row a slice pair and weight, per
 * voxel two bilinear samples (>> 16) blended; fillValue outside the slice. */
TARVELIN_API int32_t TARVELIN_CALL MprOblSagiCoro(int16_t* dst, const int16_t* vol,
                                                  const MprOblSagiCoroParams* params);

/* Samples up to 513 curve points bilinearly in every slice into tmp, then
 * blends slices through MprMagZ(dst, tmp, &params->throughSlice). */
TARVELIN_API int32_t TARVELIN_CALL CurveMprAxial(int16_t* dst, int16_t* tmp,
                                                 const int16_t* vol,
                                                 const CurveMprAxialParams* params);

/* One-pass curved plane: per output row a slice pair and a line pair with
 * weights, per voxel linear interpolation along the line. */
TARVELIN_API int32_t TARVELIN_CALL CurveMprSaCo(int16_t* dst, const int16_t* vol,
                                                const CurveMprSaCoParams* params);

/* Bilinear zoom/pan/mirror of one slice. First writes the two guard rows:
 * rows srcHeight and srcHeight + 1 counted from src (not from srcOffset)
 * receive copies of row srcHeight - 1, so src must hold
 * (srcHeight + 2) * srcWidth voxels, the last two rows writable.
 * srcWidth < 1 or srcHeight < 1: nothing is read or written at all.
 * dstWidth or dstHeight <= 0: no output voxel; the guard rows are written. */
TARVELIN_API int32_t TARVELIN_CALL MprMag(int16_t* dst, int16_t* src,
                                          const MprMagParams* params);

/* As MprMag, but positions whose integer part lies outside the slice get
 * fillValue. Same guard rows, same treatment of out-of-interface counts. */
TARVELIN_API int32_t TARVELIN_CALL MprMagA(int16_t* dst, int16_t* src,
                                           const MprMagAParams* params);

/* Fills height rows of width voxels with the low 16 bits of value. */
TARVELIN_API int32_t TARVELIN_CALL MemClear(int16_t* dst, int32_t dstOffset, int32_t width,
                                            int32_t height, int32_t dstPitch, int32_t value);

/* Copies a strided rectangle one voxel at a time, rows in order, voxels in
 * ascending order: overlapping copies give the result of that order. */
TARVELIN_API int32_t TARVELIN_CALL MemToMem(int16_t* dst, const int16_t* src, int32_t dstOffset,
                                            int32_t srcOffset, int32_t dstPitch, int32_t srcPitch,
                                            int32_t width, int32_t height);

/* Copies from a source lattice: voxel n of source line i is at
 * srcOffset + i*srcRowStep + n*srcElementStep. srcPitch is not read. */
TARVELIN_API int32_t TARVELIN_CALL MemToMemT(int16_t* dst, const int16_t* src, int32_t dstOffset,
                                             int32_t srcOffset, int32_t dstPitch, int32_t srcPitch,
                                             int32_t width, int32_t height, int32_t srcElementStep,
                                             int32_t srcRowStep);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TARVELIN_H_ */
