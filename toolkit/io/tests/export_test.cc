// Exports say what they hold: planes --step mm apart lie exactly that far
// apart, their pixels are the volume at those positions, and the DICOM tags
// and the NIfTI header (each read back on its own, not through the writer's
// code) give the same positions and spacing.
#include <gtest/gtest.h>

#include <gdcmAttribute.h>
#include <gdcmReader.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tarvelin/export.h"
#include "tarvelin/geometry.h"
#include "test_util.h"

namespace tarvelin::toolkit {
namespace {

using testing::TempDir;

constexpr double kPi = 3.14159265358979323846;

// 21 x 17 x 9 voxels of 0.488 mm in-slice, slices at uneven heights, turned
// 20 degrees about the patient's z and placed away from the origin. Voxel
// (i, j, k) holds 40 times its index along `axis`, so a plane's pixels say
// where along that axis it lies.
Volume Ramp(int axis) {
  const double c = std::cos(20 * kPi / 180), s = std::sin(20 * kPi / 180);
  Volume v({21, 17, 9}, {0.488, 0.488, 1.25}, {-50, 30, 100},
           Mat3{{{c, -s, 0}, {s, c, 0}, {0, 0, 1}}});
  v.setSlicePositions({0, 1.25, 2.5, 3, 5, 6.25, 7.5, 8.75, 10});
  for (int32_t k = 0; k < 9; ++k)
    for (int32_t j = 0; j < 17; ++j)
      for (int32_t i = 0; i < 21; ++i)
        v.at(i, j, k) = int16_t(40 * (axis == 0 ? i : axis == 1 ? j : k));
  return v;
}

// The grid index (fractional) of a position in voxel mm along `axis`.
double GridIndex(const Volume& v, int axis, double mm) {
  if (axis < 2) return mm / v.spacing()[size_t(axis)];
  int32_t k = 0;
  while (k + 2 < v.slices() && v.slicePosition(k + 1) <= mm) ++k;
  return k + (mm - v.slicePosition(k)) / (v.slicePosition(k + 1) - v.slicePosition(k));
}

Vec3 ReadTriple(const gdcm::DataSet& ds) {
  gdcm::Attribute<0x0020, 0x0032> ipp;
  ipp.SetFromDataSet(ds);
  return {ipp[0], ipp[1], ipp[2]};
}

template <class T>
T At(const std::vector<char>& bytes, size_t offset) {
  T x;
  std::memcpy(&x, bytes.data() + offset, sizeof x);
  return x;
}

struct StackCase {
  const char* what;
  ViewKind kind;
  int axis;
  double step;
};

TEST(Export, PlanesLieExactlyStepApartAndTheTagsSaySo) {
  const StackCase cases[] = {
      {"coronal every 2 mm", ViewKind::kCoronal, 1, 2},
      {"sagittal every 2 mm", ViewKind::kSagittal, 0, 2},
      {"sagittal every 0.3 mm", ViewKind::kSagittal, 0, 0.3},
      {"axial every 2 mm over uneven slices", ViewKind::kAxial, 2, 2},
  };
  for (const StackCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Volume v = Ramp(c.axis);
    ViewRequest r;
    r.kind = c.kind;
    const ReformatStack stack = ParallelStack(v, r, c.step);
    const double span = VoxelMmExtent(v)[size_t(c.axis)];
    ASSERT_EQ(stack.images.size(), size_t(std::floor(span / c.step + 1e-9)) + 1);
    EXPECT_EQ(stack.step, c.step);
    // Where plane n must lie: n * step along the axis from the first voxel.
    auto expected = [&](size_t n) {
      Vec3 mm{0, 0, 0};
      mm[size_t(c.axis)] = double(n) * c.step;
      return mm;
    };
    for (size_t n = 0; n < stack.images.size(); ++n) {
      const ReformatImage& im = stack.images[n];
      // Pixel (0, 0) lies on the plane n * step from the first voxel.
      const Vec3 mm = ToVoxelMm(v, im.position, Frame::kLps);
      EXPECT_NEAR(mm[size_t(c.axis)], expected(n)[size_t(c.axis)], 1e-9) << n;
      // The pixels are the ramp there: 40 per grid step, plus the one the
      // views' own rounding adds, within the 1/128-voxel blend.
      const double value = 40 * GridIndex(v, c.axis, double(n) * c.step) + 1;
      const Image& img = im.image;
      EXPECT_NEAR(img.at(img.width / 2, img.height / 2), value, 1.0) << n;
    }
    // Read back: DICOM positions and spacing tags by GDCM.
    TempDir dir;
    DerivedSeriesOptions d;
    d.sliceThickness = stack.step;
    WriteDerivedSeries(v, stack.images, dir.file("series"), d);
    std::vector<Vec3> ipp;
    for (size_t n = 0; n < stack.images.size(); ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "image_%04d.dcm", int(n));
      gdcm::Reader reader;
      reader.SetFileName((dir.path() / "series" / name).string().c_str());
      ASSERT_TRUE(reader.Read()) << name;
      const gdcm::DataSet& ds = reader.GetFile().GetDataSet();
      ipp.push_back(ReadTriple(ds));
      gdcm::Attribute<0x0018, 0x0050> thickness;
      thickness.SetFromDataSet(ds);
      EXPECT_DOUBLE_EQ(thickness.GetValue(), c.step);
      gdcm::Attribute<0x0018, 0x0088> between;
      between.SetFromDataSet(ds);
      EXPECT_NEAR(between.GetValue(), c.step, 1e-6);
      gdcm::Attribute<0x0028, 0x0030> pixel;
      pixel.SetFromDataSet(ds);
      EXPECT_NEAR(pixel[1], stack.images[n].image.spacingX, 1e-9);
      EXPECT_NEAR(ToVoxelMm(v, ipp.back(), Frame::kLps)[size_t(c.axis)], double(n) * c.step, 1e-4);
    }
    for (size_t n = 1; n < ipp.size(); ++n) {
      const Vec3 g{ipp[n][0] - ipp[n - 1][0], ipp[n][1] - ipp[n - 1][1], ipp[n][2] - ipp[n - 1][2]};
      EXPECT_NEAR(std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]), c.step, 1e-4) << n;
    }
    // Read back: the NIfTI header's slice spacing and placement by hand.
    const std::string nii = dir.file("stack.nii");
    EXPECT_EQ(WriteReformatNifti(stack.images, nii), "");
    std::ifstream in(nii, std::ios::binary);
    std::vector<char> h(352);
    in.read(h.data(), 352);
    EXPECT_EQ(At<int16_t>(h, 46), int16_t(stack.images.size()));  // dim[3]
    EXPECT_NEAR(At<float>(h, 88), c.step, 1e-5);                  // pixdim[3]
    double column = 0;  // length of the sform's slice column
    for (int row = 0; row < 3; ++row) column += std::pow(At<float>(h, 280 + 16 * size_t(row) + 8), 2);
    EXPECT_NEAR(std::sqrt(column), c.step, 1e-4);
    EXPECT_NEAR(At<float>(h, 280 + 12), -ipp[0][0], 1e-3);  // RAS: x and y negated
    EXPECT_NEAR(At<float>(h, 296 + 12), -ipp[0][1], 1e-3);
    EXPECT_NEAR(At<float>(h, 312 + 12), ipp[0][2], 1e-3);
  }
}

TEST(Export, EveryGridPlaneIsThatPlanesOwnView) {
  const Volume v = Ramp(0);
  ViewRequest r;
  r.kind = ViewKind::kSagittal;
  const ReformatStack stack = ParallelStack(v, r, 0);
  ASSERT_EQ(stack.images.size(), 21u);
  EXPECT_DOUBLE_EQ(stack.step, 0.488);
  EXPECT_NEAR(stack.minGap, 0.488, 1e-12);
  EXPECT_NEAR(stack.maxGap, 0.488, 1e-12);
  ViewRequest axial;
  axial.kind = ViewKind::kAxial;
  const ReformatStack slices = ParallelStack(v, axial, 0);
  EXPECT_DOUBLE_EQ(slices.minGap, 0.5);
  EXPECT_DOUBLE_EQ(slices.maxGap, 2);
  for (int32_t k = 0; k < 21; ++k) {
    ViewRequest q = r;
    q.position = k * 0.488;
    q.frame = Frame::kVoxelMm;
    EXPECT_EQ(stack.images[size_t(k)].image.pixels, RenderView(v, q).pixels) << k;
  }
  // A step that is a whole number of columns: grid planes only.
  const ReformatStack every3 = ParallelStack(v, r, 3 * 0.488);
  ASSERT_EQ(every3.images.size(), 7u);
  for (size_t n = 0; n < 7; ++n) EXPECT_EQ(every3.images[n].image.pixels, stack.images[3 * n].image.pixels);
}

// The planes take the view's zoom and size; their positions stay exact.
TEST(Export, ZoomedAndSizedPlanes) {
  const Volume v = Ramp(0);
  ViewRequest r;
  r.kind = ViewKind::kCoronal;
  r.zoom = 2;
  r.width = 50;
  r.height = 40;
  const ReformatStack stack = ParallelStack(v, r, 1.5);
  ASSERT_EQ(stack.images.size(), 6u);  // 7.808 mm of rows
  for (size_t n = 0; n < stack.images.size(); ++n) {
    const ReformatImage& im = stack.images[n];
    EXPECT_EQ(im.image.width, 50);
    EXPECT_EQ(im.image.height, 40);
    EXPECT_NEAR(im.image.spacingX, 0.244, 1e-12);
    // (Zoomed, the last row is sampled a thousandth of a voxel inside it.)
    EXPECT_NEAR(ToVoxelMm(v, im.position, Frame::kLps)[1], 1.5 * double(n), 0.001 * 0.488);
    // Pixel (0, 0) is where the geometry of the request puts it.
    ViewRequest q = r;
    q.frame = Frame::kVoxelMm;
    q.position = 0.488 * std::floor(1.5 * double(n) / 0.488);
    const ViewGeometry g = GeometryOf(v, q);
    const Vec3 a = ToVoxelMm(v, im.position, Frame::kLps), b = ToVoxelMm(v, g.origin, Frame::kLps);
    EXPECT_NEAR(a[0], b[0], 1e-9);
    EXPECT_NEAR(a[2], b[2], 1e-9);
  }
}

TEST(Export, NiftiNotesNameWhatIsApproximate) {
  TempDir dir;
  // A flat stack of every column: exact, no note.
  const Volume v = Ramp(0);
  ViewRequest r;
  r.kind = ViewKind::kSagittal;
  EXPECT_EQ(WriteReformatNifti(ParallelStack(v, r, 0).images, dir.file("s.nii")), "");
  // Every slice of uneven slices: parallel, unevenly spaced.
  r.kind = ViewKind::kAxial;
  const std::string uneven = WriteReformatNifti(ParallelStack(v, r, 0).images, dir.file("a.nii"));
  EXPECT_NE(uneven.find("planes unevenly spaced (0.5 to 2 mm apart)"), std::string::npos) << uneven;
  EXPECT_EQ(uneven.find("curved"), std::string::npos) << uneven;
  // Planes that turn: curved.
  std::vector<ReformatImage> turned = ParallelStack(v, r, 2).images;
  turned[1].rowDirection = {0, 1, 0};
  turned[1].columnDirection = {0, 0, -1};
  EXPECT_NE(WriteReformatNifti(turned, dir.file("c.nii")).find("a curved stack"), std::string::npos);
}

// The NIfTI export takes its name only if it is still free when complete: a
// link planted there while the planes are rendered is neither followed nor
// replaced (it once was, between the existence check and the writer's own).
TEST(Export, NiftiFollowsNoLinkPlantedWhileItIsWritten) {
  const Volume v = Ramp(0);
  ViewRequest r;
  r.kind = ViewKind::kSagittal;
  for (const char* name : {"s.nii", "s.nii.gz"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    testing::WriteText(dir.file("victim"), "precious");
    const std::string path = dir.file(name);
    PlaneStack planes = ParallelPlanes(v, r, 0);
    const auto render = planes.render;
    planes.render = [&](size_t k) {
      if (k == 1) std::filesystem::create_symlink(dir.file("victim"), path);
      return render(k);
    };
    try {
      WriteReformatNifti(planes, path);
      ADD_FAILURE() << "written";
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find("not overwritten"), std::string::npos) << e.what();
    }
    std::ifstream in(dir.file("victim"));
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "precious");
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_NE(e.path().filename().string()[0], '.') << e.path();  // no temporary left
      ++entries;
    }
    EXPECT_EQ(entries, 2u);
  }
}

// The DICOM series of a writer that never overwrites (the viewer's export)
// takes its name only if it is still free when complete: an empty folder
// planted there while the planes are rendered stays as it is (rename(2)
// would have replaced it). Without kNever, an empty folder there at the
// start receives the series, as it always did.
TEST(Export, ANeverOverwritingSeriesLeavesAFolderPlantedWhileItIsWritten) {
  const Volume v = Ramp(0);
  ViewRequest r;
  r.kind = ViewKind::kSagittal;
  TempDir dir;
  const std::string path = dir.file("series");
  PlaneStack planes = ParallelPlanes(v, r, 0);
  const auto render = planes.render;
  planes.render = [&](size_t k) {
    if (k == 1) std::filesystem::create_directory(path);
    return render(k);
  };
  DerivedSeriesOptions d;
  d.overwrite = Overwrite::kNever;
  try {
    WriteDerivedSeries(v, planes, path, d);
    ADD_FAILURE() << "written";
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("appeared while it was written; not overwritten"), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_TRUE(std::filesystem::is_empty(path));
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();  // no hidden folder left
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  // There from the start: refused before any plane is rendered.
  size_t rendered = 0;
  planes.render = [&](size_t k) {
    ++rendered;
    return render(k);
  };
  EXPECT_THROW(WriteDerivedSeries(v, planes, path, d), InputError);
  EXPECT_EQ(rendered, 0u);
  // The default takes an empty folder that is there at the start.
  WriteDerivedSeries(v, planes, path, DerivedSeriesOptions{});
  EXPECT_FALSE(std::filesystem::is_empty(path));
}

// The writers render each plane once, in order, and the streamed stack
// writes the same bytes as the stack rendered whole.
TEST(Export, StreamedStacksWriteWhatTheWholeStackWrites) {
  const Volume v = Ramp(1);
  ViewRequest r;
  r.kind = ViewKind::kCoronal;
  TempDir dir;
  PlaneStack planes = ParallelPlanes(v, r, 0.7);
  std::vector<size_t> order;
  const auto render = planes.render;
  planes.render = [&](size_t k) {
    order.push_back(k);
    return render(k);
  };
  WriteReformatNifti(planes, dir.file("streamed.nii.gz"));
  WriteReformatNifti(ParallelStack(v, r, 0.7).images, dir.file("whole.nii.gz"));
  std::vector<size_t> expected(planes.places.size());
  for (size_t k = 0; k < expected.size(); ++k) expected[k] = k;
  EXPECT_EQ(order, expected);
  const auto slurp = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(slurp(dir.file("streamed.nii.gz")), slurp(dir.file("whole.nii.gz")));
  order.clear();
  DerivedSeriesOptions d;
  WriteDerivedSeries(v, planes, dir.file("series"), d);
  EXPECT_EQ(order, expected);
}

TEST(Export, BadStepsAndKindsAreRefused) {
  const Volume v = Ramp(0);
  ViewRequest r;
  r.kind = ViewKind::kSagittal;
  EXPECT_THROW(ParallelStack(v, r, -1), PlanError);
  EXPECT_THROW(ParallelStack(v, r, std::nan("")), PlanError);
  try {
    ParallelStack(v, r, 1e-9);
    ADD_FAILURE() << "no error";
  } catch (const PlanError& e) {
    EXPECT_NE(std::string(e.what()).find("the export would have 9760000001 planes"), std::string::npos)
        << e.what();
  }
  r.kind = ViewKind::kOblique;
  EXPECT_THROW(ParallelStack(v, r, 1), PlanError);
}

}  // namespace
}  // namespace tarvelin::toolkit
