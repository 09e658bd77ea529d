// Rendering planned views into images, checked or unchecked, in bands.
//
// With threads > 1 the output rows are split into bands (a few per thread)
// rendered at once on disjoint memory; the pixels are identical to a single
// call:
//   - zooms: each band copies the slice rows its samples read (and the last
//     row, the source of the two guard rows the export writes) into a buffer
//     of its own thread and renders its rows from there; the zooms write
//     every pixel, so their images are not cleared first;
//   - two-stage reformats: each band gathers the slices its rows blend into a
//     private intermediate image and writes every pixel of its own output
//     rows (these images are not cleared first either);
//   - one-pass reformats: each band renders its rows straight into an image
//     exactly 512 wide, else into 512-voxel scratch rows that it packs into
//     the image; views wider than 512 are rendered in column strips. These
//     images are not cleared first: the bands write every pixel.
//
// The bands run on a pool of worker threads started on first use and kept
// for the life of the process, shared by every caller; the calling thread
// renders bands too, so a band may itself render in bands.
#ifndef TARVELIN_TOOLKIT_RENDER_H_
#define TARVELIN_TOOLKIT_RENDER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarvelin/plan.h"
#include "tarvelin/volume.h"

namespace tarvelin::toolkit {

// An allocator whose resize(n) leaves new elements uninitialised (a value
// given to the constructor, assign or resize is still written). A view whose
// bands write every pixel would otherwise be zero-filled by the calling
// thread before any band starts, a serial part as long as a band.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() noexcept = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using Pixels = std::vector<int16_t, UninitializedAllocator<int16_t>>;

// A rendered view: packed rows of int16 pixels.
struct Image {
  int32_t width = 0, height = 0;
  double spacingX = 1, spacingY = 1;  // mm per pixel
  Pixels pixels;
  int16_t at(int32_t x, int32_t y) const {
    return pixels[size_t(y) * size_t(width) + size_t(x)];
  }
};

struct RenderOptions {
  int threads = 1;      // bands of output rows rendered at once
  bool checked = true;  // verify every call's extents before making it
};

Image Render(const Volume& volume, const AxialPlan& plan, const RenderOptions& options = {});
Image Render(const Volume& volume, const OrthoPlan& plan, const RenderOptions& options = {});
Image Render(const Volume& volume, const ObliquePlan& plan, const RenderOptions& options = {});
Image Render(const Volume& volume, const TiltedPlan& plan, const RenderOptions& options = {});
Image Render(const Volume& volume, const CurvedPlan& plan, const RenderOptions& options = {});
Image Render(const Volume& volume, const CurvedSaCoPlan& plan, const RenderOptions& options = {});

// The views rendered into `into`, whose pixel storage is reused (a frame loop
// then allocates nothing): it is resized to the view and every pixel is
// written, whatever it held before.
void RenderInto(const Volume& volume, const AxialPlan& plan, const RenderOptions& options,
                Image& into);
void RenderInto(const Volume& volume, const OrthoPlan& plan, const RenderOptions& options,
                Image& into);
void RenderInto(const Volume& volume, const ObliquePlan& plan, const RenderOptions& options,
                Image& into);
void RenderInto(const Volume& volume, const CurvedPlan& plan, const RenderOptions& options,
                Image& into);
void RenderInto(const Volume& volume, const TiltedPlan& plan, const RenderOptions& options,
                Image& into);
void RenderInto(const Volume& volume, const CurvedSaCoPlan& plan, const RenderOptions& options,
                Image& into);

// Pixel storage the caller owns: `height` rows of `width` pixels, row y
// starting at data + y * rowStride (rowStride >= width; rows may be spaced,
// as the rows of a part of a larger image are). The RenderInto overloads
// below write every pixel of it and nothing outside it, straight from the
// bands (no intermediate image, no copy on the calling thread).
struct PixelTarget {
  int16_t* data = nullptr;
  int64_t rowStride = 0;  // pixels from the start of one row to the next
  int32_t width = 0, height = 0;
};

// A target holding img's pixels (packed rows).
PixelTarget TargetOf(Image& img);
// Throws PlanError unless `target` is `width` x `height` (the view's size)
// with a usable row stride and storage.
void CheckTarget(const PixelTarget& target, int32_t width, int32_t height);

// The views rendered into caller storage, checked first against the plan's
// size (CheckTarget); the pixels are those Render gives.
void RenderInto(const Volume& volume, const AxialPlan& plan, const RenderOptions& options,
                const PixelTarget& into);
void RenderInto(const Volume& volume, const OrthoPlan& plan, const RenderOptions& options,
                const PixelTarget& into);
void RenderInto(const Volume& volume, const ObliquePlan& plan, const RenderOptions& options,
                const PixelTarget& into);
void RenderInto(const Volume& volume, const CurvedPlan& plan, const RenderOptions& options,
                const PixelTarget& into);
void RenderInto(const Volume& volume, const TiltedPlan& plan, const RenderOptions& options,
                const PixelTarget& into);
void RenderInto(const Volume& volume, const CurvedSaCoPlan& plan, const RenderOptions& options,
                const PixelTarget& into);

// Splits [0, rows) into at most `bands` contiguous ranges of near-equal size
// and runs fn(band, begin, end) for each, concurrently when bands > 1.
// Exceptions from any band are rethrown after all have finished.
void ForEachBand(int32_t rows, int bands,
                 const std::function<void(int band, int32_t begin, int32_t end)>& fn);
// The same bands on at most `threads` threads (the calling one included):
// more bands than threads let fast threads take over the last bands of
// slow ones.
void ForEachBand(int32_t rows, int bands, int threads,
                 const std::function<void(int band, int32_t begin, int32_t end)>& fn);

}  // namespace tarvelin::toolkit

#endif  // TARVELIN_TOOLKIT_RENDER_H_
