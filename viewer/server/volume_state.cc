// The volume the viewer shows and the DICOM series it comes from: the first
// reading (in the background, the info says "loading" meanwhile), a switch
// of series on request, and /api/info, which tells the page all it needs to
// lay out its views.
#include <chrono>
#include <sstream>
#include <stdexcept>

#include "server_parts.h"
#include "tarvelin/view.h"

namespace tarvelin::viewer {

using namespace tarvelin::toolkit;
using json::JsonString;
using json::JsonVec;
using json::Num;

void VolumeState::StartLoading() {
  if (browsing()) {  // the page picks what to open
    std::lock_guard<std::mutex> l(m_);
    state_ = kEmpty;
    return;
  }
  loader_ = std::thread([this] {
    FindSeries();
    Load(series_.size() > 1 ? seriesIndex_ : -1, true);
  });
}

// The DICOM series under the input (none for other inputs) and the one
// asked for: by UID or index, else the one with the most images, as the
// reader picks it.
void VolumeState::FindSeries() {
  if (source_.input.empty()) return;
  try {
    series_ = source_.listSeries ? source_.listSeries() : ListDicomSeries(source_.input);
  } catch (const std::exception&) {
    series_.clear();  // not DICOM: the reader will say what it is
    return;
  }
  const std::string& want = source_.series;
  seriesIndex_ = 0;
  for (size_t n = 0; n < series_.size(); ++n) {
    if (want.empty() ? series_[n].images > series_[size_t(seriesIndex_)].images
                     : series_[n].uid == want || want == std::to_string(n)) {
      seriesIndex_ = int(n);
      if (!want.empty()) break;
    }
  }
}

// Reads the volume (series `index` of a DICOM input, -1: as asked; volume
// `volume` of a 4-D input). The first failure ends the run; a failed switch
// of series or volume leaves its message in the info and keeps serving.
void VolumeState::Load(int index, bool first, int volume) {
  try {
    std::string study;
    if (browsing()) {
      std::lock_guard<std::mutex> l(m_);
      study = study_;
    }
    auto v = std::make_shared<const Volume>(browsing() ? source_.browser.open(study, index)
                                                       : source_.load(index, volume));
    std::lock_guard<std::mutex> l(m_);
    volume_ = std::move(v);
    phantom_ = source_.input.empty();
    if (index >= 0) seriesIndex_ = index;
    volumeIndex_ = volume_->acquisition.volumeIndex;
    loadError_.clear();
    state_ = kReady;
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> l(m_);
      loadError_ = e.what();
      // A series that cannot be read leaves the one shown before.
      state_ = volume_ ? kReady : browsing() ? kEmpty : kFailed;
    }
    if (!first) return;
    // A volume that cannot be read ends the run (exit 1 with its message).
    stop_();
  }
}

VolumeState::Current VolumeState::Get() {
  std::lock_guard<std::mutex> l(m_);
  return {state_, volume_, seriesIndex_, volumeIndex_};
}

void VolumeState::Finish() {
  std::unique_lock<std::mutex> l(m_);
  std::thread loader = std::move(loader_);
  l.unlock();
  if (loader.joinable()) loader.join();
  l.lock();
  if (state_ == kFailed) throw std::runtime_error(loadError_);
}

void VolumeState::Info(httplib::Response& s, bool pageRenders) {
  std::lock_guard<std::mutex> l(m_);
  if (state_ == kLoading) {
    s.set_content("{\"state\":\"loading\"}", "application/json");
    return;
  }
  if (state_ == kEmpty) {
    s.set_content("{\"state\":\"empty\",\"browser\":true,\"error\":" + JsonString(loadError_) + "}",
                  "application/json");
    return;
  }
  if (state_ == kFailed) {
    s.set_content("{\"state\":\"failed\",\"error\":" + JsonString(loadError_) + "}",
                  "application/json");
    return;
  }
  if (!volume_) return Fail(s, 503, "no volume");
  const Volume& v = *volume_;
  std::ostringstream j;
  j << "{\"state\":\"ready\",\"size\":[" << v.width() << "," << v.height() << "," << v.slices()
    << "],\"spacing\":" << JsonVec(v.spacing()) << ",\"origin\":" << JsonVec(v.origin())
    << ",\"direction\":[" << JsonVec(v.direction()[0]) << "," << JsonVec(v.direction()[1])
    << "," << JsonVec(v.direction()[2]) << "],\"slicePositions\":[";
  for (int32_t k = 0; k < v.slices(); ++k) j << (k ? "," : "") << Num(v.slicePosition(k));
  j << "],\"description\":"
    << JsonString(phantom_ ? std::string("Tarvelin phantom")
                           : source_.input + (v.notes.empty() ? "" : " — " + v.notes[0]))
    << ",\"presets\":{";
  const char* names[] = {"brain", "bone", "lung", "soft"};
  for (int i = 0; i < 4; ++i) {
    const Window w = *WindowPreset(names[i]);
    j << (i ? "," : "") << "\"" << names[i] << "\":[" << Num(w.width) << "," << Num(w.level)
      << "]";
  }
  // The window the page opens with and its automatic window (key 5) come
  // from the toolkit, as in the command and Python: from the volume's own
  // voxels inside the body, never from a frame with its padding.
  std::string why;
  const Window dw = ResolveWindow(source_.window, v, &why);
  const Window aw = AutoWindow(v);
  j << "},\"window\":[" << Num(dw.width) << "," << Num(dw.level) << "],\"windowSource\":" << JsonString(why)
    << ",\"autoWindow\":[" << Num(aw.width) << "," << Num(aw.level) << "]"
    << ",\"modality\":" << JsonString(v.acquisition.modality)
    << ",\"unit\":" << JsonString(v.acquisition.hounsfield ? "HU" : "");
  j << ",\"curve\":[";
  {
    const auto c = DefaultAxialCurve(v, phantom_);
    for (size_t i = 0; i < c.size(); ++i)
      j << (i ? "," : "") << "[" << Num(c[i][0]) << "," << Num(c[i][1]) << "]";
  }
  j << "],\"series\":[";
  for (size_t n = 0; n < series_.size(); ++n) {
    const SeriesInfo& si = series_[n];
    j << (n ? "," : "") << "{\"uid\":" << JsonString(si.uid) << ",\"modality\":"
      << JsonString(si.modality) << ",\"description\":" << JsonString(si.description)
      << ",\"number\":" << si.number << ",\"images\":" << si.images << "}";
  }
  j << "],\"browser\":" << (browsing() ? "true" : "false") << ",\"study\":" << JsonString(study_);
  // 4-D inputs: the volumes to step through (the page's volume slider).
  j << ",\"volumeCount\":" << v.acquisition.volumeCount << ",\"volumeIndex\":" << volumeIndex_
    << ",\"volumeLabels\":[";
  for (size_t n = 0; n < v.acquisition.volumeLabels.size(); ++n)
    j << (n ? "," : "") << JsonString(v.acquisition.volumeLabels[n]);
  j << "]";
  j << ",\"seriesIndex\":" << seriesIndex_ << ",\"seriesError\":" << JsonString(loadError_)
    << ",\"maxSide\":" << kMaxFrameSide
    << ",\"client\":{\"available\":"
    << (pageRenders && int64_t(v.voxelCount()) * 2 <= kClientVolumeBudget ? "true" : "false")
    << ",\"budget\":" << kClientVolumeBudget << ",\"bytes\":" << int64_t(v.voxelCount()) * 2 << "}}";
  s.set_content(j.str(), "application/json");
}

namespace {
// The switch routes take exactly one parameter, index, from 0 to count - 1.
int64_t OnlyIndex(const httplib::Request& q, int64_t count) {
  for (const auto& [k, v] : q.params)
    if (k != "index" || q.params.count(k) > 1) throw std::invalid_argument("only one parameter, index");
  if (!q.has_param("index")) throw std::invalid_argument("index: missing");
  return ParseInteger(q.get_param_value("index"), "index", 0, count - 1);
}
}  // namespace

// Switches to series `index` of a DICOM input: reads it in the background
// (the info says "loading" meanwhile) and answers at once.
void VolumeState::SeriesHandler(const httplib::Request& q, httplib::Response& s) {
  size_t count = 0;
  {
    std::lock_guard<std::mutex> l(m_);
    count = series_.size();
  }
  if (count < 2) return Fail(s, 404, "the input holds one series");
  int64_t index = 0;
  try {
    index = OnlyIndex(q, int64_t(count));
  } catch (const std::invalid_argument& e) {
    return Fail(s, 400, e.what());
  }
  std::unique_lock<std::mutex> l(m_);
  if (state_ == kLoading) return Fail(s, 409, "a volume is loading");
  if (size_t(index) >= series_.size()) return Fail(s, 409, "another study opened meanwhile");
  if (index == seriesIndex_ && state_ == kReady) {
    s.set_content("{\"state\":\"ready\"}", "application/json");
    return;
  }
  state_ = kLoading;
  std::thread previous = std::move(loader_);
  loader_ = std::thread([this, index] { Load(int(index), false); });
  l.unlock();
  if (previous.joinable()) previous.join();
  s.status = 202;
  s.set_content("{\"state\":\"loading\"}", "application/json");
}

// Switches to volume `index` of a 4-D input (of the series shown): reads it
// in the background (the info says "loading" meanwhile) and answers at once.
void VolumeState::VolumeIndexHandler(const httplib::Request& q, httplib::Response& s) {
  int64_t count = 1;
  {
    std::lock_guard<std::mutex> l(m_);
    if (volume_) count = volume_->acquisition.volumeCount;
  }
  if (browsing()) return Fail(s, 404, "a study of an archive opens its first volume");
  if (count < 2) return Fail(s, 404, "the input holds one volume");
  int64_t index = 0;
  try {
    index = OnlyIndex(q, count);
  } catch (const std::invalid_argument& e) {
    return Fail(s, 400, e.what());
  }
  std::unique_lock<std::mutex> l(m_);
  if (state_ == kLoading) return Fail(s, 409, "a volume is loading");
  if (!volume_ || index >= volume_->acquisition.volumeCount)
    return Fail(s, 409, "another series opened meanwhile");
  if (index == volumeIndex_ && state_ == kReady) {
    s.set_content("{\"state\":\"ready\"}", "application/json");
    return;
  }
  state_ = kLoading;
  const int series = series_.size() > 1 ? seriesIndex_ : -1;
  std::thread previous = std::move(loader_);
  loader_ = std::thread([this, series, index] { Load(series, false, int(index)); });
  l.unlock();
  if (previous.joinable()) previous.join();
  s.status = 202;
  s.set_content("{\"state\":\"loading\"}", "application/json");
}

}  // namespace tarvelin::viewer
