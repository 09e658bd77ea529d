// DICOMweb addresses as the subcommands' inputs and outputs (pacs.h).
#include "pacs.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <string>

#include "frame_protocol.h"
#include "tarvelin/dicomweb.h"

namespace tarvelin::cli {

using namespace tarvelin::toolkit;
namespace dw = tarvelin::toolkit::dicomweb;
using viewer::json::JsonString;

namespace {

// The retrieval's progress on standard error, redrawn in place after each
// instance, as the cine command's bar is; ended with a line break however
// the retrieval ends.
class ProgressLine {
 public:
  ProgressLine() : on_(isatty(2) != 0) {}
  ~ProgressLine() {
    if (drawn_) std::cerr << "\n" << std::flush;
  }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  dw::ProgressCallback callback() {
    if (!on_) return nullptr;
    return [this](const dw::RetrieveProgress& p) { draw(p); };
  }

 private:
  void draw(const dw::RetrieveProgress& p) {
    constexpr int kBar = 40;
    char mib[32];
    std::snprintf(mib, sizeof mib, "%.1f MiB", double(p.bytes) / (1 << 20));
    std::string line = "\rretrieving ";
    if (p.expectedInstances > 0) {
      const int done = int(int64_t(std::min(p.instances, p.expectedInstances)) * kBar / p.expectedInstances);
      line += "[" + std::string(size_t(done), '#') + std::string(size_t(kBar - done), ' ') + "] " +
              std::to_string(p.instances) + "/" + std::to_string(p.expectedInstances);
    } else {
      line += std::to_string(p.instances);
    }
    std::cerr << line << " instances, " << mib << std::flush;
    drawn_ = true;
  }

  bool on_;
  bool drawn_ = false;
};

std::string Count(int32_t n) { return n < 0 ? std::string("?") : std::to_string(n); }
std::string JsonCount(int32_t n) { return n < 0 ? std::string("null") : std::to_string(n); }

}  // namespace

bool IsPacsAddress(const std::string& text) { return dw::LooksLikeAddress(text); }

Volume OpenInputOrAddress(const InputOptions& in) {
  if (!IsPacsAddress(in.path)) return OpenVolume(in);
  ProgressLine line;
  return dw::OpenInput(in, line.callback());
}

std::vector<Volume> OpenAddressVolumes(const InputOptions& in) {
  ProgressLine line;
  return dw::OpenInputVolumes(in, line.callback());
}

bool PrintPacsListing(const InfoOptions& o, std::ostream& out) {
  const bool searching = !o.patientId.empty() || !o.studyDate.empty() || !o.modality.empty() || o.limit > 0;
  const dw::Address at = IsPacsAddress(o.in.input) ? dw::ParseAddress(o.in.input) : dw::Address{};
  if (searching && (!IsPacsAddress(o.in.input) || !at.study.empty() || !o.in.series.empty()))
    throw InputError("--patient-id, --study-date, --modality and --limit search the studies of a DICOMweb "
                     "server (give its root address, without --series)");
  if (!IsPacsAddress(o.in.input) || at.isSeries()) return false;
  if (!o.in.series.empty()) {
    if (!at.isStudy())
      throw InputError("DICOMweb " + at.str() + ": --series picks a series of a study (give …/studies/{study})");
    return false;
  }
  dw::StudyQuery query;
  query.patientId = o.patientId;
  query.studyDate = o.studyDate;
  query.modality = o.modality;
  query.limit = o.limit;
  const dw::Listing list = dw::List(at, dw::OptionsFromEnvironment(), query);
  auto studyAddress = [&](const std::string& uid) {
    dw::Address a = at;
    a.study = uid;
    a.series.clear();
    return a;
  };
  auto seriesAddress = [&](const dw::SeriesRecord& s) {
    dw::Address a = studyAddress(s.studyUid.empty() ? at.study : s.studyUid);
    a.series = s.uid;
    return a.str();
  };
  if (o.json) {
    std::string j = "{\n  \"address\": " + JsonString(at.str()) + ",\n  \"studies\": [";
    for (size_t n = 0; n < list.studies.size(); ++n) {
      const dw::StudyRecord& s = list.studies[n];
      j += std::string(n ? "," : "") + "\n    {\"uid\": " + JsonString(s.uid) +
           ", \"address\": " + JsonString(studyAddress(s.uid).str()) +
           ", \"patient_id\": " + JsonString(s.patientId) + ", \"patient_name\": " + JsonString(s.patientName) +
           ", \"date\": " + JsonString(s.date) + ", \"description\": " + JsonString(s.description) +
           ", \"accession\": " + JsonString(s.accession) + ", \"modalities\": " + JsonString(s.modalities) +
           ", \"series\": " + JsonCount(s.series) + ", \"instances\": " + JsonCount(s.instances) + "}";
    }
    j += list.studies.empty() ? "],\n" : "\n  ],\n";
    j += "  \"series\": [";
    for (size_t n = 0; n < list.series.size(); ++n) {
      const dw::SeriesRecord& s = list.series[n];
      j += std::string(n ? "," : "") + "\n    {\"index\": " + std::to_string(n) + ", \"uid\": " + JsonString(s.uid) +
           ", \"address\": " + JsonString(seriesAddress(s)) + ", \"modality\": " + JsonString(s.modality) +
           ", \"description\": " + JsonString(s.description) + ", \"number\": " + std::to_string(s.number) +
           ", \"instances\": " + JsonCount(s.instances) + "}";
    }
    j += list.series.empty() ? "]\n}\n" : "\n  ]\n}\n";
    out << j;
    return true;
  }
  out << "DICOMweb " << at.str() << ": " << list.studies.size() << " "
      << (list.studies.size() == 1 ? "study" : "studies");
  if (at.isStudy()) out << ", " << list.series.size() << " series";
  out << "\n";
  for (const dw::StudyRecord& s : list.studies) {
    out << "study " << s.uid << ": patient " << (s.patientId.empty() ? "-" : s.patientId);
    if (!s.patientName.empty()) out << " (" << s.patientName << ")";
    if (!s.date.empty()) out << ", " << s.date;
    if (!s.modalities.empty()) out << ", " << s.modalities;
    if (!s.description.empty()) out << ", \"" << s.description << "\"";
    out << ", " << Count(s.series) << " series, " << Count(s.instances) << " instances, "
        << studyAddress(s.uid).str() << "\n";
  }
  // In Series Number order, the indices --series takes.
  for (size_t n = 0; n < list.series.size(); ++n) {
    const dw::SeriesRecord& s = list.series[n];
    out << "series " << n << ": #" << s.number << " " << (s.modality.empty() ? "-" : s.modality);
    if (!s.description.empty()) out << " \"" << s.description << "\"";
    out << ", " << Count(s.instances) << " instances, " << seriesAddress(s) << "\n";
  }
  return true;
}

std::vector<SeriesInfo> SeriesOfStudy(const std::string& address) {
  dw::Address study = dw::ParseAddress(address);
  study.series.clear();
  std::vector<SeriesInfo> out;
  for (const dw::SeriesRecord& r : dw::List(study, dw::OptionsFromEnvironment()).series) {
    SeriesInfo s;
    s.uid = r.uid;
    s.modality = r.modality;
    s.description = r.description;
    s.number = r.number;
    s.images = r.instances < 0 ? 0 : r.instances;
    out.push_back(std::move(s));
  }
  return out;
}

void CheckPacsOutput(const std::string& output, const std::string& format) {
  const dw::Address at = dw::ParseAddress(output);
  if (at.isSeries())
    throw InputError("DICOMweb " + at.str() +
                     ": the derived series is a new series; give the server or the study to store it in");
  if (format != "dcm") throw InputError("DICOMweb " + at.str() + ": only --format dcm can be stored on a PACS");
}

void StoreDerivedSeries(const Volume& source, const PlaneStack& planes,
                        const DerivedSeriesOptions& d, const std::string& output, const std::string& what,
                        std::ostream& out) {
  const dw::StoredSeries s =
      dw::StoreDerivedSeries(source, planes, d, dw::ParseAddress(output), dw::OptionsFromEnvironment());
  out << s.address.str() << ": " << planes.places.size() << " " << what << " images, DICOM derived series "
      << s.address.series << ", stored with STOW-RS: " << s.result.accepted << " accepted, " << s.result.refused
      << " refused\n";
}

}  // namespace tarvelin::cli
