// Storing a derived series on a PACS: written as the folder export writes
// it, into a private temporary folder, sent with one STOW-RS request, and
// checked against what the server says it kept.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tarvelin/dicomweb.h"
#include "tarvelin/display.h"

namespace tarvelin::toolkit::dicomweb {
namespace {

// A folder only this user can enter, removed with what is in it.
class StoreFolder {
 public:
  StoreFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarvelin-stow.XXXXXX";
    if (!::mkdtemp(pattern.data()))  // mode 0700
      throw OutputError("cannot make a temporary folder for the store: " + std::string(std::strerror(errno)));
    path_ = pattern;
  }
  ~StoreFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  StoreFolder(const StoreFolder&) = delete;
  StoreFolder& operator=(const StoreFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

PlaneStack SlicePlanes(const Volume& v) {
  PlaneStack stack;
  const Mat3& d = v.direction();
  for (int32_t k = 0; k < v.slices(); ++k) {
    PlanePlace p;
    // The slice where its position along the stack puts it (uneven gaps kept).
    p.position = v.indexToPhysical({0, 0, v.slicePosition(k) / v.spacing()[2]});
    p.rowDirection = {d[0][0], d[1][0], d[2][0]};
    p.columnDirection = {d[0][1], d[1][1], d[2][1]};
    stack.places.push_back(p);
  }
  stack.render = [&v](size_t k) {
    Image im;
    im.width = v.width();
    im.height = v.height();
    im.spacingX = v.spacing()[0];
    im.spacingY = v.spacing()[1];
    const size_t plane = size_t(v.width()) * size_t(v.height());
    im.pixels.assign(v.data() + k * plane, v.data() + (k + 1) * plane);
    return im;
  };
  return stack;
}

StoredSeries StoreDerivedSeries(const Volume& source, const PlaneStack& planes,
                                const DerivedSeriesOptions& derived, const Address& to,
                                const ClientOptions& options) {
  if (to.isSeries())
    throw InputError("DICOMweb " + to.str() +
                     ": the derived series is a new series; give the server or the study to store it in");
  // The derived series keeps the source's study (a new one when the source
  // has none): a study address must be that one.
  if (to.isStudy() && to.study != source.acquisition.studyUid)
    throw InputError("DICOMweb " + to.str() + ": the derived series belongs to the source's study " +
                     (source.acquisition.studyUid.empty() ? std::string("(a new one: the source is not DICOM)")
                                                          : source.acquisition.studyUid) +
                     "; give the server or that study");
  StoreFolder tmp;
  const std::string dir = tmp.path() + "/series";
  const std::string uid = WriteDerivedSeries(source, planes, dir, derived);
  const std::vector<std::string> files = SeriesFiles(dir);
  StoredSeries s;
  s.instances = int32_t(files.size());
  try {
    s.result = Client(to, options).store(files, to.study);
  } catch (const InputError& e) {
    throw OutputError(e.what());
  }
  const StoreResult& r = s.result;
  if (r.refused > 0 || r.accepted != s.instances) {
    std::string why;
    for (size_t n = 0; n < r.failureReasons.size() && n < 5; ++n) why += (n ? "; " : "") + r.failureReasons[n];
    if (r.failureReasons.size() > 5) why += "; ...";
    throw OutputError("DICOMweb " + to.str() + ": the server accepted " + std::to_string(r.accepted) + " of " +
                      std::to_string(files.size()) + " instances and refused " + std::to_string(r.refused) +
                      (why.empty() ? std::string() : " (" + why + ")"));
  }
  // Where it went: the source's study, or the new one the writer made.
  std::string study = source.acquisition.studyUid;
  if (study.empty()) {
    InputOptions written;
    written.path = dir;
    study = OpenVolume(written).acquisition.studyUid;
  }
  s.address = to;
  s.address.study = study;
  s.address.series = uid;
  // What the server lists now: an archive may drop what it acknowledged (a
  // filter that refuses instances without a reason code, as Orthanc's do).
  // One that indexes in the background gets two more looks, 0.5 s and 1 s on.
  int32_t listed = 0;
  bool found = false;
  Client client(to, options);
  for (int look = 0; look < 3; ++look) {
    if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500 * look));
    try {
      for (const SeriesRecord& listing : client.searchSeries(study))
        if (listing.uid == uid) {
          found = true;
          listed = listing.instances;
        }
    } catch (const InputError& e) {
      throw OutputError(e.what());
    }
    if (found && (listed < 0 || listed >= s.instances)) break;
  }
  if (!found || (listed >= 0 && listed < s.instances))
    throw OutputError("DICOMweb " + to.str() + ": the server accepted " + std::to_string(r.accepted) + " of " +
                      std::to_string(files.size()) + " instances but lists " + std::to_string(found ? listed : 0) +
                      " in series " + uid + " (refused without a reason code)");
  return s;
}

}  // namespace tarvelin::toolkit::dicomweb
