// Compile-time checks of the parameter-block layouts. The hosts build these
// records byte for byte, so every size and field offset is fixed; the same
// values hold on 32- and 64-bit targets (all fields are 16- or 32-bit).
#include <cstddef>

#include "tarvelin.h"

// The size is also the stride of a SliceBlend array: entry i starts 4 * i bytes after the first,
// so entry 3 is at byte 12.
static_assert(sizeof(SliceBlend) == 4, "SliceBlend size");
// Swapping two fields of equal width leaves the size unchanged, so the size check alone would miss
// it. The offsets catch the swap.
static_assert(offsetof(SliceBlend, index) == 0, "SliceBlend.index");
static_assert(offsetof(SliceBlend, weight) == 2, "SliceBlend.weight");

// Six 4-byte fields fill the 24 bytes. SliceBlend entries placed behind this head start at byte
// 24, so entry i lies at 24 + 4 * i.
static_assert(sizeof(MprMagZParams) == 24, "MprMagZParams size");
static_assert(offsetof(MprMagZParams, dstOffset) == 0, "MprMagZParams.dstOffset");
static_assert(offsetof(MprMagZParams, srcOffset) == 4, "MprMagZParams.srcOffset");
static_assert(offsetof(MprMagZParams, width) == 8, "MprMagZParams.width");
static_assert(offsetof(MprMagZParams, rowCount) == 12, "MprMagZParams.rowCount");
static_assert(offsetof(MprMagZParams, dstPixelStep) == 16, "MprMagZParams.dstPixelStep");
static_assert(offsetof(MprMagZParams, dstRowStep) == 20, "MprMagZParams.dstRowStep");

// Six 4-byte fields take bytes 0 to 23 and throughSlice takes the other 24, which gives 48.
static_assert(sizeof(MprSagiCoroParams) == 48, "MprSagiCoroParams size");
static_assert(offsetof(MprSagiCoroParams, tmpOffset) == 0, "MprSagiCoroParams.tmpOffset");
static_assert(offsetof(MprSagiCoroParams, volOffset) == 4, "MprSagiCoroParams.volOffset");
static_assert(offsetof(MprSagiCoroParams, sampleStep) == 8, "MprSagiCoroParams.sampleStep");
static_assert(offsetof(MprSagiCoroParams, linesPerSlice) == 12, "MprSagiCoroParams.linesPerSlice");
static_assert(offsetof(MprSagiCoroParams, sampleCount) == 16, "MprSagiCoroParams.sampleCount");
static_assert(offsetof(MprSagiCoroParams, sliceCount) == 20, "MprSagiCoroParams.sliceCount");
// throughSlice runs to the end of the record and spans 24 bytes, as many as MprMagZParams takes.
// Whatever is placed directly behind the record therefore also lies directly behind throughSlice.
static_assert(offsetof(MprSagiCoroParams, throughSlice) == 24, "MprSagiCoroParams.throughSlice");

// Eleven 4-byte slots come before throughSlice: 11 * 4 = 44, and 44 + 24 = 68.
static_assert(sizeof(MprOblAxialParams) == 68, "MprOblAxialParams size");
static_assert(offsetof(MprOblAxialParams, tmpOffset) == 0, "MprOblAxialParams.tmpOffset");
static_assert(offsetof(MprOblAxialParams, volOffset) == 4, "MprOblAxialParams.volOffset");
// The reserved slot still occupies bytes 8 to 11. Removing it would move sliceWidth and the fields
// after it down by 4, and a host writing the old layout would fill the wrong fields.
static_assert(offsetof(MprOblAxialParams, reserved0) == 8, "MprOblAxialParams.reserved0");
static_assert(offsetof(MprOblAxialParams, sliceWidth) == 12, "MprOblAxialParams.sliceWidth");
static_assert(offsetof(MprOblAxialParams, sliceHeight) == 16, "MprOblAxialParams.sliceHeight");
static_assert(offsetof(MprOblAxialParams, sampleCount) == 20, "MprOblAxialParams.sampleCount");
static_assert(offsetof(MprOblAxialParams, sliceCount) == 24, "MprOblAxialParams.sliceCount");
// The steps come before the starts here, while MprOblSagiCoroParams has startX at 28 and stepX at
// 36. Code that fills one record cannot reuse the field order of the other.
static_assert(offsetof(MprOblAxialParams, stepX) == 28, "MprOblAxialParams.stepX");
static_assert(offsetof(MprOblAxialParams, stepY) == 32, "MprOblAxialParams.stepY");
static_assert(offsetof(MprOblAxialParams, startX) == 36, "MprOblAxialParams.startX");
static_assert(offsetof(MprOblAxialParams, startY) == 40, "MprOblAxialParams.startY");
static_assert(offsetof(MprOblAxialParams, throughSlice) == 44, "MprOblAxialParams.throughSlice");

// Twenty 4-byte slots make up the 80 bytes, the reserved ones included.
static_assert(sizeof(MprOblSagiCoroParams) == 80, "MprOblSagiCoroParams size");
static_assert(offsetof(MprOblSagiCoroParams, dstOffset) == 0, "MprOblSagiCoroParams.dstOffset");
static_assert(offsetof(MprOblSagiCoroParams, volOffset) == 4, "MprOblSagiCoroParams.volOffset");
static_assert(offsetof(MprOblSagiCoroParams, reserved0) == 8, "MprOblSagiCoroParams.reserved0");
static_assert(offsetof(MprOblSagiCoroParams, sliceWidth) == 12, "MprOblSagiCoroParams.sliceWidth");
static_assert(offsetof(MprOblSagiCoroParams, sliceHeight) == 16, "MprOblSagiCoroParams.sliceHeight");
static_assert(offsetof(MprOblSagiCoroParams, dstWidth) == 20, "MprOblSagiCoroParams.dstWidth");
static_assert(offsetof(MprOblSagiCoroParams, dstHeight) == 24, "MprOblSagiCoroParams.dstHeight");
static_assert(offsetof(MprOblSagiCoroParams, startX) == 28, "MprOblSagiCoroParams.startX");
static_assert(offsetof(MprOblSagiCoroParams, startY) == 32, "MprOblSagiCoroParams.startY");
static_assert(offsetof(MprOblSagiCoroParams, stepX) == 36, "MprOblSagiCoroParams.stepX");
static_assert(offsetof(MprOblSagiCoroParams, stepY) == 40, "MprOblSagiCoroParams.stepY");
// MprOblAxialParams has no row steps; its throughSlice already starts at byte 44. The two oblique
// records therefore agree only up to sliceHeight at 16.
static_assert(offsetof(MprOblSagiCoroParams, rowStepX) == 44, "MprOblSagiCoroParams.rowStepX");
static_assert(offsetof(MprOblSagiCoroParams, rowStepY) == 48, "MprOblSagiCoroParams.rowStepY");
static_assert(offsetof(MprOblSagiCoroParams, fillValue) == 52, "MprOblSagiCoroParams.fillValue");
// The reserved slots from here on fill bytes 56 to 79. They count towards the size, so dropping
// one would pull a trailing array forward by 4 bytes.
static_assert(offsetof(MprOblSagiCoroParams, reserved1) == 56, "MprOblSagiCoroParams.reserved1");
static_assert(offsetof(MprOblSagiCoroParams, reserved2) == 60, "MprOblSagiCoroParams.reserved2");
static_assert(offsetof(MprOblSagiCoroParams, reserved3) == 64, "MprOblSagiCoroParams.reserved3");
static_assert(offsetof(MprOblSagiCoroParams, reserved4) == 68, "MprOblSagiCoroParams.reserved4");
static_assert(offsetof(MprOblSagiCoroParams, reserved5) == 72, "MprOblSagiCoroParams.reserved5");
static_assert(offsetof(MprOblSagiCoroParams, reserved6) == 76, "MprOblSagiCoroParams.reserved6");

// The size is the stride of a point array: point j starts at 8 * j. The 513 * 8 in the
// CurveMprAxialParams check rests on it.
static_assert(sizeof(CurvePoint) == 8, "CurvePoint size");
static_assert(offsetof(CurvePoint, x) == 0, "CurvePoint.x");
// Each coordinate is followed by its own fraction. A host that wrote x, y and then both fractions
// would still fill 8 bytes, but the sampler would take y as the fraction of x.
static_assert(offsetof(CurvePoint, xFraction) == 2, "CurvePoint.xFraction");
static_assert(offsetof(CurvePoint, y) == 4, "CurvePoint.y");
static_assert(offsetof(CurvePoint, yFraction) == 6, "CurvePoint.yFraction");

// The size matches CurvePoint but the fields mean something else, so the two are not
// interchangeable. The curved plane sampler weighs w against 64 - w: a sliceWeight of 16 gives 48
// parts to the slice itself and 16 to the next one.
static_assert(sizeof(CurveBlendPoint) == 8, "CurveBlendPoint size");
static_assert(offsetof(CurveBlendPoint, slice) == 0, "CurveBlendPoint.slice");
static_assert(offsetof(CurveBlendPoint, sliceWeight) == 2, "CurveBlendPoint.sliceWeight");
static_assert(offsetof(CurveBlendPoint, line) == 4, "CurveBlendPoint.line");
static_assert(offsetof(CurveBlendPoint, lineWeight) == 6, "CurveBlendPoint.lineWeight");

// Eleven 4-byte fields give 44, so a trailing CurveBlendPoint entry i lies at 44 + 8 * i.
static_assert(sizeof(CurveMprSaCoParams) == 44, "CurveMprSaCoParams size");
static_assert(offsetof(CurveMprSaCoParams, dstOffset) == 0, "CurveMprSaCoParams.dstOffset");
static_assert(offsetof(CurveMprSaCoParams, volOffset) == 4, "CurveMprSaCoParams.volOffset");
static_assert(offsetof(CurveMprSaCoParams, reserved0) == 8, "CurveMprSaCoParams.reserved0");
static_assert(offsetof(CurveMprSaCoParams, sliceWidth) == 12, "CurveMprSaCoParams.sliceWidth");
static_assert(offsetof(CurveMprSaCoParams, sliceHeight) == 16, "CurveMprSaCoParams.sliceHeight");
static_assert(offsetof(CurveMprSaCoParams, dstWidth) == 20, "CurveMprSaCoParams.dstWidth");
static_assert(offsetof(CurveMprSaCoParams, dstHeight) == 24, "CurveMprSaCoParams.dstHeight");
// The two strides have the same width, so only their offsets tell them apart. Exchanged, they
// would make the sampler step across lines where it should step along one.
static_assert(offsetof(CurveMprSaCoParams, sampleStride) == 28, "CurveMprSaCoParams.sampleStride");
static_assert(offsetof(CurveMprSaCoParams, lineStride) == 32, "CurveMprSaCoParams.lineStride");
static_assert(offsetof(CurveMprSaCoParams, startPos) == 36, "CurveMprSaCoParams.startPos");
static_assert(offsetof(CurveMprSaCoParams, stepPos) == 40, "CurveMprSaCoParams.stepPos");

// Ten 4-byte fields give 40 bytes with no padding at the end.
static_assert(sizeof(MprMagParams) == 40, "MprMagParams size");
static_assert(offsetof(MprMagParams, dstOffset) == 0, "MprMagParams.dstOffset");
static_assert(offsetof(MprMagParams, srcOffset) == 4, "MprMagParams.srcOffset");
static_assert(offsetof(MprMagParams, srcWidth) == 8, "MprMagParams.srcWidth");
static_assert(offsetof(MprMagParams, srcHeight) == 12, "MprMagParams.srcHeight");
static_assert(offsetof(MprMagParams, startX) == 16, "MprMagParams.startX");
static_assert(offsetof(MprMagParams, startY) == 20, "MprMagParams.startY");
static_assert(offsetof(MprMagParams, dstWidth) == 24, "MprMagParams.dstWidth");
static_assert(offsetof(MprMagParams, dstHeight) == 28, "MprMagParams.dstHeight");
static_assert(offsetof(MprMagParams, stepX) == 32, "MprMagParams.stepX");
static_assert(offsetof(MprMagParams, stepY) == 36, "MprMagParams.stepY");

// The first 40 bytes repeat the MprMagParams layout field for field. A change to a shared field
// must be made in both records to keep them parallel.
static_assert(sizeof(MprMagAParams) == 44, "MprMagAParams size");
static_assert(offsetof(MprMagAParams, dstOffset) == 0, "MprMagAParams.dstOffset");
static_assert(offsetof(MprMagAParams, srcOffset) == 4, "MprMagAParams.srcOffset");
static_assert(offsetof(MprMagAParams, srcWidth) == 8, "MprMagAParams.srcWidth");
static_assert(offsetof(MprMagAParams, srcHeight) == 12, "MprMagAParams.srcHeight");
static_assert(offsetof(MprMagAParams, startX) == 16, "MprMagAParams.startX");
static_assert(offsetof(MprMagAParams, startY) == 20, "MprMagAParams.startY");
static_assert(offsetof(MprMagAParams, dstWidth) == 24, "MprMagAParams.dstWidth");
static_assert(offsetof(MprMagAParams, dstHeight) == 28, "MprMagAParams.dstHeight");
static_assert(offsetof(MprMagAParams, stepX) == 32, "MprMagAParams.stepX");
static_assert(offsetof(MprMagAParams, stepY) == 36, "MprMagAParams.stepY");
// fillValue comes last so that the shared fields keep their offsets; 40 + 4 = 44 closes the
// record.
static_assert(offsetof(MprMagAParams, fillValue) == 40, "MprMagAParams.fillValue");

// The size adds up as 28 bytes of leading fields, 513 * 8 = 4104 bytes of points and 24 bytes of
// throughSlice: 28 + 4104 + 24 = 4156.
static_assert(sizeof(CurveMprAxialParams) == 4156, "CurveMprAxialParams size");
static_assert(offsetof(CurveMprAxialParams, tmpOffset) == 0, "CurveMprAxialParams.tmpOffset");
static_assert(offsetof(CurveMprAxialParams, volOffset) == 4, "CurveMprAxialParams.volOffset");
static_assert(offsetof(CurveMprAxialParams, reserved0) == 8, "CurveMprAxialParams.reserved0");
static_assert(offsetof(CurveMprAxialParams, sliceWidth) == 12, "CurveMprAxialParams.sliceWidth");
static_assert(offsetof(CurveMprAxialParams, sliceHeight) == 16, "CurveMprAxialParams.sliceHeight");
static_assert(offsetof(CurveMprAxialParams, sampleCount) == 20, "CurveMprAxialParams.sampleCount");
static_assert(offsetof(CurveMprAxialParams, sliceCount) == 24, "CurveMprAxialParams.sliceCount");
// The array has room for indexes 0 to 512. SampleCurve_C reads points up to sampleCount without
// checking a bound, so a count used with this array must not exceed 513.
static_assert(offsetof(CurveMprAxialParams, points) == 28, "CurveMprAxialParams.points");
// The array keeps its full length however few points are used, so throughSlice stays at 4132.
// Changing the capacity by one point moves it by 8 bytes.
static_assert(offsetof(CurveMprAxialParams, throughSlice) == 28 + 513 * 8, "CurveMprAxialParams.throughSlice");

// Trailing arrays start right after their heads, with no padding.
static_assert(sizeof(MprMagZParams) % alignof(SliceBlend) == 0 && alignof(MprMagZParams) == 4, "MprMagZParams tail");
static_assert(sizeof(MprSagiCoroParams) % alignof(SliceBlend) == 0 && alignof(MprSagiCoroParams) == 4, "MprSagiCoroParams tail");
// An alignment of 4 lets a record start at any 4-byte boundary. A pointer or 64-bit field would
// raise it to 8 on 64-bit targets and fail here.
static_assert(sizeof(MprOblAxialParams) % alignof(SliceBlend) == 0 && alignof(MprOblAxialParams) == 4, "MprOblAxialParams tail");
static_assert(sizeof(MprOblSagiCoroParams) % alignof(SliceBlend) == 0 && alignof(MprOblSagiCoroParams) == 4, "MprOblSagiCoroParams tail");
// The tail begins at byte 4156, behind the whole fixed-size point array and not behind the last
// point in use.
static_assert(sizeof(CurveMprAxialParams) % alignof(SliceBlend) == 0 && alignof(CurveMprAxialParams) == 4, "CurveMprAxialParams tail");
// 44 is not a multiple of 8, so this holds only while CurveBlendPoint needs an alignment of 4 or
// less.
static_assert(sizeof(CurveMprSaCoParams) % alignof(CurveBlendPoint) == 0 && alignof(CurveMprSaCoParams) == 4, "CurveMprSaCoParams tail");
