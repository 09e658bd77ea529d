// VTK peers: vtkImageReslice with linear and nearest-neighbour interpolation
// on VTK_SHORT data, one thread, for the planes across slices (the shared
// volume, wrapped without a copy) and for the 2x zoom (one slice).
//
// VTK allocates its own output image, so these rows carry the placement
// "own" instead of an alignment variant.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include <vtkImageData.h>
#include <vtkImageReslice.h>
#include <vtkMultiThreader.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkShortArray.h>
#include <vtkSmartPointer.h>

#include "bench_util.h"
#include "peers.h"

namespace tarvelin_bench {
namespace {

struct VtkState {
  Buffer slice;  // the zoom's source slice (the planes use the shared volume)
  vtkSmartPointer<vtkImageData> input;
  vtkSmartPointer<vtkImageReslice> reslice;
};

void SingleThreaded() {
  // Each reslice also runs with SMP off and one thread of its own
  // (NewReslice); this caps the multithreader of every other algorithm.
  vtkMultiThreader::SetGlobalMaximumNumberOfThreads(1);
}

// Wraps voxels as a VTK image without copying them (VTK must not free them).
vtkSmartPointer<vtkImageData> WrapShorts(const int16_t* voxels, int nx, int ny, int nz,
                                         double sz) {
  auto arr = vtkSmartPointer<vtkShortArray>::New();
  arr->SetNumberOfComponents(1);
  arr->SetArray(const_cast<short*>(reinterpret_cast<const short*>(voxels)),
                static_cast<vtkIdType>(nx) * ny * nz, 1);
  auto img = vtkSmartPointer<vtkImageData>::New();
  img->SetDimensions(nx, ny, nz);
  img->SetSpacing(1.0, 1.0, sz);
  img->SetOrigin(0.0, 0.0, 0.0);
  img->GetPointData()->SetScalars(arr);
  return img;
}

vtkSmartPointer<vtkImageReslice> NewReslice(vtkImageData* input, bool linear) {
  auto r = vtkSmartPointer<vtkImageReslice>::New();
  r->SetInputData(input);
  r->SetOutputDimensionality(2);
  if (linear)
    r->SetInterpolationModeToLinear();
  else
    r->SetInterpolationModeToNearestNeighbor();
  r->SetNumberOfThreads(1);
  r->SetEnableSMP(false);
  return r;
}

void RegisterOne(const std::string& name, std::shared_ptr<VtkState> st, int64_t voxels,
                 int dstWidth, int dstHeight) {
  Timed(benchmark::RegisterBenchmark(
      name.c_str(),
      [st, voxels, dstWidth, dstHeight](benchmark::State& state) {
        SingleThreaded();
        for (auto _ : state) {
          st->reslice->Modified();
          st->reslice->Update();
          benchmark::DoNotOptimize(st->reslice->GetOutput()->GetScalarPointer());
        }
        int dims[3];
        st->reslice->GetOutput()->GetDimensions(dims);
        if (dims[0] != dstWidth || dims[1] != dstHeight || dims[2] != 1)
          state.SkipWithError("vtkImageReslice output has the wrong size");
        if (st->reslice->GetOutput()->GetScalarType() != VTK_SHORT) {
          state.SkipWithError("vtkImageReslice output is not short");
          return;
        }
        // Share of the output that is background: shows the peer samples the
        // same region as the export (0 for the upright plane and the zoom).
        const short* out = static_cast<const short*>(st->reslice->GetOutput()->GetScalarPointer());
        const short bg = static_cast<short>(st->reslice->GetBackgroundLevel());
        int64_t background = 0;
        for (int64_t i = 0; i < voxels; ++i) background += out[i] == bg ? 1 : 0;
        state.counters["background"] =
            benchmark::Counter(static_cast<double>(background) / static_cast<double>(voxels));
        SetVoxelCounters(state, voxels);
      }));
}

}  // namespace

void RegisterVtkPeers(const Case& c) {
  const bool zoom2x = c.zoom && c.name == "zoom2x";
  if (!c.plane && !zoom2x) return;
  SingleThreaded();
  for (bool linear : {true, false}) {
    auto st = std::make_shared<VtkState>();
    int w = 0, h = 0;
    if (c.plane) {
      const PlaneGeometry& g = *c.plane;
      w = g.dstWidth;
      h = g.dstHeight;
      st->input = WrapShorts(SharedVolume().data(), Volume::kWidth, Volume::kHeight,
                             Volume::kSlices, g.sliceSpacing);
      st->reslice = NewReslice(st->input, linear);
      // Plane axes in world units (in-slice voxels): along a row, and from one
      // row to the next (square pixels, so both have unit length).
      const double ux = g.stepX / 4096.0, uy = g.stepY / 4096.0, uz = 0.0;
      const double dz = (g.sliceZ[1] - g.sliceZ[0]) * g.sliceSpacing;
      const double vx = g.rowStepX / 4096.0, vy = g.rowStepY / 4096.0, vz = dz;
      const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
      st->reslice->SetResliceAxesDirectionCosines(ux, uy, uz, vx, vy, vz, nx, ny, nz);
      st->reslice->SetResliceAxesOrigin(g.startX / 4096.0, g.startY / 4096.0,
                                        g.sliceZ[0] * g.sliceSpacing);
      st->reslice->SetOutputOrigin(0.0, 0.0, 0.0);
      st->reslice->SetOutputSpacing(1.0, 1.0, 1.0);
      st->reslice->SetOutputExtent(0, w - 1, 0, h - 1, 0, 0);
      st->reslice->SetBackgroundLevel(g.fillValue);
    } else {
      const ZoomGeometry& g = *c.zoom;
      w = g.dstWidth;
      h = g.dstHeight;
      const std::size_t n = static_cast<std::size_t>(g.srcWidth) * g.srcHeight;
      st->slice.Reset(n, 0);
      std::memcpy(st->slice.data(), SharedVolume().data() + std::size_t{150} * Volume::kSlicePitch,
                  n * sizeof(int16_t));
      st->input = WrapShorts(st->slice.data(), g.srcWidth, g.srcHeight, 1, 1.0);
      st->reslice = NewReslice(st->input, linear);
      st->reslice->SetOutputOrigin(g.startX / 4096.0, g.startY / 4096.0, 0.0);
      st->reslice->SetOutputSpacing(g.stepX / 4096.0, g.stepY / 4096.0, 1.0);
      st->reslice->SetOutputExtent(0, w - 1, 0, h - 1, 0, 0);
    }
    RegisterOne(BenchName("Peer", linear ? "vtk_linear" : "vtk_nearest", c.name, "own"), st,
                c.outputVoxels, w, h);
  }
}

}  // namespace tarvelin_bench
