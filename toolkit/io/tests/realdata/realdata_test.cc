// Readers on files that none of us made: volumes shipped in Debian packages
// (invesalius-examples, python3-nibabel, python3-pydicom, python3-dipy),
// unpacked by scripts/test.d/60-realdata.sh. TARVELIN_REALDATA names the
// unpacked tree and TARVELIN_REALDATA_WORK a scratch folder; both must be
// set: this program is only run by that stage, and a missing file fails.
// TARVELIN_MOSAIC_DATA names the public Siemens mosaic series (one folder
// each) and TARVELIN_MOSAIC_NIFTI what dcm2niix made of them (<name>/<name>.nii).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>

#include "tarvelin/display.h"
#include "tarvelin/io.h"
#include "tarvelin/phantom.h"

namespace tarvelin::toolkit {
namespace {

namespace fs = std::filesystem;

std::string Root() {
  const char* r = std::getenv("TARVELIN_REALDATA");
  if (!r || !*r) throw std::runtime_error("TARVELIN_REALDATA is not set");
  return r;
}
std::string Work() {
  const char* r = std::getenv("TARVELIN_REALDATA_WORK");
  if (!r || !*r) throw std::runtime_error("TARVELIN_REALDATA_WORK is not set");
  return r;
}
std::string Py(const std::string& rel) { return Root() + "/usr/lib/python3/dist-packages/" + rel; }
std::string Pydicom(const std::string& name) { return Py("pydicom/data/test_files/" + name); }

Volume Open(const std::string& path, const std::string& series = "") {
  EXPECT_TRUE(fs::exists(path)) << path;
  return OpenVolume({path, std::nullopt, series});
}

bool HasNote(const Volume& v, const std::string& part) {
  return std::any_of(v.notes.begin(), v.notes.end(),
                     [&](const std::string& n) { return n.find(part) != std::string::npos; });
}

std::string ErrorOf(const std::string& path) {
  try {
    OpenVolume({path, std::nullopt, ""});
  } catch (const InputError& e) {
    return e.what();
  }
  return "(accepted)";
}

std::pair<int, int> Range(const Volume& v) {
  const auto [lo, hi] = std::minmax_element(v.voxels().begin(), v.voxels().end());
  return {*lo, *hi};
}

struct Expect {
  const char* name;
  std::string path;
  std::array<int32_t, 3> size;
  Vec3 spacing;
  int lo, hi;               // value range
  const char* note;         // a note that must be there ("" for none)
};

TEST(RealData, SizesSpacingValuesAndNotes) {
  const Expect cases[] = {
      {"pydicom CT_small", Pydicom("CT_small.dcm"), {128, 128, 1}, {0.661468, 0.661468, 5},
       -896, 1167, "Hounsfield"},
      {"pydicom MR_small", Pydicom("MR_small.dcm"), {64, 64, 1}, {0.3125, 0.3125, 0.8}, 127, 2145,
       "MR"},
      {"nibabel example4d", Py("nibabel/tests/data/example4d.nii.gz"), {128, 96, 24}, {2, 2, 2.2},
       0, 1162, "the first volume is shown"},
      {"nibabel NIfTI-2", Py("nibabel/tests/data/example_nifti2.nii.gz"), {32, 20, 12},
       {2, 2, 2.2}, 49, 742, "first volume"},
      {"dipy aniso_vox", Py("dipy/data/files/aniso_vox.nii.gz"), {58, 58, 24}, {4, 4, 5}, 0, 2149,
       "oblique"},
      {"InVesalius Cranium", Work() + "/cranium.mha", {256, 256, 108}, {0.9570312, 0.9570312, 1.5},
       -1024, 2986, "reoriented to LPS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Volume v = Open(c.path);
    EXPECT_EQ(v.size(), c.size);
    for (int d = 0; d < 3; ++d) EXPECT_NEAR(v.spacing()[size_t(d)], c.spacing[size_t(d)], 1e-4);
    EXPECT_EQ(Range(v), std::make_pair(c.lo, c.hi));
    if (*c.note) {
      EXPECT_TRUE(HasNote(v, c.note)) << ::testing::PrintToString(v.notes);
    }
  }
}

// The same MR slice in every transfer syntax pydicom ships it in.
TEST(RealData, EveryTransferSyntaxDecodesToTheSameSlice) {
  const Volume ref = Open(Pydicom("MR_small.dcm"));
  for (const char* name : {"MR_small_RLE.dcm", "MR_small_bigendian.dcm", "MR_small_expb.dcm",
                           "MR_small_implicit.dcm", "MR_small_jpeg_ls_lossless.dcm",
                           "MR_small_jp2klossless.dcm", "MR_small_padded.dcm"}) {
    SCOPED_TRACE(name);
    const Volume v = Open(Pydicom(name));
    ASSERT_EQ(v.size(), ref.size());
    EXPECT_TRUE(std::equal(v.voxels().begin(), v.voxels().end(), ref.voxels().begin()));
    EXPECT_EQ(v.origin(), ref.origin());
  }
}

TEST(RealData, UnusableDicomObjectsGiveOneLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"MR_truncated.dcm", "truncated"},
      {"rtplan.dcm", "without pixel data"},
      {"test-SR.dcm", "without pixel data"},
      {"waveform_ecg.dcm", "without pixel data"},
      {"SC_rgb_rle.dcm", "colour"},
      {"liver_1frame.dcm", "unsupported pixel format"},
      {"rtplan_truncated.dcm", "truncated"},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(Pydicom(name)));
    try {
      Open(Pydicom(name));
      ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
  }
}

// nibabel's DICOM test folder: several series, one of two slices.
TEST(RealData, MultiSeriesDirectoryListsAndSelects) {
  const std::string dir = Py("nibabel/nicom/tests/data");
  const auto list = ListDicomSeries(dir);
  ASSERT_GE(list.size(), 3u);
  int opened = 0, shifted = 0;
  size_t firstOpened = 0;
  for (size_t n = 0; n < list.size(); ++n) {
    SCOPED_TRACE(n);
    Volume byIndex;
    try {
      byIndex = Open(dir, std::to_string(n));
    } catch (const InputError& e) {
      // csa_slice_norm.dcm carries a header only: one clear line. 0.dcm and
      // 1.dcm are one mosaic twice, the second 3 mm further up: two volumes
      // whose slices do not lie at the same places.
      const std::string m = e.what();
      if (m.find("inconsistent 4-D series of 2 volumes: volume 1 (mosaic file 1.dcm) has a slice at") !=
          std::string::npos) {
        ++shifted;
        continue;
      }
      EXPECT_NE(m.find("csa_slice_norm.dcm"), std::string::npos) << m;
      continue;
    }
    if (!opened++) firstOpened = n;
    // Sagittal and coronal series come back reoriented: compare voxel counts.
    // 0.dcm is a Siemens DTI mosaic of 48 slices in a 7 x 7 grid of 256 x 256:
    // tiles of 36 x 36, as dcm2niix unpacks it (36x36x48).
    if (HasNote(byIndex, "Siemens mosaic"))
      EXPECT_EQ(byIndex.size(), (std::array<int32_t, 3>{36, 36, 48}));
    else
      EXPECT_EQ(byIndex.voxelCount(),
                size_t(list[n].columns) * size_t(list[n].rows) * size_t(list[n].images));
    if (!list[n].uid.empty()) {
      const Volume byUid = Open(dir, list[n].uid);
      EXPECT_TRUE(std::equal(byUid.voxels().begin(), byUid.voxels().end(), byIndex.voxels().begin()));
    }
  }
  EXPECT_EQ(shifted, 1);
  EXPECT_GE(opened, 2);
  EXPECT_EQ(opened + shifted + 1, int(list.size()));  // and csa_slice_norm.dcm
  // The largest series is the shifted pair, refused as above.
  EXPECT_NE(ErrorOf(dir).find("inconsistent 4-D series"), std::string::npos);
  const Volume dflt = Open(dir, std::to_string(firstOpened));
  EXPECT_TRUE(HasNote(dflt, "series found"));
}

// The phantom written as a DICOM series (plain and compressed) and as NIfTI
// comes back voxel for voxel, with its geometry.
TEST(RealData, PhantomRoundTrips) {
  const Volume phantom = MakePhantom();
  const auto same = [&](const Volume& v) {
    ASSERT_EQ(v.size(), phantom.size());
    EXPECT_TRUE(std::equal(v.voxels().begin(), v.voxels().end(), phantom.voxels().begin()));
    for (int d = 0; d < 3; ++d) {
      EXPECT_NEAR(v.spacing()[size_t(d)], phantom.spacing()[size_t(d)], 1e-5);
      EXPECT_NEAR(v.origin()[size_t(d)], phantom.origin()[size_t(d)], 1e-3);
    }
  };
  for (const char* ts : {"explicit-le", "rle"}) {
    SCOPED_TRACE(ts);
    const std::string dir = Work() + "/phantom-dicom-" + ts;
    fs::remove_all(dir);
    fs::create_directories(dir);
    DicomWriteOptions o;
    o.transferSyntax = ts;
    o.intercept = -1024;
    WriteDicomSeries(phantom, dir, o);
    same(Open(dir));
  }
  for (const char* name : {"/phantom.nii", "/phantom.nii.gz"}) {
    SCOPED_TRACE(name);
    WriteNifti(phantom, Work() + name);
    same(Open(Work() + name));
  }
}

// Display defaults on real series: the MR files get an automatic window
// inside their own value range (not the CT brain preset), the CT files the
// brain preset; a 4-D file gives each of its volumes.
TEST(RealData, DefaultWindowsAndVolumes) {
  struct Case {
    const char* name;
    std::string path;
    bool ct;
  };
  for (const Case& c : {Case{"pydicom MR_small", Pydicom("MR_small.dcm"), false},
                        Case{"nibabel example4d", Py("nibabel/tests/data/example4d.nii.gz"), false},
                        Case{"pydicom CT_small", Pydicom("CT_small.dcm"), true}}) {
    SCOPED_TRACE(c.name);
    const Volume v = Open(c.path);
    std::string why;
    const Window w = DefaultWindow(v, &why);
    if (c.ct) {
      EXPECT_TRUE(v.acquisition.hounsfield);
      // The series' own window when it has one, else the brain preset.
      if (v.acquisition.voiWidth > 0)
        EXPECT_EQ(why, "the file's own window");
      else
        EXPECT_EQ(w.width, 80);
    } else if (v.acquisition.voiWidth > 0) {
      EXPECT_FALSE(v.acquisition.hounsfield);
      EXPECT_EQ(why, "the file's own window");
      EXPECT_EQ(w.width, v.acquisition.voiWidth);
    } else {
      EXPECT_FALSE(v.acquisition.hounsfield);
      const auto [lo, hi] = Range(v);
      EXPECT_GE(w.level - w.width / 2, lo - 1);
      EXPECT_LE(w.level + w.width / 2, hi + 1);
      EXPECT_GT(w.width, 0.2 * (hi - lo)) << why;
    }
  }
  InputOptions in{Py("nibabel/tests/data/example4d.nii.gz"), std::nullopt, ""};
  const Volume first = OpenVolume(in);
  EXPECT_EQ(first.acquisition.volumeCount, 2);
  in.volume = 1;
  const Volume second = OpenVolume(in);
  EXPECT_EQ(second.size(), first.size());
  EXPECT_FALSE(std::equal(first.voxels().begin(), first.voxels().end(), second.voxels().begin()));
  in.volume = 2;
  EXPECT_THROW(OpenVolume(in), InputError);
}

// Every public mosaic series opens as the 4-D volume dcm2niix makes of it:
// as many volumes, and each volume's voxel centres (both sides reoriented
// to their nearest patient axes, as the readers do) within 0.01 mm and its
// voxels equal. One line per series says how close they came.
TEST(RealData, MosaicSeriesOpenAsDcm2niixConvertsThem) {
  const char* data = std::getenv("TARVELIN_MOSAIC_DATA");
  const char* nifti = std::getenv("TARVELIN_MOSAIC_NIFTI");
  ASSERT_TRUE(data && *data && nifti && *nifti) << "TARVELIN_MOSAIC_DATA and TARVELIN_MOSAIC_NIFTI";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data))
    if (e.is_directory()) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The eight public series, or the two of them the tree keeps.
  ASSERT_TRUE(names.size() == 8u || names.size() == 2u) << names.size() << " series";
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    InputOptions dicom{std::string(data) + "/" + name, std::nullopt, ""};
    InputOptions peer{std::string(nifti) + "/" + name + "/" + name + ".nii", std::nullopt, ""};
    const Volume first = OpenVolume(dicom);
    const Volume peerFirst = OpenVolume(peer);
    ASSERT_EQ(first.acquisition.volumeCount, peerFirst.acquisition.volumeCount);
    ASSERT_GT(first.acquisition.volumeCount, 1);
    EXPECT_TRUE(HasNote(first, "Siemens mosaic"));
    double worstMm = 0;
    int worstVoxel = 0;
    for (int32_t n = 0; n < first.acquisition.volumeCount; ++n) {
      dicom.volume = peer.volume = n;
      const Volume got = n ? OpenVolume(dicom) : first;
      const Volume want = n ? OpenVolume(peer) : peerFirst;
      EXPECT_EQ(got.acquisition.volumeIndex, n);
      ASSERT_EQ(got.size(), want.size()) << "volume " << n;
      for (int c = 0; c < 8; ++c) {
        const Vec3 corner{c & 1 ? got.width() - 1.0 : 0, c & 2 ? got.height() - 1.0 : 0,
                          c & 4 ? got.slices() - 1.0 : 0};
        const Vec3 a = got.indexToPhysical(corner), b = want.indexToPhysical(corner);
        for (int d = 0; d < 3; ++d) worstMm = std::max(worstMm, std::fabs(a[size_t(d)] - b[size_t(d)]));
      }
      for (size_t i = 0; i < got.voxels().size(); ++i)
        worstVoxel = std::max(worstVoxel, std::abs(int(got.voxels()[i]) - int(want.voxels()[i])));
    }
    std::printf("mosaic %s: %d volumes of %dx%dx%d, largest geometry difference %.6f mm, largest "
                "voxel difference %d\n",
                name.c_str(), int(first.acquisition.volumeCount), first.width(), first.height(),
                first.slices(), worstMm, worstVoxel);
    EXPECT_LE(worstMm, 0.01);
    EXPECT_EQ(worstVoxel, 0);
  }
}

// nibabel's 0.dcm, a DTI mosaic whose grid does not divide its image (48
// tiles of 36 x 36 in 256 x 256), as dcm2niix converts it
// (TARVELIN_NIBABEL_MOSAIC_NIFTI): shape, voxel centres, voxels.
TEST(RealData, AMosaicWithAPartGridOpensAsDcm2niixConvertsIt) {
  const char* nifti = std::getenv("TARVELIN_NIBABEL_MOSAIC_NIFTI");
  ASSERT_TRUE(nifti && *nifti) << "TARVELIN_NIBABEL_MOSAIC_NIFTI";
  const Volume got = Open(Py("nibabel/nicom/tests/data/0.dcm"));
  const Volume want = Open(nifti);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got.size(), (std::array<int32_t, 3>{36, 36, 48}));
  double worstMm = 0;
  for (int c = 0; c < 8; ++c) {
    const Vec3 corner{c & 1 ? got.width() - 1.0 : 0, c & 2 ? got.height() - 1.0 : 0,
                      c & 4 ? got.slices() - 1.0 : 0};
    const Vec3 a = got.indexToPhysical(corner), b = want.indexToPhysical(corner);
    for (int d = 0; d < 3; ++d) worstMm = std::max(worstMm, std::fabs(a[size_t(d)] - b[size_t(d)]));
  }
  std::printf("nibabel 0.dcm mosaic: %dx%dx%d, largest geometry difference %.6f mm\n", got.width(),
              got.height(), got.slices(), worstMm);
  EXPECT_LE(worstMm, 0.01);
  EXPECT_TRUE(std::equal(got.voxels().begin(), got.voxels().end(), want.voxels().begin()));
}

}  // namespace
}  // namespace tarvelin::toolkit
