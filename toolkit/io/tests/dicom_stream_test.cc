// The DICOM reader fed instance by instance, as a DICOMweb retrieval feeds
// it (io_detail::DicomInstanceStream): every kind of single-volume series
// reads as the folder of the same files reads, to the bit; what the folder
// refuses it refuses in the same words; nothing of it is left on disk. The
// 4-D series, mosaics and enhanced files: dicom_fourd_test.cc.
#include <gtest/gtest.h>

#include <gdcmAttribute.h>
#include <gdcmReader.h>
#include <gdcmWriter.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "dicom_edit_util.h"
#include "dicom_stream_util.h"
#include "geometry_util.h"
#include "io_internal.h"
#include "tarvelin/io.h"
#include "test_util.h"

namespace tarvelin::toolkit {
namespace {

using testing::Edit;
using testing::ExpectSameRead;
using testing::ExpectStreamedAsFolder;
using testing::NumberedVolume;
using testing::PutText;
using testing::Streamed;
using testing::StreamedError;
using testing::TempDir;

std::string SliceFile(const std::string& dir, int32_t k) {
  char name[32];
  std::snprintf(name, sizeof name, "/slice_%04d.dcm", int(k));
  return dir + name;
}

struct Case {
  const char* name;
  std::function<void(const std::string& dir)> write;
};

TEST(DicomStreamed, EveryKindOfSeriesReadsAsItsFolder) {
  const double t = std::tan(10 * 3.14159265358979323846 / 180);
  const double n = std::sqrt(1 + t * t);
  const Case cases[] = {
      {"CT, rescaled, in every transfer syntax the writer has",
       [](const std::string& dir) {
         int32_t k = 0;
         for (const char* ts : {"explicit-le", "implicit-le", "rle", "jpeg-lossless", "jpeg-ls-lossless"}) {
           // One series of five files in five syntaxes.
           Volume src = NumberedVolume({6, 5, 1}, {0.8, 0.7, 2.5}, {-100, -80, 40.0 + 2.5 * k}, kIdentityDirection);
           src.at(0, 0, 0) = -1024;
           DicomWriteOptions o;
           o.transferSyntax = ts;
           o.intercept = -1024;
           o.seriesUid = "1.2.826.0.1.3680043.2.1125.90";
           WriteDicomSeries(src, dir + "/" + ts, o);
           ++k;
         }
       }},
      {"uneven gaps, feet first, a window per slice",
       [](const std::string& dir) {
         Volume src = NumberedVolume({4, 3, 5}, {0.6, 0.9, 1.5}, {10, -20, 30}, {{{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}});
         src.setSlicePositions({0.0, 1.0, 4.0, 4.5, 6.0});
         WriteDicomSeries(src, dir);
         for (int32_t k = 0; k < 5; ++k)
           Edit(SliceFile(dir, k), [&](gdcm::DataSet& ds) {
             PutText(ds, 0x0028, 0x1050, gdcm::VR::DS, std::to_string(40 + 10 * k));
             PutText(ds, 0x0028, 0x1051, gdcm::VR::DS, std::to_string(400 - 20 * k));
           });
       }},
      {"a gantry-tilted CT stack",
       [&](const std::string& dir) {
         WriteDicomSeries(NumberedVolume({3, 3, 4}, {1, 1, 2 * n}, {0, 0, 0}, {{{1, 0, 0}, {0, 1, t / n}, {0, 0, 1 / n}}}),
                          dir);
       }},
      {"sagittal, reoriented",
       [](const std::string& dir) {
         WriteDicomSeries(NumberedVolume({4, 3, 5}, {0.6, 0.9, 1.5}, {10, -20, 30}, {{{0, 0, 1}, {1, 0, 0}, {0, -1, 0}}}),
                          dir);
       }},
      {"one file of four frames without functional groups",
       [](const std::string& dir) {
         const Volume src = NumberedVolume({4, 3, 4}, {0.9, 0.8, 2.5}, {-20, 10, 30}, kIdentityDirection);
         Volume one({4, 3, 1}, src.spacing(), src.origin());
         DicomWriteOptions o;
         o.modality = "NM";
         WriteDicomSeries(one, dir, o);
         Edit(SliceFile(dir, 0), [&](gdcm::DataSet& ds) {
           PutText(ds, 0x0028, 0x0008, gdcm::VR::IS, "4");
           gdcm::DataElement data(gdcm::Tag(0x7fe0, 0x0010));
           data.SetVR(gdcm::VR::OW);
           data.SetByteValue(reinterpret_cast<const char*>(src.data()), uint32_t(src.voxelCount() * 2));
           ds.Replace(data);
         });
       }},
      {"8-bit unsigned pixels, clamped by a steep rescale",
       [](const std::string& dir) {
         Volume src = NumberedVolume({4, 3, 3}, {1, 1, 2}, {0, 0, 0}, kIdentityDirection);
         WriteDicomSeries(src, dir);
         for (int32_t k = 0; k < 3; ++k)
           Edit(SliceFile(dir, k), [&](gdcm::DataSet& ds) {
             std::vector<uint8_t> bytes;
             for (int32_t i = 0; i < 12; ++i) bytes.push_back(uint8_t(i * 20 + k));
             gdcm::DataElement data(gdcm::Tag(0x7fe0, 0x0010));
             data.SetVR(gdcm::VR::OB);
             data.SetByteValue(reinterpret_cast<const char*>(bytes.data()), uint32_t(bytes.size()));
             ds.Replace(data);
             gdcm::Attribute<0x0028, 0x0100> allocated{8};
             gdcm::Attribute<0x0028, 0x0101> stored{8};
             gdcm::Attribute<0x0028, 0x0102> high{7};
             gdcm::Attribute<0x0028, 0x0103> representation{0};
             for (const gdcm::DataElement& de : {allocated.GetAsDataElement(), stored.GetAsDataElement(),
                                                 high.GetAsDataElement(), representation.GetAsDataElement()})
               ds.Replace(de);
             PutText(ds, 0x0028, 0x1053, gdcm::VR::DS, k == 1 ? "300" : "1");
             PutText(ds, 0x0028, 0x1052, gdcm::VR::DS, "0");
           });
       }},
      {"two series, a non-image object and a file that is not DICOM",
       [](const std::string& dir) {
         DicomWriteOptions a, b;
         a.seriesUid = "1.2.826.0.1.3680043.2.1125.91";
         b.seriesUid = "1.2.826.0.1.3680043.2.1125.92";
         b.seriesNumber = 7;
         WriteDicomSeries(NumberedVolume({4, 3, 5}, {1, 1, 1}, {0, 0, 0}, kIdentityDirection), dir + "/a", a);
         WriteDicomSeries(NumberedVolume({5, 4, 3}, {1, 1, 1}, {0, 0, 0}, kIdentityDirection), dir + "/b", b);
         testing::WriteText(dir + "/b/notes.txt", "not DICOM at all\n");
         std::filesystem::copy_file(SliceFile(dir + "/b", 0), dir + "/b/report.dcm");
         Edit(dir + "/b/report.dcm", [](gdcm::DataSet& ds) {
           ds.Remove(gdcm::Tag(0x0028, 0x0010));
           ds.Remove(gdcm::Tag(0x0028, 0x0011));
           ds.Remove(gdcm::Tag(0x7fe0, 0x0010));
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.write(dir.path().string());
    ExpectStreamedAsFolder(dir.path().string());
    // In this process (a caller with threads), the same, but the note that says so.
    setenv("TARVELIN_DICOM_IN_PROCESS", "1", 1);
    const std::vector<Volume> here = Streamed(dir.path().string(), 0, false);
    unsetenv("TARVELIN_DICOM_IN_PROCESS");
    Volume folder = io_detail::ReadDicom(dir.path().string(), "", 0);
    folder.notes.push_back(
        "DICOM decoded in this process, without the protection of a child process (TARVELIN_DICOM_IN_PROCESS is set)");
    ExpectSameRead(folder, here.front());
  }
}

// Byte by byte or in one piece, the instances read the same; a retrieval
// that starts over (reset) after a part forgets what came before it.
TEST(DicomStreamed, PiecesAndStartingOverChangeNothing) {
  TempDir dir;
  Volume src = NumberedVolume({4, 3, 5}, {0.6, 0.9, 1.5}, {10, -20, 30}, kIdentityDirection);
  DicomWriteOptions o;
  o.transferSyntax = "rle";
  WriteDicomSeries(src, dir.path().string(), o);
  const Volume folder = io_detail::ReadDicom(dir.path().string(), "", 0);
  for (size_t piece : {size_t(1), size_t(1) << 22}) {
    SCOPED_TRACE(piece);
    ExpectSameRead(folder, Streamed(dir.path().string(), 0, false, piece).front());
  }
  io_detail::DicomInstanceStream stream(dir.path().string());
  const std::vector<std::string> files = testing::FilesUnder(dir.path().string());
  stream.expect(int32_t(files.size()));
  auto hand = [&](int32_t index, const std::string& file, size_t upTo) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    stream.begin(index);
    stream.write(bytes.data(), std::min(upTo, bytes.size()));
    if (upTo >= bytes.size()) stream.end();
  };
  hand(0, files[0], SIZE_MAX);
  hand(1, files[3], SIZE_MAX);  // twice the same slice: refused, were it kept
  hand(2, files[1], 100);       // cut off
  stream.reset();
  for (size_t k = 0; k < files.size(); ++k) hand(int32_t(k), files[k], SIZE_MAX);
  ExpectSameRead(folder, stream.finish("", 0, false).front());
}

// Damage the folder reader refuses, in the stream too, in the same words
// (the files named as the stream names its instances), naming the input;
// and nothing is written to disk meanwhile.
TEST(DicomStreamed, RefusesDamageInTheFoldersWordsAndWritesNothing) {
  const Case cases[] = {
      {"a header cut short",
       [](const std::string& dir) {
         std::filesystem::resize_file(dir + "/instance_00002.dcm", 300);
       }},
      {"pixel data cut short",
       [](const std::string& dir) {
         std::filesystem::resize_file(dir + "/instance_00001.dcm",
                                      std::filesystem::file_size(dir + "/instance_00001.dcm") - 7);
       }},
      {"mixed slice sizes",
       [](const std::string& dir) {
         DicomWriteOptions o;
         o.seriesUid = "1.2.826.0.1.3680043.2.1125.93";
         TempDir other;
         WriteDicomSeries(NumberedVolume({5, 3, 1}, {1, 1, 1}, {0, 0, 9}, kIdentityDirection), other.path().string(), o);
         std::filesystem::copy_file(SliceFile(other.path().string(), 0), dir + "/instance_00004.dcm",
                                    std::filesystem::copy_options::overwrite_existing);
       }},
      {"a duplicate position",
       [](const std::string& dir) {
         std::filesystem::copy_file(dir + "/instance_00001.dcm", dir + "/instance_00003.dcm",
                                    std::filesystem::copy_options::overwrite_existing);
       }},
      {"an unusable rescale",
       [](const std::string& dir) {
         Edit(dir + "/instance_00002.dcm", [](gdcm::DataSet& ds) { PutText(ds, 0x0028, 0x1053, gdcm::VR::DS, "0"); });
       }},
      {"colour",
       [](const std::string& dir) {
         Edit(dir + "/instance_00000.dcm", [](gdcm::DataSet& ds) {
           gdcm::Attribute<0x0028, 0x0002> spp{3};
           ds.Replace(spp.GetAsDataElement());
         });
       }},
  };
  TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir written;
    DicomWriteOptions o;
    o.seriesUid = "1.2.826.0.1.3680043.2.1125.93";
    WriteDicomSeries(NumberedVolume({4, 3, 5}, {1, 1, 1}, {0, 0, 0}, kIdentityDirection), written.path().string(), o);
    for (int32_t k = 0; k < 5; ++k) {
      char name[32];
      std::snprintf(name, sizeof name, "/instance_%05d.dcm", int(k));
      std::filesystem::copy_file(SliceFile(written.path().string(), k), dir.path().string() + name);
    }
    c.write(dir.path().string());
    const std::string root = dir.path().string();
    std::string folder;
    try {
      io_detail::ReadDicom(root, "", 0);
    } catch (const InputError& e) {
      folder = e.what();
    }
    ASSERT_FALSE(folder.empty());
    // The folder names a file by its path, the stream by the input and
    // its name.
    std::string expected = folder;
    for (size_t at = expected.find(root + "/"); at != std::string::npos; at = expected.find(root + "/"))
      expected.replace(at, root.size() + 1, root + ": ");
    setenv("TMPDIR", tmp.path().string().c_str(), 1);
    EXPECT_EQ(StreamedError(root), expected);
    if (old) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
}

}  // namespace
}  // namespace tarvelin::toolkit
