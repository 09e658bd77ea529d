// 4-D DICOM series and Siemens mosaics, on synthetic series: the toolkit's
// writer makes the files, GDCM patches in what scanners add (temporal
// positions, trigger times, b-values, cardiac phases, the mosaic's Image
// Type and CSA header).
#include <gtest/gtest.h>

#include <gdcmAttribute.h>
#include <gdcmItem.h>
#include <gdcmReader.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmWriter.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "dicom_edit_util.h"
#include "dicom_internal.h"
#include "dicom_stream_util.h"
#include "geometry_util.h"
#include "tarvelin/io.h"
#include "test_util.h"

namespace tarvelin::toolkit {
namespace {

using testing::Edit;
using testing::ErrorOf;
using testing::ExpectCanonicalAxes;
using testing::ExpectSameAnatomy;
using testing::HasNote;
using testing::NumberedVolume;
using testing::PutText;
using testing::TempDir;

Volume OpenAt(const std::string& path, int32_t volume) {
  InputOptions in{path, std::nullopt, ""};
  in.volume = volume;
  return OpenVolume(in);
}

// Volume `v` of a synthetic series: the same positions, other values.
Volume Source(int32_t v, const Mat3& dir = kIdentityDirection) {
  Volume src = NumberedVolume({4, 3, 4}, {0.9, 0.8, 2.5}, {-20, 10, 30}, dir);
  for (int16_t& x : src.voxels()) x = int16_t(x + 1000 * v);
  return src;
}

// Writes `volumes` volumes of one series under `root` (one folder each),
// numbering the instances through the series and calling `tag(ds, volume,
// slice)` on every file.
void WriteSeries(const std::string& root, int32_t volumes,
                 const std::function<void(gdcm::DataSet&, int32_t, int32_t)>& tag,
                 const std::string& modality = "MR") {
  DicomWriteOptions o;
  o.seriesUid = "1.2.826.0.1.3680043.2.1125.77";
  o.modality = modality;
  for (int32_t v = 0; v < volumes; ++v) {
    const std::string dir = root + "/v" + std::to_string(v);
    WriteDicomSeries(Source(v), dir, o);
    for (int32_t k = 0; k < 4; ++k) {
      char name[32];
      std::snprintf(name, sizeof name, "/slice_%04d.dcm", int(k));
      Edit(dir + name, [&](gdcm::DataSet& ds) {
        PutText(ds, 0x0020, 0x0013, gdcm::VR::IS, std::to_string(v * 4 + k + 1));
        tag(ds, v, k);
      });
    }
  }
}

gdcm::DataElement Sequence(uint16_t group, uint16_t element, const std::vector<gdcm::DataSet>& items);

struct KeyCase {
  const char* name;
  std::function<void(gdcm::DataSet&, int32_t volume, int32_t slice)> tag;
  // Which written volume each read volume is, and its label.
  std::vector<int32_t> order;
  std::vector<std::string> labels;
  const char* by;
  std::string modality = "MR";
};

// Each field that tells volumes apart, alone, on a series of three volumes
// at the same four positions: each read volume is the written one the field
// puts there, with its label, and the decoder child and an in-process read
// agree.
TEST(Dicom4D, EachFieldSplitsASeriesIntoItsVolumes) {
  const KeyCase cases[] = {
      {"Temporal Position Identifier, written backwards",
       [](gdcm::DataSet& ds, int32_t v, int32_t) {
         PutText(ds, 0x0020, 0x0100, gdcm::VR::IS, std::to_string(3 - v));
       },
       {2, 1, 0}, {}, "Temporal Position Identifier"},
      {"Acquisition Number",
       [](gdcm::DataSet& ds, int32_t v, int32_t) {
         PutText(ds, 0x0020, 0x0012, gdcm::VR::IS, std::to_string(v + 7));
       },
       {0, 1, 2}, {}, "Acquisition Number"},
      {"Trigger Time, with an Acquisition Number shared by all",
       [](gdcm::DataSet& ds, int32_t v, int32_t) {
         PutText(ds, 0x0020, 0x0012, gdcm::VR::IS, "1");
         PutText(ds, 0x0018, 0x1060, gdcm::VR::DS, std::to_string(800 - 400 * v));
       },
       {2, 1, 0}, {"0.000 s", "0.400 s", "0.800 s"}, "Trigger Time"},
      {"b-value and gradient direction (two volumes of one b-value)",
       [](gdcm::DataSet& ds, int32_t v, int32_t) {
         gdcm::Attribute<0x0018, 0x9087> b{v == 0 ? 0.0 : 1000.0};
         ds.Replace(b.GetAsDataElement());
         gdcm::Attribute<0x0018, 0x9089> g;
         const double dirs[3][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
         g.SetValues(dirs[v], 3);
         ds.Replace(g.GetAsDataElement());
       },
       {0, 1, 2}, {"b=0 (0, 0, 0)", "b=1000 (1, 0, 0)", "b=1000 (0, 1, 0)"}, "b-value"},
      {"b-value and direction in the MR Diffusion Sequence",
       [](gdcm::DataSet& ds, int32_t v, int32_t) {
         gdcm::DataSet item;
         gdcm::Attribute<0x0018, 0x9087> b{500.0 * (2 - v)};
         item.Insert(b.GetAsDataElement());
         gdcm::Attribute<0x0018, 0x9089> g;
         const double dir[3] = {0, 0, 1};
         g.SetValues(dir, 3);
         item.Insert(g.GetAsDataElement());
         ds.Replace(Sequence(0x0018, 0x9117, {item}));
       },
       {0, 1, 2}, {"b=1000 (0, 0, 1)", "b=500 (0, 0, 1)", "b=0 (0, 0, 1)"}, "b-value"},
      {"Nominal Percentage of Cardiac Phase",
       [](gdcm::DataSet& ds, int32_t v, int32_t) {
         gdcm::Attribute<0x0020, 0x9241> phase{float(40 * (2 - v))};
         ds.Replace(phase.GetAsDataElement());
       },
       {2, 1, 0}, {"phase 0%", "phase 40%", "phase 80%"}, "Cardiac Phase"},
      {"multi-phase cardiac CT: phases and their trigger delays",
       [](gdcm::DataSet& ds, int32_t v, int32_t) {
         gdcm::Attribute<0x0020, 0x9241> phase{float(35 + 40 * v)};
         ds.Replace(phase.GetAsDataElement());
         PutText(ds, 0x0018, 0x1060, gdcm::VR::DS, std::to_string(280 + 320 * v));
       },
       {0, 1, 2}, {"0.280 s, phase 35%", "0.600 s, phase 75%", "0.920 s, phase 115%"}, "Trigger Time", "CT"},
      {"nothing but Instance Numbers",
       [](gdcm::DataSet&, int32_t, int32_t) {}, {0, 1, 2}, {}, "Instance Number"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteSeries(dir.path().string(), 3, c.tag, c.modality);
    for (int32_t n = 0; n < 3; ++n) {
      SCOPED_TRACE("volume " + std::to_string(n));
      const Volume got = OpenAt(dir.path().string(), n);
      EXPECT_EQ(got.acquisition.volumeCount, 3);
      EXPECT_EQ(got.acquisition.volumeIndex, n);
      EXPECT_EQ(got.acquisition.volumeLabels, c.labels);
      EXPECT_EQ(got.acquisition.modality, c.modality);
      EXPECT_TRUE(HasNote(got, "4-D series with 3 volumes (told apart by")) << got.notes[1];
      EXPECT_TRUE(HasNote(got, c.by));
      ExpectSameAnatomy(Source(c.order[size_t(n)]), got);
      if (n == 1) {
        setenv("TARVELIN_DICOM_IN_PROCESS", "1", 1);
        const Volume here = OpenAt(dir.path().string(), n);
        unsetenv("TARVELIN_DICOM_IN_PROCESS");
        EXPECT_EQ(here.acquisition.volumeCount, got.acquisition.volumeCount);
        EXPECT_EQ(here.acquisition.volumeIndex, got.acquisition.volumeIndex);
        EXPECT_EQ(here.acquisition.volumeLabels, got.acquisition.volumeLabels);
        EXPECT_TRUE(std::equal(here.voxels().begin(), here.voxels().end(), got.voxels().begin()));
      }
    }
  }
}

// A field that varies slice by slice inside each volume does not split the
// series; the next one that makes full volumes does.
TEST(Dicom4D, AFieldThatVariesWithinAVolumeIsPassedOver) {
  TempDir dir;
  WriteSeries(dir.path().string(), 2, [](gdcm::DataSet& ds, int32_t v, int32_t k) {
    PutText(ds, 0x0020, 0x0012, gdcm::VR::IS, std::to_string(v * 4 + k));  // one per image
    PutText(ds, 0x0018, 0x1060, gdcm::VR::DS, std::to_string(100 * v));
  });
  const Volume got = OpenAt(dir.path().string(), 1);
  EXPECT_EQ(got.acquisition.volumeCount, 2);
  EXPECT_TRUE(HasNote(got, "told apart by Trigger Time"));
  ExpectSameAnatomy(Source(1), got);
}

TEST(Dicom4D, IncompleteAndAmbiguousSeriesSaySoAndWhichVolume) {
  const std::string tpi = "Temporal Position Identifier";
  auto byTpi = [](gdcm::DataSet& ds, int32_t v, int32_t) {
    PutText(ds, 0x0020, 0x0100, gdcm::VR::IS, std::to_string(v + 1));
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> make;
    int32_t volume;
    std::string error;
  };
  const Case cases[] = {
      {"a slice missing from one volume",
       [&](const std::string& root) {
         WriteSeries(root, 3, byTpi);
         std::filesystem::remove(root + "/v1/slice_0002.dcm");
       },
       0,
       "incomplete 4-D series of 3 volumes: volume 1 (Temporal Position Identifier 2) has 3 of the "
       "4 slice positions (none at 35.000 mm)"},
      {"a volume whose slice sits elsewhere",
       [&](const std::string& root) {
         WriteSeries(root, 2, byTpi);
         Edit(root + "/v0/slice_0000.dcm", [](gdcm::DataSet& ds) {
           PutText(ds, 0x0020, 0x0032, gdcm::VR::DS, "-20\\10\\20");
         });
       },
       0,
       "inconsistent 4-D series of 2 volumes: volume 1 (" + tpi + " 2) has a slice at 30.000 mm, "
       "where volume 0 has none (slice_0000.dcm)"},
      {"past the last volume", [&](const std::string& root) { WriteSeries(root, 3, byTpi); }, 3,
       "volume 3 asked for, the series holds 3 volumes (0 to 2)"},
      {"a volume of a 3-D series",
       [&](const std::string& root) { WriteDicomSeries(Source(0), root + "/v0"); }, 1,
       "volume 1 asked for, the series holds 1 volume"},
      {"one image twice, with one Instance Number",
       [&](const std::string& root) {
         WriteSeries(root, 1, [](gdcm::DataSet&, int32_t, int32_t) {});
         std::filesystem::copy_file(root + "/v0/slice_0001.dcm", root + "/v0/copy.dcm");
       },
       0, "duplicate slice position 32.500 mm (copy.dcm and slice_0001.dcm)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir.path().string());
    std::string error = "(accepted)";
    try {
      OpenAt(dir.path().string(), c.volume);
    } catch (const InputError& e) {
      error = e.what();
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// ---- mosaics

// A CSA header in Siemens' SV10 layout holding `tags` (name, values).
std::vector<uint8_t> CsaHeader(const std::vector<std::pair<std::string, std::vector<std::string>>>& tags) {
  std::vector<uint8_t> b = {'S', 'V', '1', '0', 4, 3, 2, 1};
  testing::AppendLE<uint32_t>(b, uint32_t(tags.size()));
  testing::AppendLE<uint32_t>(b, 77);
  for (const auto& [name, values] : tags) {
    std::vector<uint8_t> field(64, 0);
    std::copy(name.begin(), name.end(), field.begin());
    b.insert(b.end(), field.begin(), field.end());
    testing::AppendLE<int32_t>(b, int32_t(values.size()));  // VM
    b.insert(b.end(), {'D', 'S', 0, 0});
    testing::AppendLE<int32_t>(b, 3);  // SyngoDT
    testing::AppendLE<int32_t>(b, int32_t(values.size()));
    testing::AppendLE<int32_t>(b, 77);
    for (const std::string& v : values) {
      const uint32_t n = uint32_t(v.size() + 1);
      for (uint32_t x : {n, n, 77u, n}) testing::AppendLE<uint32_t>(b, x);
      b.insert(b.end(), v.begin(), v.end());
      b.push_back(0);
      while (b.size() % 4) b.push_back(0);
    }
  }
  return b;
}

struct MosaicCase {
  const char* name;
  Mat3 dir;
  bool headToFoot;  // tiles stored from the top slice down
  int32_t images, grid;
};

// Writes volume `src` as one mosaic file in `dir`: the tiles in a grid x
// grid image (slice k in tile k, or in tile images-1-k head to foot), Image
// Position at the mosaic's corner, the CSA header's count and normal.
void WriteMosaic(const Volume& src, const MosaicCase& c, const std::string& dir, int32_t acquisition) {
  const int32_t tw = src.width(), th = src.height();
  Vec3 row, col, normal;
  for (size_t r = 0; r < 3; ++r) {
    row[r] = c.dir[r][0];
    col[r] = c.dir[r][1];
    normal[r] = c.dir[r][2];
  }
  const double ps = src.spacing()[0], gap = src.spacing()[2];
  Volume mosaic({tw * c.grid, th * c.grid, 1}, {ps, ps, 1});
  for (int32_t t = 0; t < c.images; ++t) {
    const int32_t k = c.headToFoot ? c.images - 1 - t : t;
    for (int32_t y = 0; y < th; ++y)
      for (int32_t x = 0; x < tw; ++x) mosaic.at((t % c.grid) * tw + x, (t / c.grid) * th + y, 0) = src.at(x, y, k);
  }
  const int32_t first = c.headToFoot ? c.images - 1 : 0;
  Vec3 corner;
  for (size_t a = 0; a < 3; ++a)
    corner[a] = src.origin()[a] + normal[a] * gap * first - row[a] * ps * (tw * c.grid - tw) / 2.0 -
                col[a] * ps * (th * c.grid - th) / 2.0;
  mosaic.setOrigin(corner);
  mosaic.setDirection(c.dir);
  DicomWriteOptions o;
  o.seriesUid = "1.2.826.0.1.3680043.2.1125.78";
  o.modality = "MR";
  WriteDicomSeries(mosaic, dir, o);
  const double sign = c.headToFoot ? -1 : 1;
  char n[3][32];
  for (size_t a = 0; a < 3; ++a) std::snprintf(n[a], sizeof n[a], "%.8f", sign * normal[a]);
  const std::vector<uint8_t> csa =
      CsaHeader({{"EchoLinePosition", {"32"}},
                 {"NumberOfImagesInMosaic", {std::to_string(c.images)}},
                 {"SliceNormalVector", {n[0], n[1], n[2]}}});
  Edit(dir + "/slice_0000.dcm", [&](gdcm::DataSet& ds) {
    PutText(ds, 0x0008, 0x0008, gdcm::VR::CS, "ORIGINAL\\PRIMARY\\M\\ND\\MOSAIC");
    PutText(ds, 0x0018, 0x0088, gdcm::VR::DS, std::to_string(gap));
    PutText(ds, 0x0020, 0x0012, gdcm::VR::IS, std::to_string(acquisition));
    PutText(ds, 0x0029, 0x0010, gdcm::VR::LO, "SIEMENS CSA HEADER");
    gdcm::DataElement de(gdcm::Tag(0x0029, 0x1010));
    de.SetVR(gdcm::VR::OB);
    de.SetByteValue(reinterpret_cast<const char*>(csa.data()), uint32_t(csa.size()));
    ds.Replace(de);
  });
}

// Mosaics of two volumes, tiles foot to head and head to foot, a full and a
// part-filled grid, axial and oblique: each volume opens as the stack it
// was made from, voxel for voxel at the same places.
TEST(DicomMosaic, UnpacksTilesInEitherOrderIntoTheVolume) {
  const double c = std::cos(0.2), s = std::sin(0.2);
  const Mat3 oblique{{{1, 0, 0}, {0, c, s}, {0, -s, c}}};
  const MosaicCase cases[] = {
      {"axial, foot to head, 3 x 3 grid of 9", kIdentityDirection, false, 9, 3},
      {"axial, head to foot, 3 x 3 grid of 7", kIdentityDirection, true, 7, 3},
      {"oblique, head to foot, 2 x 2 grid of 4", oblique, true, 4, 2},
      {"oblique, foot to head, 3 x 3 grid of 5", oblique, false, 5, 3},
  };
  for (const MosaicCase& m : cases) {
    SCOPED_TRACE(m.name);
    TempDir dir;
    std::vector<Volume> sources;
    for (int32_t v = 0; v < 2; ++v) {
      Volume src = NumberedVolume({5, 4, m.images}, {1.5, 1.5, 3.25}, {-40, 12.5, 7}, m.dir);
      for (int16_t& x : src.voxels()) x = int16_t(x + 2000 * v);
      WriteMosaic(src, m, dir.file("v" + std::to_string(v)), v + 1);
      sources.push_back(std::move(src));
    }
    for (int32_t v = 0; v < 2; ++v) {
      const Volume got = OpenAt(dir.path().string(), v);
      EXPECT_EQ(got.acquisition.volumeCount, 2);
      EXPECT_TRUE(HasNote(got, "Siemens mosaic: " + std::to_string(m.grid) + " x " +
                                   std::to_string(m.grid) + " tiles of 5x4 unpacked into " +
                                   std::to_string(m.images) + " slices"));
      ASSERT_EQ(got.voxelCount(), sources[size_t(v)].voxelCount());
      ExpectSameAnatomy(sources[size_t(v)], got);
      ExpectCanonicalAxes(got);
    }
  }
}

TEST(DicomMosaic, ACsaHeaderCutAnywhereIsReadNoFurther) {
  const std::vector<uint8_t> csa =
      CsaHeader({{"NumberOfImagesInMosaic", {"36"}}, {"SliceNormalVector", {"0", "0.1", "0.99"}}});
  const auto whole = io_detail::dicom::ParseCsaHeader(csa.data(), csa.size());
  EXPECT_EQ(whole.images, 36);
  ASSERT_TRUE(whole.normal);
  EXPECT_EQ((*whole.normal)[2], 0.99);
  // Every shorter prefix, in a buffer of its own size (the sanitizers see a
  // read past it): never a normal, and the count only once its item is whole.
  for (size_t n = 0; n < csa.size(); ++n) {
    std::vector<uint8_t> cut(csa.begin(), csa.begin() + std::ptrdiff_t(n));
    const auto got = io_detail::dicom::ParseCsaHeader(cut.data(), cut.size());
    EXPECT_FALSE(got.normal) << n;
  }
}

TEST(DicomMosaic, AMosaicWithoutItsCountOrGridIsRefused) {
  TempDir dir;
  const MosaicCase m{"axial", kIdentityDirection, false, 4, 2};
  const Volume src = NumberedVolume({5, 4, 4}, {1, 1, 2}, {0, 0, 0}, kIdentityDirection);
  WriteMosaic(src, m, dir.file("a"), 1);
  Edit(dir.file("a/slice_0000.dcm"), [](gdcm::DataSet& ds) { ds.Remove(gdcm::Tag(0x0029, 0x1010)); });
  EXPECT_NE(ErrorOf(dir.path().string()).find("a mosaic (Image Type MOSAIC) without NumberOfImagesInMosaic"),
            std::string::npos);
  const std::vector<uint8_t> csa = CsaHeader({{"NumberOfImagesInMosaic", {"200"}}});
  Edit(dir.file("a/slice_0000.dcm"), [&](gdcm::DataSet& ds) {
    gdcm::DataElement de(gdcm::Tag(0x0029, 0x1010));
    de.SetVR(gdcm::VR::OB);
    de.SetByteValue(reinterpret_cast<const char*>(csa.data()), uint32_t(csa.size()));
    ds.Replace(de);
  });
  EXPECT_NE(ErrorOf(dir.path().string()).find("a mosaic of 200 images does not tile 10x8 in a 15x15 grid"),
            std::string::npos)
      << ErrorOf(dir.path().string());
}

// ---- functional groups

// A sequence of `items` (each a data set) as one element.
gdcm::DataElement Sequence(uint16_t group, uint16_t element, const std::vector<gdcm::DataSet>& items) {
  gdcm::SmartPointer<gdcm::SequenceOfItems> sq = new gdcm::SequenceOfItems;
  sq->SetLengthToUndefined();
  for (const gdcm::DataSet& d : items) {
    gdcm::Item item;
    item.SetVLToUndefined();
    item.SetNestedDataSet(d);
    sq->AddItem(item);
  }
  gdcm::DataElement de(gdcm::Tag(group, element));
  de.SetVR(gdcm::VR::SQ);
  de.SetValue(*sq);
  de.SetVLToUndefined();
  return de;
}

gdcm::DataSet PlanePosition(const Vec3& p) {
  gdcm::DataSet d;
  gdcm::Attribute<0x0020, 0x0032> ipp;
  const double v[3] = {p[0], p[1], p[2]};
  ipp.SetValues(v, 3);
  d.Insert(ipp.GetAsDataElement());
  gdcm::DataSet item;
  item.Insert(Sequence(0x0020, 0x9113, {d}));
  return item;
}

// The volumes `sources` (same size and geometry) as one enhanced MR file in
// `dir`: a frame per slice and volume in `order` (pairs of volume, slice),
// each frame's position in its own functional groups, the orientation in the
// shared ones, the volumes told apart by Dimension Index Values (temporal
// position, in-stack position) and nothing at the top level.
void WriteEnhanced(const std::vector<Volume>& sources, const std::vector<std::pair<int, int>>& order,
                   const std::string& dir, const std::string& seriesUid = "") {
  const Volume& first = sources.front();
  Volume one({first.width(), first.height(), 1}, first.spacing(), first.origin(), first.direction());
  DicomWriteOptions o;
  o.modality = "MR";
  o.seriesUid = seriesUid;
  WriteDicomSeries(one, dir, o);
  const std::string file = dir + "/slice_0000.dcm";
  Edit(file, [&](gdcm::DataSet& ds) {
    PutText(ds, 0x0008, 0x0016, gdcm::VR::UI, "1.2.840.10008.5.1.4.1.1.4.1");
    PutText(ds, 0x0028, 0x0008, gdcm::VR::IS, std::to_string(order.size()));
    ds.Remove(gdcm::Tag(0x0020, 0x0032));
    ds.Remove(gdcm::Tag(0x0020, 0x0037));
    std::vector<int16_t> pixels;
    std::vector<gdcm::DataSet> frames;
    for (const auto& [v, k] : order) {
      const Volume& src = sources[size_t(v)];
      for (int32_t j = 0; j < src.height(); ++j)
        for (int32_t i = 0; i < src.width(); ++i) pixels.push_back(src.at(i, j, k));
      gdcm::DataSet item = PlanePosition(src.indexToPhysical({0, 0, double(k)}));
      gdcm::DataSet content;
      gdcm::Attribute<0x0020, 0x9157> index;
      const uint32_t values[2] = {uint32_t(v + 1), uint32_t(k + 1)};
      index.SetValues(values, 2);
      content.Insert(index.GetAsDataElement());
      item.Insert(Sequence(0x0020, 0x9111, {content}));
      frames.push_back(item);
    }
    ds.Replace(Sequence(0x5200, 0x9230, frames));
    gdcm::DataSet orientation;
    gdcm::Attribute<0x0020, 0x0037> iop;
    const Mat3& d = first.direction();
    const double cosines[6] = {d[0][0], d[1][0], d[2][0], d[0][1], d[1][1], d[2][1]};
    iop.SetValues(cosines, 6);
    orientation.Insert(iop.GetAsDataElement());
    gdcm::DataSet shared;
    shared.Insert(Sequence(0x0020, 0x9116, {orientation}));
    ds.Replace(Sequence(0x5200, 0x9229, {shared}));
    // The dimensions: Temporal Position Index, then In-Stack Position Number.
    std::vector<gdcm::DataSet> dims;
    for (const uint16_t element : {uint16_t(0x9128), uint16_t(0x9057)}) {
      gdcm::DataSet dim;
      gdcm::DataElement pointer(gdcm::Tag(0x0020, 0x9165));
      pointer.SetVR(gdcm::VR::AT);
      const char bytes[4] = {0x20, 0x00, char(element & 0xff), char(element >> 8)};
      pointer.SetByteValue(bytes, 4);
      dim.Insert(pointer);
      dims.push_back(dim);
    }
    ds.Replace(Sequence(0x0020, 0x9222, dims));
    gdcm::DataElement data(gdcm::Tag(0x7fe0, 0x0010));
    data.SetVR(gdcm::VR::OW);
    data.SetByteValue(reinterpret_cast<const char*>(pixels.data()), uint32_t(pixels.size() * 2));
    ds.Replace(data);
  });
}

// Enhanced multi-frame files: frames in any order, placed by their own
// groups, split into volumes by their dimension indices; one volume of
// frames in reverse position order is a volume as well.
TEST(DicomEnhanced, PerFrameGroupsPlaceAndSplitTheFrames) {
  const double c = std::cos(0.3), s = std::sin(0.3);
  const Mat3 oblique{{{c, 0, s}, {0, 1, 0}, {-s, 0, c}}};
  struct Case {
    const char* name;
    int volumes;
    std::vector<std::pair<int, int>> order;
  };
  const Case cases[] = {
      {"two volumes, frames slice by slice", 2, {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}}},
      {"two volumes, the second first, slices backwards",
       2, {{1, 3}, {1, 2}, {1, 1}, {1, 0}, {0, 3}, {0, 2}, {0, 1}, {0, 0}}},
      {"one volume, slices backwards", 1, {{0, 3}, {0, 2}, {0, 1}, {0, 0}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    std::vector<Volume> sources;
    for (int v = 0; v < k.volumes; ++v) sources.push_back(Source(v, oblique));
    WriteEnhanced(sources, k.order, dir.file("enhanced"));
    for (int v = 0; v < k.volumes; ++v) {
      const Volume got = OpenAt(dir.path().string(), v);
      EXPECT_EQ(got.acquisition.volumeCount, k.volumes);
      EXPECT_TRUE(HasNote(got, "placed by their per-frame functional groups"));
      if (k.volumes > 1) {
        EXPECT_TRUE(HasNote(got, "told apart by Dimension Index Values"));
      }
      ExpectSameAnatomy(sources[size_t(v)], got);
    }
  }
}

// One enhanced file per volume, each frame placed by its groups: the files
// make one 4-D series (a multi-frame file without per-frame groups beside
// another is still refused).
TEST(DicomEnhanced, SeveralEnhancedFilesMakeOneSeries) {
  TempDir dir;
  const double c = std::cos(0.3), s = std::sin(0.3);
  const Mat3 oblique{{{c, 0, s}, {0, 1, 0}, {-s, 0, c}}};
  const std::string uid = "1.2.826.0.1.3680043.2.1125.79";
  std::vector<Volume> sources;
  for (int v = 0; v < 3; ++v) {
    sources.push_back(Source(v, oblique));
    // Each file's own volume, its dimension index saying which.
    std::vector<Volume> just(size_t(v + 1), sources.back());
    std::vector<std::pair<int, int>> order;
    for (int k = 3; k >= 0; --k) order.push_back({v, k});
    WriteEnhanced(just, order, dir.file("v" + std::to_string(v)), uid);
  }
  for (int v = 0; v < 3; ++v) {
    const Volume got = OpenAt(dir.path().string(), v);
    EXPECT_EQ(got.acquisition.volumeCount, 3);
    EXPECT_TRUE(HasNote(got, "told apart by Dimension Index Values"));
    ExpectSameAnatomy(sources[size_t(v)], got);
  }
  Edit(dir.file("v1/slice_0000.dcm"), [](gdcm::DataSet& ds) { ds.Remove(gdcm::Tag(0x5200, 0x9230)); });
  EXPECT_NE(ErrorOf(dir.path().string()).find("multi-frame files mixed in a series are not supported"),
            std::string::npos)
      << ErrorOf(dir.path().string());
}

// Single-frame files whose position lives in a functional group, not at the
// top level, open as the series they were.
TEST(DicomEnhanced, PositionsInFunctionalGroupsStandInForTheTopLevel) {
  TempDir dir;
  const Volume src = Source(0);
  WriteDicomSeries(src, dir.path().string());
  for (int32_t k = 0; k < src.slices(); ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "slice_%04d.dcm", int(k));
    Edit(dir.file(name), [&](gdcm::DataSet& ds) {
      ds.Remove(gdcm::Tag(0x0020, 0x0032));
      ds.Replace(Sequence(0x5200, 0x9230, {PlanePosition(src.indexToPhysical({0, 0, double(k)}))}));
    });
  }
  ExpectSameAnatomy(src, OpenAt(dir.path().string(), 0));
  // Without it anywhere, the refusal says what is missing, as before.
  Edit(dir.file("slice_0002.dcm"), [](gdcm::DataSet& ds) { ds.Remove(gdcm::Tag(0x5200, 0x9230)); });
  EXPECT_NE(ErrorOf(dir.path().string()).find("slice_0002.dcm: no Image Position (Patient)"), std::string::npos)
      << ErrorOf(dir.path().string());
}

// ---- the same series handed over instance by instance (a DICOMweb
// retrieval): every volume of every kind of 4-D series, mosaic and
// enhanced file reads as the folder of the same files reads, to the bit,
// notes and labels included, each volume alone and all from one stream.

TEST(DicomStreamed, FourDSeriesMosaicsAndEnhancedFilesReadAsTheirFolder) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> write;
  };
  const double c = std::cos(0.3), s = std::sin(0.3);
  const Mat3 oblique{{{c, 0, s}, {0, 1, 0}, {-s, 0, c}}};
  const Case cases[] = {
      {"Temporal Position Identifier, written backwards",
       [](const std::string& root) {
         WriteSeries(root, 3, [](gdcm::DataSet& ds, int32_t v, int32_t) {
           PutText(ds, 0x0020, 0x0100, gdcm::VR::IS, std::to_string(3 - v));
         });
       }},
      {"Trigger Time labels",
       [](const std::string& root) {
         WriteSeries(root, 3, [](gdcm::DataSet& ds, int32_t v, int32_t) {
           PutText(ds, 0x0020, 0x0012, gdcm::VR::IS, "1");
           PutText(ds, 0x0018, 0x1060, gdcm::VR::DS, std::to_string(800 - 400 * v));
         });
       }},
      {"multi-phase cardiac CT",
       [](const std::string& root) {
         WriteSeries(
             root, 3,
             [](gdcm::DataSet& ds, int32_t v, int32_t) {
               gdcm::Attribute<0x0020, 0x9241> phase{float(35 + 40 * v)};
               ds.Replace(phase.GetAsDataElement());
               PutText(ds, 0x0018, 0x1060, gdcm::VR::DS, std::to_string(280 + 320 * v));
             },
             "CT");
       }},
      {"b-values and directions",
       [](const std::string& root) {
         WriteSeries(root, 3, [](gdcm::DataSet& ds, int32_t v, int32_t) {
           gdcm::Attribute<0x0018, 0x9087> b{v == 0 ? 0.0 : 1000.0};
           ds.Replace(b.GetAsDataElement());
           gdcm::Attribute<0x0018, 0x9089> g;
           const double dirs[3][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
           g.SetValues(dirs[v], 3);
           ds.Replace(g.GetAsDataElement());
         });
       }},
      {"nothing but Instance Numbers",
       [](const std::string& root) { WriteSeries(root, 3, [](gdcm::DataSet&, int32_t, int32_t) {}); }},
      {"mosaics of two volumes, head to foot, oblique",
       [](const std::string& root) {
         const double cm = std::cos(0.2), sm = std::sin(0.2);
         const MosaicCase m{"", {{{1, 0, 0}, {0, cm, sm}, {0, -sm, cm}}}, true, 7, 3};
         for (int32_t v = 0; v < 2; ++v) {
           Volume src = NumberedVolume({5, 4, m.images}, {1.5, 1.5, 3.25}, {-40, 12.5, 7}, m.dir);
           for (int16_t& x : src.voxels()) x = int16_t(x + 2000 * v);
           WriteMosaic(src, m, root + "/v" + std::to_string(v), v + 1);
         }
       }},
      {"one enhanced file of two volumes, the second first",
       [&](const std::string& root) {
         WriteEnhanced({Source(0, oblique), Source(1, oblique)},
                       {{1, 3}, {1, 2}, {1, 1}, {1, 0}, {0, 3}, {0, 2}, {0, 1}, {0, 0}}, root + "/enhanced");
       }},
      {"an enhanced file per volume",
       [&](const std::string& root) {
         for (int v = 0; v < 3; ++v) {
           std::vector<Volume> just(size_t(v + 1), Source(v, oblique));
           WriteEnhanced(just, {{v, 3}, {v, 2}, {v, 1}, {v, 0}}, root + "/v" + std::to_string(v),
                         "1.2.826.0.1.3680043.2.1125.79");
         }
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    k.write(dir.path().string());
    testing::ExpectStreamedAsFolder(dir.path().string());
  }
}

// What the folder reader refuses in a 4-D series, the stream refuses with
// the same message (the files named as the stream names instances).
TEST(DicomStreamed, RefusesWhatTheFolderRefusesInTheSameWords) {
  TempDir dir;
  const std::string root = dir.path().string();
  WriteSeries(root, 3, [](gdcm::DataSet& ds, int32_t v, int32_t) {
    PutText(ds, 0x0020, 0x0100, gdcm::VR::IS, std::to_string(v + 1));
  });
  // Flat, named as the stream names its instances.
  TempDir flat;
  int32_t n = 0;
  for (const std::string& f : testing::FilesUnder(root)) {
    char name[32];
    std::snprintf(name, sizeof name, "instance_%05d.dcm", int(n++));
    std::filesystem::copy_file(f, flat.file(name));
  }
  const std::string r = flat.path().string();
  auto folderError = [&](int32_t volume) -> std::string {
    try {
      OpenAt(r, volume);
    } catch (const InputError& e) {
      return e.what();
    }
    return "(accepted)";
  };
  // A volume past the last; then an incomplete volume.
  EXPECT_EQ(testing::StreamedError(r, 3), folderError(3));
  std::filesystem::remove(flat.file("instance_00005.dcm"));
  const std::string folder = ErrorOf(r);
  EXPECT_FALSE(folder.empty());
  EXPECT_EQ(testing::StreamedError(r), folder);
}

}  // namespace
}  // namespace tarvelin::toolkit
