// DICOM series discovery, after ITK's GDCMSeriesFileNames: lists the files of
// an input, reads each header up to its pixel data (after the preflight has
// passed it), groups the images by Series Instance UID and picks the series
// to read.
#include <gdcmReader.h>
#include <gdcmStringFilter.h>
#include <gdcmTrace.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>

#include "dicom_internal.h"

namespace tarvelin::toolkit::io_detail::dicom {

void QuietGdcm() {
  static std::once_flag once;
  std::call_once(once, [] {
    gdcm::Trace::SetDebug(false);
    gdcm::Trace::SetWarning(false);
    gdcm::Trace::SetError(false);
  });
}

std::vector<double> Doubles(const std::string& s) {
  std::vector<double> out;
  std::string item;
  std::istringstream in(s);
  while (std::getline(in, item, '\\')) {
    const std::string t = Trim(item);
    if (t.empty()) {
      out.push_back(std::nan(""));
      continue;
    }
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    out.push_back(end && *end == '\0' ? v : std::nan(""));
  }
  return out;
}

bool AllFinite(const std::vector<double>& v, size_t n) {
  if (v.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

std::string GdcmMessage(const std::exception& e) {
  std::string m;
  for (const char* c = e.what(); *c && m.size() < 200; ++c) {
    const bool space = std::isspace(static_cast<unsigned char>(*c));
    if (space && (m.empty() || m.back() == ' ')) continue;
    m += space ? ' ' : *c;
  }
  while (!m.empty() && m.back() == ' ') m.pop_back();
  return m.empty() ? "no message" : m;
}

namespace {

[[noreturn]] void CannotRead(const std::string& path, const std::error_code& ec) {
  throw InputError(path + ": cannot be read (" + ec.message() + ")");
}

// Every regular file under `root` (links to files included, links to
// directories not followed, as a recursive walk would loop on them), in name
// order. One directory is open at a time, so a deep tree needs no more file
// descriptors than a flat one. An entry that cannot be read ends the walk
// with an error naming it: a series with slices missing must not pass.
std::vector<std::string> ListFiles(const std::string& root) {
  std::vector<std::string> files;
  std::vector<std::filesystem::path> pending{root};
  while (!pending.empty()) {
    const std::filesystem::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) CannotRead(dir.string(), ec);
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) CannotRead(dir.string(), ec);
      const std::filesystem::path& p = it->path();
      const auto own = it->symlink_status(ec);
      if (ec) CannotRead(p.string(), ec);
      if (std::filesystem::is_directory(own)) {
        pending.push_back(p);
        continue;
      }
      std::filesystem::file_status target = own;
      if (std::filesystem::is_symlink(own)) {
        target = std::filesystem::status(p, ec);
        if (ec) CannotRead(p.string(), ec);  // a broken link: its slice is missing
      }
      if (std::filesystem::is_regular_file(target)) files.push_back(p.string());
    }
    if (ec) CannotRead(dir.string(), ec);
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

Scan ScanPath(const std::string& path) {
  QuietGdcm();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw InputError(path + ": no such file or directory");
  std::vector<std::string> files;
  if (std::filesystem::is_directory(path, ec)) {
    files = ListFiles(path);
  } else if (!std::filesystem::is_regular_file(path, ec)) {
    throw InputError(path + ": not a regular file");
  } else {
    files.push_back(path);
  }
  Scan scan;
  scan.files = int64_t(files.size());
  for (const std::string& f : files) ScanFile(f, scan);
  RequireImages(scan, path);
  return scan;
}

void RequireImages(const Scan& scan, const std::string& path) {
  if (scan.images.empty()) {
    if (scan.files == 0) throw InputError(path + ": directory holds no files");
    if (scan.nonImages > 0)
      throw InputError(path + ": no DICOM image (" + std::to_string(scan.nonImages) +
                       " DICOM object(s) without pixel data)");
    throw InputError(path + ": no DICOM image found (not a DICOM file or unknown format)");
  }
}

bool ScanFile(const std::string& f, Scan& scan) {
  QuietGdcm();
  const gdcm::Tag pixelData(tag::kPixelData.group, tag::kPixelData.element);
  {
    {
      // A file that cannot be opened is not "non-DICOM": it fails the run.
      std::ifstream probe(f, std::ios::binary);
      if (!probe) CannotRead(f, std::error_code(errno ? errno : EIO, std::generic_category()));
    }
    if (!LooksLikeDicom(f)) {
      ++scan.unreadable;
      return false;
    }
    ElementWalk walk = WalkElements(f);
    gdcm::Reader reader;
    reader.SetFileName(f.c_str());
    bool read = false;
    std::string why;  // GDCM's message when it threw
    // The walk checked every length against the file (or, deflated, against
    // what the image needs), so failing to allocate now is running out of
    // memory, not damage.
    NoteMemoryUse(f, "reading its DICOM header", walk.valueBytes);
    try {
      read = reader.ReadUpToTag(pixelData);
    } catch (const std::bad_alloc&) {
      throw InputError(OutOfMemory(f, "reading its DICOM header", walk.valueBytes));
    } catch (const std::exception& e) {
      why = ": " + GdcmMessage(e);
    }
    if (!read && walk.valueBytes >= (uint64_t(1) << 20)) {
      // GDCM swallows a failed allocation and only says that it could not
      // read: see whether the memory is there at all.
      void* room = ::operator new(size_t(std::min<uint64_t>(walk.valueBytes, SIZE_MAX)), std::nothrow);
      if (!room) throw InputError(OutOfMemory(f, "reading its DICOM header", walk.valueBytes));
      ::operator delete(room);
    }
    if (!read) {
      const std::string& ts = walk.transferSyntax;
      const bool knownSyntax = ts.empty() || ts == uid::kImplicitVrLittleEndian ||
                               StartsWith(ts, uid::kExplicitVrLittleEndian) ||
                               ts == uid::kExplicitVrBigEndian ||
                               StartsWith(ts, uid::kJpegFamilyPrefix) || ts == uid::kRleLossless;
      if (!knownSyntax) throw InputError(f + ": unsupported transfer syntax " + ts + " (unknown to GDCM)");
      if (HasPreamble(f))
        throw InputError(f + ": damaged DICOM file (GDCM cannot parse its header" + why + ")");
      // Without the preamble it was a guess, and a wrong one: not DICOM.
      ++scan.unreadable;
      return false;
    }
    const gdcm::File& file = reader.GetFile();
    const gdcm::DataSet& ds = file.GetDataSet();
    gdcm::StringFilter sf;
    sf.SetFile(file);
    auto str = [&](Tag which) {
      const gdcm::Tag t(which.group, which.element);
      return ds.FindDataElement(t) ? Trim(sf.ToString(t)) : std::string();
    };
    SliceInfo s;
    s.file = f;
    s.encapsulated = walk.encapsulated;
    s.fragments = std::move(walk.fragments);
    s.valueBytes = walk.valueBytes;
    s.pixelBytes = walk.pixelBytes;
    s.sopClass = str(tag::kSopClassUid);
    s.transferSyntax = file.GetHeader().GetDataSetTransferSyntax().GetString()
                           ? Trim(file.GetHeader().GetDataSetTransferSyntax().GetString())
                           : std::string();
    const std::string rows = str(tag::kRows), cols = str(tag::kColumns);
    if (rows.empty() || cols.empty()) {
      ++scan.nonImages;
      return false;
    }
    s.rows = std::atoll(rows.c_str());
    s.columns = std::atoll(cols.c_str());
    s.seriesUid = str(tag::kSeriesInstanceUid);
    s.studyUid = str(tag::kStudyInstanceUid);
    s.frameUid = str(tag::kFrameOfReferenceUid);
    s.patientName = str(tag::kPatientName);
    s.patientId = str(tag::kPatientId);
    s.modality = str(tag::kModality);
    s.description = str(tag::kSeriesDescription);
    s.seriesNumber = int32_t(std::atol(str(tag::kSeriesNumber).c_str()));
    const std::string frames = str(tag::kNumberOfFrames);
    if (!frames.empty()) s.frames = std::atoll(frames.c_str());
    const std::string spp = str(tag::kSamplesPerPixel);
    if (!spp.empty()) s.samples = std::atoll(spp.c_str());
    // A present but unusable position or orientation fails the slice when
    // its series is read (taken as absent, it put the volume at the origin
    // without a word).
    const std::string ippText = str(tag::kImagePosition), iopText = str(tag::kImageOrientation);
    const auto ipp = Doubles(ippText);
    if (ipp.size() == 3 && AllFinite(ipp, 3)) {
      s.hasPosition = true;
      s.position = {ipp[0], ipp[1], ipp[2]};
    } else if (!ippText.empty()) {
      s.geometryError = "Image Position (Patient) (0020,0032) '" + ippText +
                        "' is not three finite numbers";
    }
    const auto iop = Doubles(iopText);
    if (iop.size() == 6 && AllFinite(iop, 6)) {
      s.hasOrientation = true;
      s.rowDir = {iop[0], iop[1], iop[2]};
      s.colDir = {iop[3], iop[4], iop[5]};
    } else if (!iopText.empty() && s.geometryError.empty()) {
      s.geometryError = "Image Orientation (Patient) (0020,0037) '" + iopText +
                        "' is not six finite numbers";
    }
    s.pixelSpacing = Doubles(str(tag::kPixelSpacing));
    const auto th = Doubles(str(tag::kSliceThickness));
    if (AllFinite(th, 1)) s.thickness = th[0];
    const auto tilt = Doubles(str(tag::kGantryTilt));
    if (AllFinite(tilt, 1)) s.tilt = tilt[0];
    // A present but unusable scale fails the slice when it is decoded (not
    // here: it may belong to a series nobody asked for).
    const std::string slope = str(tag::kRescaleSlope), inter = str(tag::kRescaleIntercept);
    if (!slope.empty()) {
      const auto v = Doubles(slope);
      if (AllFinite(v, 1) && v[0] != 0) s.slope = v[0];
      else s.scaleError = "Rescale Slope '" + slope + "' is not a finite, non-zero number";
    }
    if (!inter.empty()) {
      const auto v = Doubles(inter);
      if (AllFinite(v, 1)) s.intercept = v[0];
      else s.scaleError = "Rescale Intercept '" + inter + "' is not a finite number";
    }
    // Window Center / Width: the first pair is the series' own display.
    const auto wc = Doubles(str(tag::kWindowCenter)), ww = Doubles(str(tag::kWindowWidth));
    if (!wc.empty() && !ww.empty() && std::isfinite(wc[0]) && std::isfinite(ww[0]) && ww[0] > 0) {
      s.windowCenter = wc[0];
      s.windowWidth = ww[0];
    }
    ReadVolumeFields(ds, str, sf, s);
    s.photometric = str(tag::kPhotometric);
    const std::string bitsAllocated = str(tag::kBitsAllocated);
    if (!bitsAllocated.empty()) s.bitsAllocated = std::atoll(bitsAllocated.c_str());
    scan.images.push_back(std::move(s));
  }
  return true;
}

std::vector<Series> GroupSeries(Scan& scan) {
  std::map<std::string, std::vector<SliceInfo>> byUid;
  for (auto& s : scan.images) byUid[s.seriesUid].push_back(std::move(s));
  std::vector<Series> out;
  for (auto& [seriesUid, slices] : byUid) {
    const SliceInfo& first = slices.front();
    SeriesInfo info;
    info.uid = seriesUid;
    info.modality = first.modality;
    info.description = first.description;
    info.number = first.seriesNumber;
    info.images = int32_t(slices.size());
    info.columns = int32_t(first.columns);
    info.rows = int32_t(first.rows);
    out.push_back({std::move(info), std::move(slices)});
  }
  std::stable_sort(out.begin(), out.end(), [](const Series& a, const Series& b) {
    return a.info.number != b.info.number ? a.info.number < b.info.number : a.info.uid < b.info.uid;
  });
  return out;
}

std::string Describe(const SeriesInfo& s, size_t index) {
  std::ostringstream o;
  o << "series " << index << ": " << (s.uid.empty() ? "(no UID)" : s.uid) << " #" << s.number
    << " " << (s.modality.empty() ? "?" : s.modality) << " " << s.images << " image"
    << (s.images == 1 ? "" : "s") << " " << s.columns << "x" << s.rows;
  if (!s.description.empty()) o << " \"" << s.description << "\"";
  return o.str();
}

size_t PickSeries(const std::vector<Series>& groups, const std::string& choice,
                  const std::string& path) {
  if (choice.empty()) {
    size_t pick = 0;
    for (size_t n = 1; n < groups.size(); ++n)
      if (groups[n].info.images > groups[pick].info.images) pick = n;
    return pick;
  }
  // A UID first (the last match, should two series share one), then an index.
  std::optional<size_t> pick;
  for (size_t n = 0; n < groups.size(); ++n)
    if (groups[n].info.uid == choice) pick = n;
  if (pick) return *pick;
  char* end = nullptr;
  const long idx = std::strtol(choice.c_str(), &end, 10);
  if (end && *end == '\0' && idx >= 0 && size_t(idx) < groups.size()) return size_t(idx);
  throw InputError(path + ": no series '" + choice + "' (" + std::to_string(groups.size()) +
                   " series: give an index 0.." + std::to_string(groups.size() - 1) +
                   " or a series UID)");
}


}  // namespace tarvelin::toolkit::io_detail::dicom

namespace tarvelin::toolkit::io_detail {

std::vector<SeriesInfo> ListDicomSeriesInProcess(const std::string& path) {
  dicom::Scan scan = dicom::ScanPath(path);
  std::vector<SeriesInfo> out;
  for (dicom::Series& s : dicom::GroupSeries(scan)) out.push_back(std::move(s.info));
  return out;
}

}  // namespace tarvelin::toolkit::io_detail
