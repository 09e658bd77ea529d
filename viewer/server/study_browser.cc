// The study browser: when the viewer is started on an archive's root
// address, the page searches its studies (QIDO-RS, made by the command's
// callbacks) and opens one of their series through these two routes. The
// page gets what the search lists and the volume, never the archive's
// address of a request nor its credentials; every parameter is checked
// here before anything goes to the archive.
#include <cctype>
#include <sstream>
#include <stdexcept>

#include "server_parts.h"

namespace tarvelin::viewer {

using namespace tarvelin::toolkit;
using json::JsonString;

namespace {

constexpr int kDefaultStudies = 100, kMaxStudies = 500;

// The only parameters a route takes, each at most once.
void OnlyParameters(const httplib::Request& q, std::initializer_list<const char*> names) {
  for (const auto& [k, v] : q.params) {
    bool known = false;
    for (const char* n : names) known = known || k == n;
    if (!known) throw std::invalid_argument("unknown parameter " + k);
    if (q.params.count(k) > 1) throw std::invalid_argument(k + ": given twice");
  }
}

// What QIDO-RS takes as a Patient ID key: printable, no backslash (DICOM's
// value separator); * and ? are its wildcards.
std::string PatientId(const std::string& v) {
  if (v.size() > 64) throw std::invalid_argument("patientId: longer than 64 characters");
  for (unsigned char c : v)
    if (c < 0x20 || c > 0x7e || c == '\\')
      throw std::invalid_argument("patientId: printable characters only");
  return v;
}

// YYYYMMDD, or a range: YYYYMMDD-YYYYMMDD, -YYYYMMDD, YYYYMMDD-.
std::string StudyDate(const std::string& v) {
  const auto day = [](const std::string& d) {
    if (d.size() != 8) return false;
    for (unsigned char c : d)
      if (!std::isdigit(c)) return false;
    return true;
  };
  const size_t dash = v.find('-');
  const bool ok =
      v.empty() || (dash == std::string::npos ? day(v)
                                              : v.size() > 1 && (dash == 0 || day(v.substr(0, dash))) &&
                                                    (dash + 1 == v.size() || day(v.substr(dash + 1))));
  if (!ok) throw std::invalid_argument("studyDate: YYYYMMDD or a range YYYYMMDD-YYYYMMDD");
  return v;
}

std::string Modality(const std::string& v) {
  if (v.size() > 16) throw std::invalid_argument("modality: longer than 16 characters");
  for (unsigned char c : v)
    if (!std::isupper(c) && !std::isdigit(c) && c != '_')
      throw std::invalid_argument("modality: A-Z, 0-9 and _ only");
  return v;
}

// A DICOM UID: digits and dots, at most 64, no empty component.
std::string Uid(const std::string& v) {
  bool ok = !v.empty() && v.size() <= 64 && v.front() != '.' && v.back() != '.' &&
            v.find("..") == std::string::npos;
  for (unsigned char c : v) ok = ok && (std::isdigit(c) || c == '.');
  if (!ok) throw std::invalid_argument("uid: not a DICOM UID");
  return v;
}

std::string Count(int32_t n) { return n < 0 ? std::string("null") : std::to_string(n); }

}  // namespace

void VolumeState::StudiesHandler(const httplib::Request& q, httplib::Response& s) {
  if (!browsing()) return Fail(s, 404, "not started on an archive");
  StudySearch search;
  try {
    OnlyParameters(q, {"patientId", "studyDate", "modality", "limit"});
    search.patientId = PatientId(q.get_param_value("patientId"));
    search.studyDate = StudyDate(q.get_param_value("studyDate"));
    search.modality = Modality(q.get_param_value("modality"));
    search.limit = q.has_param("limit")
                       ? int(ParseInteger(q.get_param_value("limit"), "limit", 1, kMaxStudies))
                       : kDefaultStudies;
  } catch (const std::invalid_argument& e) {
    return Fail(s, 400, e.what());
  }
  std::vector<StudyFound> found;
  try {
    found = source_.browser.search(search);
  } catch (const std::exception& e) {
    return Fail(s, 502, e.what());  // one line naming the archive, never its credentials
  }
  std::ostringstream j;
  j << "{\"studies\":[";
  for (size_t n = 0; n < found.size(); ++n) {
    const StudyFound& f = found[n];
    j << (n ? "," : "") << "{\"uid\":" << JsonString(f.uid) << ",\"patientId\":" << JsonString(f.patientId)
      << ",\"patientName\":" << JsonString(f.patientName) << ",\"date\":" << JsonString(f.date)
      << ",\"description\":" << JsonString(f.description) << ",\"modalities\":" << JsonString(f.modalities)
      << ",\"series\":" << Count(f.series) << ",\"instances\":" << Count(f.instances) << "}";
  }
  j << "]}";
  s.set_content(j.str(), "application/json");
}

// Opens series `index` of a study (or, without it, the one with the most
// images), in the background as a switch of series is read.
void VolumeState::StudyHandler(const httplib::Request& q, httplib::Response& s) {
  if (!browsing()) return Fail(s, 404, "not started on an archive");
  std::string uid;
  int index = -1;
  try {
    OnlyParameters(q, {"uid", "index"});
    if (!q.has_param("uid")) throw std::invalid_argument("uid: missing");
    uid = Uid(q.get_param_value("uid"));
    if (q.has_param("index")) index = int(ParseInteger(q.get_param_value("index"), "index", 0, 99999));
  } catch (const std::invalid_argument& e) {
    return Fail(s, 400, e.what());
  }
  std::unique_lock<std::mutex> l(m_);
  if (state_ == kLoading) return Fail(s, 409, "a volume is loading");
  state_ = kLoading;
  std::thread previous = std::move(loader_);
  loader_ = std::thread([this, uid, index] { OpenStudy(uid, index); });
  l.unlock();
  if (previous.joinable()) previous.join();
  s.status = 202;
  s.set_content("{\"state\":\"loading\"}", "application/json");
}

void VolumeState::OpenStudy(const std::string& uid, int index) {
  try {
    std::vector<SeriesInfo> series = source_.browser.listSeries(uid);
    if (series.empty()) throw std::runtime_error("study " + uid + ": no series");
    if (index >= int(series.size()))
      throw std::runtime_error("study " + uid + ": no series " + std::to_string(index) + " (" +
                               std::to_string(series.size()) + " series)");
    if (index < 0) {  // the one with the most images, as a folder's is picked
      index = 0;
      for (size_t n = 1; n < series.size(); ++n)
        if (series[n].images > series[size_t(index)].images) index = int(n);
    }
    auto v = std::make_shared<const Volume>(source_.browser.open(uid, index));
    std::lock_guard<std::mutex> l(m_);
    series_ = std::move(series);
    study_ = uid;
    volume_ = std::move(v);
    phantom_ = false;
    seriesIndex_ = index;
    loadError_.clear();
    state_ = kReady;
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> l(m_);
    loadError_ = e.what();
    state_ = volume_ ? kReady : kEmpty;  // what was shown stays
  }
}

}  // namespace tarvelin::viewer
