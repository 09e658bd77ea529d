// OpenCV peers of the zooms, on CV_16SC1 data, one thread:
//  - cv::resize INTER_LINEAR to the same output size;
//  - cv::remap INTER_LINEAR with fixed-point maps (cv::convertMaps to CV_16SC2
//    plus CV_16UC1) holding exactly the library's sample positions; the
//    bounded zoom's fill band becomes BORDER_CONSTANT with the fill value.
// Output matrices wrap buffers with the same placement as the exports' output.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_util.h"
#include "peers.h"

namespace tarvelin_bench {
namespace {

struct CvZoomState {
  Buffer src;
  Buffer dst;
  cv::Mat srcMat;
  cv::Mat dstMat;
  cv::Mat map1;  // CV_16SC2 integer positions
  cv::Mat map2;  // CV_16UC1 interpolation table indices
};

std::shared_ptr<CvZoomState> MakeState(const ZoomGeometry& g, Align a) {
  auto st = std::make_shared<CvZoomState>();
  const std::size_t srcVoxels = static_cast<std::size_t>(g.srcWidth) * g.srcHeight;
  st->src.Reset(srcVoxels, 0);
  std::memcpy(st->src.data(), SharedVolume().data() + std::size_t{150} * Volume::kSlicePitch,
              srcVoxels * sizeof(int16_t));
  st->dst.Reset(static_cast<std::size_t>(g.dstWidth) * g.dstHeight, OutputOffsetBytes(a));
  st->srcMat = cv::Mat(g.srcHeight, g.srcWidth, CV_16SC1, st->src.data());
  st->dstMat = cv::Mat(g.dstHeight, g.dstWidth, CV_16SC1, st->dst.data());
  cv::Mat mx(g.dstHeight, g.dstWidth, CV_32FC1);
  cv::Mat my(g.dstHeight, g.dstWidth, CV_32FC1);
  for (int m = 0; m < g.dstHeight; ++m) {
    const double y = (static_cast<double>(g.startY) + static_cast<double>(m) * g.stepY) / 4096.0;
    for (int n = 0; n < g.dstWidth; ++n) {
      const double x = (static_cast<double>(g.startX) + static_cast<double>(n) * g.stepX) / 4096.0;
      mx.at<float>(m, n) = static_cast<float>(x);
      my.at<float>(m, n) = static_cast<float>(y);
    }
  }
  cv::convertMaps(mx, my, st->map1, st->map2, CV_16SC2, false);
  return st;
}

}  // namespace

void RegisterOpenCvPeers(const Case& c) {
  if (!c.zoom) return;
  cv::setNumThreads(1);
  const ZoomGeometry g = *c.zoom;
  const int64_t voxels = c.outputVoxels;
  for (Align a : {Align::kA0, Align::kA2}) {
    auto st = MakeState(g, a);
    Timed(benchmark::RegisterBenchmark(
        BenchName("Peer", "cv_resize", c.name, AlignName(a)).c_str(),
        [st, voxels](benchmark::State& state) {
          cv::setNumThreads(1);
          for (auto _ : state) {
            cv::resize(st->srcMat, st->dstMat, st->dstMat.size(), 0, 0, cv::INTER_LINEAR);
            benchmark::ClobberMemory();
          }
          // The output must still be our buffer (no reallocation by OpenCV).
          if (st->dstMat.ptr<int16_t>() != st->dst.data()) state.SkipWithError("output reallocated");
          SetVoxelCounters(state, voxels);
        }));
    const int border = g.bounded ? cv::BORDER_CONSTANT : cv::BORDER_REPLICATE;
    const double fill = g.fillValue;
    Timed(benchmark::RegisterBenchmark(
        BenchName("Peer", "cv_remap", c.name, AlignName(a)).c_str(),
        [st, voxels, border, fill](benchmark::State& state) {
          cv::setNumThreads(1);
          for (auto _ : state) {
            cv::remap(st->srcMat, st->dstMat, st->map1, st->map2, cv::INTER_LINEAR, border,
                      cv::Scalar(fill));
            benchmark::ClobberMemory();
          }
          if (st->dstMat.ptr<int16_t>() != st->dst.data()) state.SkipWithError("output reallocated");
          SetVoxelCounters(state, voxels);
        }));
  }
}

}  // namespace tarvelin_bench
