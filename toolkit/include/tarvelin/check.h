// Checked calls: the exact voxels an export reads and writes.
//
// The exports test nothing; a wrong offset or size reads or writes past a
// buffer. AccessesOf(block) lists, for one call, every range of voxels the
// call touches in each of its buffers (neighbours of bilinear samples, guard
// rows of the zooms, the intermediate image of the two-stage reformats and
// the 512-voxel rows of the one-pass reformats included), counted from the
// pointer the export receives. Checked(...) compares them with the extent the
// caller states for each buffer and throws CheckError naming the buffer, the
// parameters and the range before anything is touched; the plain exports
// remain the unchecked path.
#ifndef TARVELIN_TOOLKIT_CHECK_H_
#define TARVELIN_TOOLKIT_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarvelin.h"

namespace tarvelin::toolkit {

class CheckError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Buffer { kDst, kSrc, kTmp, kVol };
const char* BufferName(Buffer b);

// Voxels [first, last] of one buffer, relative to the pointer passed.
struct Access {
  Buffer buffer;
  bool write;
  int64_t first, last;
  std::string params;  // the parameters that place this range
};

// The usable voxels of a buffer, relative to the pointer passed: [lo, hi).
// Extent{n} is a buffer of n voxels passed at its start.
struct Extent {
  int64_t lo = 0, hi = 0;
  Extent() = default;
  explicit Extent(size_t voxels) : lo(0), hi(int64_t(voxels)) {}
  Extent(int64_t l, int64_t h) : lo(l), hi(h) {}
};

// Access lists. Parameters outside an export's interface (a negative zoom
// size, more than 513 curve points) throw CheckError.
std::vector<Access> AccessesOf(const MprMagParams& p);
std::vector<Access> AccessesOf(const MprMagAParams& p);
std::vector<Access> AccessesOf(const MprMagZParams& p);  // blends follow the head
std::vector<Access> AccessesOf(const MprSagiCoroParams& p);
std::vector<Access> AccessesOf(const MprOblAxialParams& p);
std::vector<Access> AccessesOf(const MprOblSagiCoroParams& p);
std::vector<Access> AccessesOf(const CurveMprAxialParams& p);
std::vector<Access> AccessesOf(const CurveMprSaCoParams& p);

// The strided fill and copies take their geometry as arguments.
std::vector<Access> MemClearAccesses(int32_t dstOffset, int32_t width, int32_t height,
                                     int32_t dstPitch);
std::vector<Access> MemToMemAccesses(int32_t dstOffset, int32_t srcOffset, int32_t dstPitch,
                                     int32_t srcPitch, int32_t width, int32_t height);
std::vector<Access> MemToMemTAccesses(int32_t dstOffset, int32_t srcOffset, int32_t dstPitch,
                                      int32_t width, int32_t height, int32_t srcElementStep,
                                      int32_t srcRowStep);

// Throws CheckError for the first access outside its buffer's extent:
// "<export>: <reads|writes> <buffer> voxels [a, b] (<params>) outside the
// buffer [lo, hi)".
void Check(const char* name, const std::vector<Access>& accesses, Extent dst, Extent src,
           Extent tmp = {}, Extent vol = {});

// Check, then for the two-stage reformats (MprSagiCoro, MprOblAxial,
// CurveMprAxial) that the second stage reads only intermediate voxels the
// first writes: every test their checked forms make before calling. A host
// that makes the output or intermediate buffer for a call from its access
// list checks the extents it will make first, and allocates nothing for a
// call that would be refused.
void CheckTwoStage(const char* name, const std::vector<Access>& accesses, Extent dst,
                   Extent tmp, Extent vol);

// Checked forms of the exports: verify, then call.
int32_t CheckedMprMag(int16_t* dst, Extent dstExt, int16_t* src, Extent srcExt,
                      const MprMagParams* p);
int32_t CheckedMprMagA(int16_t* dst, Extent dstExt, int16_t* src, Extent srcExt,
                       const MprMagAParams* p);
int32_t CheckedMprMagZ(int16_t* dst, Extent dstExt, const int16_t* src, Extent srcExt,
                       const MprMagZParams* p);
int32_t CheckedMprSagiCoro(int16_t* dst, Extent dstExt, int16_t* tmp, Extent tmpExt,
                           const int16_t* vol, Extent volExt, const MprSagiCoroParams* p);
int32_t CheckedMprOblAxial(int16_t* dst, Extent dstExt, int16_t* tmp, Extent tmpExt,
                           const int16_t* vol, Extent volExt, const MprOblAxialParams* p);
int32_t CheckedMprOblSagiCoro(int16_t* dst, Extent dstExt, const int16_t* vol, Extent volExt,
                              const MprOblSagiCoroParams* p);
int32_t CheckedCurveMprAxial(int16_t* dst, Extent dstExt, int16_t* tmp, Extent tmpExt,
                             const int16_t* vol, Extent volExt, const CurveMprAxialParams* p);
int32_t CheckedMemClear(int16_t* dst, Extent dstExt, int32_t dstOffset, int32_t width,
                        int32_t height, int32_t dstPitch, int32_t value);
int32_t CheckedMemToMem(int16_t* dst, Extent dstExt, const int16_t* src, Extent srcExt,
                        int32_t dstOffset, int32_t srcOffset, int32_t dstPitch, int32_t srcPitch,
                        int32_t width, int32_t height);
int32_t CheckedMemToMemT(int16_t* dst, Extent dstExt, const int16_t* src, Extent srcExt,
                         int32_t dstOffset, int32_t srcOffset, int32_t dstPitch, int32_t srcPitch,
                         int32_t width, int32_t height, int32_t srcElementStep,
                         int32_t srcRowStep);
int32_t CheckedCurveMprSaCo(int16_t* dst, Extent dstExt, const int16_t* vol, Extent volExt,
                            const CurveMprSaCoParams* p);

}  // namespace tarvelin::toolkit

#endif  // TARVELIN_TOOLKIT_CHECK_H_
