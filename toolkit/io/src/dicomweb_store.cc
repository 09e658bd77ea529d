// Storing a derived series on a PACS: encoded as the folder export writes
// it, each instance in memory (nothing on disk, so nothing to leave behind
// when the run is interrupted), sent with one STOW-RS request, and checked
// against what the server says it kept.
#include <chrono>
#include <thread>

#include "io_internal.h"
#include "tarvelin/dicomweb.h"
#include "tarvelin/display.h"

namespace tarvelin::toolkit::dicomweb {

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
  std::vector<std::string> instances;
  std::string study;
  const std::string uid = io_detail::EncodeDerivedSeries(
      source, planes, derived, [&](size_t, std::string&& bytes) { instances.push_back(std::move(bytes)); }, &study);
  StoredSeries s;
  s.instances = int32_t(instances.size());
  try {
    s.result = Client(to, options).storeInstances(instances, to.study);
  } catch (const InputError& e) {
    throw OutputError(e.what());
  }
  instances = {};
  const StoreResult& r = s.result;
  if (r.refused > 0 || r.accepted != s.instances) {
    std::string why;
    for (size_t n = 0; n < r.failureReasons.size() && n < 5; ++n) why += (n ? "; " : "") + r.failureReasons[n];
    if (r.failureReasons.size() > 5) why += "; ...";
    throw OutputError("DICOMweb " + to.str() + ": the server accepted " + std::to_string(r.accepted) + " of " +
                      std::to_string(s.instances) + " instances and refused " + std::to_string(r.refused) +
                      (why.empty() ? std::string() : " (" + why + ")"));
  }
  // Where it went: the source's study, or the new one the writer made.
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
                      std::to_string(s.instances) + " instances but lists " + std::to_string(found ? listed : 0) +
                      " in series " + uid + " (refused without a reason code)");
  return s;
}

}  // namespace tarvelin::toolkit::dicomweb
