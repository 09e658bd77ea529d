// The viewer's pixels: /api/frame (one frame, rendered by the frame
// protocol, int16 or windowed to 8 bits through a window table) and
// /api/volume (the whole volume, for a page that renders itself).
#include <algorithm>
#include <bit>
#include <chrono>
#include <new>

#include "server_parts.h"

namespace tarvelin::viewer {

using namespace tarvelin::toolkit;

std::shared_ptr<const WindowTable> WindowTables::Get(const Window& w) {
  std::lock_guard<std::mutex> l(m_);
  for (auto it = tables_.begin(); it != tables_.end(); ++it)
    if (it->first.width == w.width && it->first.level == w.level) {
      tables_.splice(tables_.begin(), tables_, it);  // most recent first
      return it->second;
    }
  Image all;
  all.width = 65536;
  all.height = 1;
  all.pixels.resize(65536);
  for (int32_t v = 0; v < 65536; ++v) all.pixels[size_t(v)] = int16_t(v - 32768);
  auto table = std::make_shared<const WindowTable>(ApplyWindow(all, w).pixels);
  tables_.emplace_front(w, table);
  // A window drag makes a new window per step; the last few are kept.
  if (tables_.size() > kKept) tables_.pop_back();
  return table;
}

// A newer request of the same page and panel makes this one stale.
bool ViewServer::Superseded(const FrameRequest& r, bool record) {
  if (r.client.empty()) return false;
  std::lock_guard<std::mutex> l(seqMutex_);
  const std::string key = r.client + "/" + std::to_string(r.panel);
  auto it = latest_.find(key);
  if (it != latest_.end() && it->second > r.seq) return true;
  if (record) {
    if (latest_.size() > 4096) latest_.clear();  // pages come and go; keep the map small
    latest_[key] = r.seq;
  }
  return false;
}

namespace {

// The volume's voxels as int16 little-endian, from byte `offset`: at most
// `length` bytes, a block at a time, straight from the volume where the
// machine is little-endian.
constexpr size_t kVolumeBlock = size_t(1) << 18;
bool WriteVoxelBytes(const Volume& volume, size_t offset, size_t length, httplib::DataSink& sink) {
  const size_t n = std::min(length, kVolumeBlock);
  if constexpr (std::endian::native == std::endian::little) {
    return sink.write(reinterpret_cast<const char*>(volume.data()) + offset, n);
  } else {
    std::vector<char> block(n);
    for (size_t i = 0; i < n; ++i) {
      const uint16_t u = uint16_t(volume.data()[(offset + i) / 2]);
      block[i] = char((offset + i) % 2 ? u >> 8 : u & 0xff);
    }
    return sink.write(block.data(), n);
  }
}

}  // namespace

// The whole volume as int16 little-endian voxels, slice after slice, for
// a page that renders itself (the geometry is in /api/info). Refused above
// the budget and without the module.
void ViewServer::VolumeHandler(httplib::Response& s) {
  const VolumeState::Current now = volumes_.Get();
  if (now.state != VolumeState::kReady) return Fail(s, 503, "the volume is not loaded");
  const std::shared_ptr<const Volume> volume = now.volume;
  if (options_.wasmDir.empty()) return Fail(s, 404, "rendering in the page is off (--wasm)");
  const int64_t bytes = int64_t(volume->voxelCount()) * 2;
  if (bytes > kClientVolumeBudget)
    return Fail(s, 413, "volume of " + std::to_string(bytes >> 20) + " MiB is above the page's " +
                            std::to_string(kClientVolumeBudget >> 20) + " MiB budget");
  s.set_header("X-Tarvelin-Series", std::to_string(now.series));
  s.set_header("X-Tarvelin-Volume-Index", std::to_string(now.volumeIndex));
  // Streamed block by block straight from the volume (with Content-Length),
  // never copied whole: the connection is the request front's
  // (HttpRouter::StreamWhileListening), and the provider holds the volume
  // alive while the page takes it, whatever series is opened meanwhile.
  s.set_content_provider(size_t(bytes), "application/octet-stream",
                         [volume](size_t offset, size_t length, httplib::DataSink& sink) {
                           return WriteVoxelBytes(*volume, offset, length, sink);
                         });
}

void ViewServer::FrameHandler(const httplib::Request& q, httplib::Response& s) {
  FrameRequest r;
  try {
    r = ParseFrameRequest(q.params);
  } catch (const std::invalid_argument& e) {
    return Fail(s, 400, e.what());
  }
  const VolumeState::Current now = volumes_.Get();
  if (now.state != VolumeState::kReady) return Fail(s, 503, "the volume is not loaded");
  const std::shared_ptr<const Volume> volume = now.volume;
  if (Superseded(r, true)) return Fail(s, 409, "superseded by a newer request");
  if (!renders_->try_acquire_for(std::chrono::seconds(10))) {
    s.set_header("Retry-After", "1");
    return Fail(s, 503, "busy");
  }
  struct Release {
    std::counting_semaphore<64>* s;
    ~Release() { s->release(); }
  } release{renders_.get()};
  // Another request for this panel may have come while this one waited.
  if (Superseded(r, false)) return Fail(s, 409, "superseded by a newer request");
  RenderedFrame f;
  const auto t0 = std::chrono::steady_clock::now();
  try {
    f = RenderFrame(*volume, r, bands_);
  } catch (const PlanError& e) {
    return Fail(s, 422, e.what());
  } catch (const std::bad_alloc&) {
    return Fail(s, 503, "out of memory for this frame");
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const Image& img = f.image;
  std::string body;
  if (r.format == "u8") {
    const std::shared_ptr<const WindowTable> table = windowTables_.Get(r.window);
    body.resize(img.pixels.size());
    char* out = body.data();
    const uint8_t* lut = table->data() + 32768;
    for (size_t i = 0; i < img.pixels.size(); ++i) out[i] = char(lut[img.pixels[i]]);
  } else {
    body.resize(img.pixels.size() * 2);
    for (size_t i = 0; i < img.pixels.size(); ++i) {
      const uint16_t u = uint16_t(img.pixels[i]);
      body[2 * i] = char(u & 0xff);
      body[2 * i + 1] = char(u >> 8);
    }
  }
  s.set_header("X-Tarvelin-Frame", FrameHeaderJson(f, r, ms));
  s.set_content(std::move(body), "application/octet-stream");
}

}  // namespace tarvelin::viewer
