// Seed inputs for the fuzz targets: small valid files of every format. Each
// seed must open; with TARVELIN_FUZZ_SEED_DIR set they are kept there, one
// folder per target (nifti, nrrd, metaimage, dicom).
#include <gtest/gtest.h>
#include <gdcmReader.h>
#include <gdcmWriter.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>

#include "geometry_util.h"
#include "io_internal.h"
#include "tarvelin/io.h"
#include "test_util.h"

namespace tarvelin::toolkit {
namespace {

namespace fs = std::filesystem;


TEST(FuzzSeeds, EverySeedOpens) {
  testing::TempDir scratch;
  const char* env = std::getenv("TARVELIN_FUZZ_SEED_DIR");
  const fs::path root = env && *env ? fs::path(env) : scratch.path() / "seeds";
  for (const char* d : {"nifti", "nrrd", "metaimage", "dicom"}) fs::create_directories(root / d);

  const Volume v = testing::NumberedVolume({4, 3, 2}, {0.8, 0.9, 1.5}, {-3, 2, 7},
                                           {{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}});
  WriteNifti(v, (root / "nifti" / "ras.nii").string());
  WriteNifti(v, (root / "nifti" / "ras.nii.gz").string());

  std::vector<uint8_t> body;
  for (int16_t n = 0; n < 24; ++n) testing::AppendLE<int16_t>(body, int16_t(n * 37 - 400));
  const std::string nrrd = "NRRD0004\ntype: short\ndimension: 3\nsizes: 4 3 2\nendian: little\n"
                           "space: RAS\nspace directions: (1,0,0) (0,0.5,0.1) (0,0,2)\n"
                           "space origin: (1,2,3)\n";
  testing::WriteBytes((root / "nrrd" / "raw.nrrd").string(), testing::Concat(nrrd + "encoding: raw\n\n", body));
  testing::WriteBytes((root / "nrrd" / "gzip.nrrd").string(),
                      testing::Concat(nrrd + "encoding: gzip\n\n", testing::Deflate(body, testing::kGzipWindow, 9)));

  const std::string mha = "ObjectType = Image\nNDims = 3\nDimSize = 4 3 2\nElementType = MET_SHORT\n"
                          "ElementSpacing = 1 1 2\nOffset = 0 0 0\n"
                          "TransformMatrix = 0 1 0 1 0 0 0 0 -1\n";
  testing::WriteBytes((root / "metaimage" / "raw.mha").string(),
                      testing::Concat(mha + "ElementDataFile = LOCAL\n", body));
  testing::WriteBytes((root / "metaimage" / "zlib.mha").string(),
                      testing::Concat(mha + "CompressedData = True\nElementDataFile = LOCAL\n", testing::Deflate(body, testing::kZlibWindow, 9)));

  const Volume one = testing::NumberedVolume({4, 3, 1}, {0.8, 0.9, 1.5}, {-3, 2, 7}, kIdentityDirection);
  for (const char* ts : {"explicit-le", "implicit-le", "rle", "jpeg-lossless"}) {
    testing::TempDir d;
    DicomWriteOptions o;
    o.transferSyntax = ts;
    o.intercept = -1024;
    WriteDicomSeries(one, d.path().string(), o);
    fs::copy_file(d.path() / "slice_0000.dcm", root / "dicom" / (std::string(ts) + ".dcm"),
                  fs::copy_options::overwrite_existing);
  }

  {
    // Deflated: the preflight inflates and walks this one itself.
    gdcm::Reader r;
    const std::string from = (root / "dicom" / "explicit-le.dcm").string();
    r.SetFileName(from.c_str());
    ASSERT_TRUE(r.Read());
    r.GetFile().GetHeader().SetDataSetTransferSyntax(gdcm::TransferSyntax::DeflatedExplicitVRLittleEndian);
    r.GetFile().GetHeader().Clear();
    gdcm::Writer w;
    w.SetFile(r.GetFile());
    const std::string to = (root / "dicom" / "deflated.dcm").string();
    w.SetFileName(to.c_str());
    ASSERT_TRUE(w.Write());
  }

  int seeds = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    SCOPED_TRACE(e.path().string());
    const Volume got = OpenVolume({e.path().string(), std::nullopt, ""});
    EXPECT_GT(got.voxelCount(), 0u);
    ++seeds;
  }
  EXPECT_EQ(seeds, 11);
}

}  // namespace
}  // namespace tarvelin::toolkit
