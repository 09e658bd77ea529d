// A DICOM series from instances handed over one at a time (a DICOMweb
// retrieval), none of them kept: each instance's header is read as a
// folder's files are (ScanFile), its pixels are decoded and rescaled at
// once into int16 slices appended to a voxel file, and its bytes can go.
// Once every instance is in, the series is planned from the headers alone
// (PlanScanned: series, 4-D volumes, mosaics, frames, order, as for a
// folder), and each volume is the list of its slices' places in the voxel
// file, in the order the plan puts them.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dicom_internal.h"

namespace tarvelin::toolkit::io_detail::dicom {

namespace {

// What messages call the `index`-th instance: the name a folder of the
// retrieved files would give it, so that both read alike.
std::string InstanceName(int32_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "instance_%05d.dcm", int(index));
  return name;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

uint64_t PageUp(uint64_t n) {
  const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

void WriteAt(int fd, const void* data, size_t n, uint64_t at, const std::string& what) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, off_t(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (errno == ENOSPC || errno == ENOMEM || errno == EFBIG)
        throw InputError(OutOfMemory(what, "holding the decoded slices", n));
      throw InputError(what + ": cannot keep the decoded slices (" + std::strerror(errno) + ")");
    }
    p += w;
    n -= size_t(w);
    at += uint64_t(w);
  }
}

bool IsVideo(const std::string& ts) {
  return StartsWith(ts, uid::kVideoPrefix) || ts == uid::kJpip || ts == uid::kJpipDeflate;
}

}  // namespace

InstanceDecoder::InstanceDecoder(std::string what, int voxels) : what_(std::move(what)), voxels_(voxels) {}

std::vector<InstanceDecoder::NewSlice> InstanceDecoder::add(const std::string& path, int32_t index) {
  std::vector<NewSlice> made;
  const std::string name = InstanceName(index);
  const std::string at = what_ + ": " + name;
  ++scan_.files;
  try {
    if (!ScanFile(path, scan_)) return made;
  } catch (const InputError& e) {
    throw InputError(Replaced(e.what(), path, at));
  }
  SliceInfo& s = scan_.images.back();
  s.instance = index;
  FileState& state = files_[index];
  // The pixel claims are checked against the instance's bytes while they
  // are there; the plan refuses the instance with this message if it is
  // part of what was asked for.
  try {
    CheckPixelClaims(s, s.frames, at);
    s.pixelClaims = std::string();
  } catch (const InputError& e) {
    s.pixelClaims = Replaced(e.what(), path, at);
  }
  s.file = name;
  // What the folder reader refuses before it decodes: not decoded here
  // either (the plan gives the folder's message).
  if (!s.pixelClaims->empty() || s.samples != 1) return made;
  if (IsVideo(s.transferSyntax)) {
    state.error = at + ": unsupported transfer syntax " + s.transferSyntax + " (video or JPIP)";
    return made;
  }
  if (!s.encapsulated && s.pixelBytes && s.bitsAllocated > 0) {
    const auto need = CheckedByteCount(std::array<int64_t, 3>{s.columns, s.rows, std::max<int64_t>(1, s.frames)},
                                       size_t((s.bitsAllocated + 7) / 8));
    if (!need || *s.pixelBytes < *need) return made;
  }
  try {
    // The slices this file gives: its tiles, its frames, or itself.
    std::vector<SliceInfo> parts{s};
    UnpackMosaics(parts, what_);
    UnpackFrames(parts, what_);
    const SliceInfo& first = parts.front();
    const bool classicFrames = parts.size() == 1 && first.tile < 0 && first.frame < 0 && s.frames > 1;
    const DecodedFile d = DecodeFile(first, path, at, what_, [&](int64_t frames) {
      const int64_t expected = first.frame >= 0 ? first.fileFrames : classicFrames ? s.frames : 1;
      if (frames != expected) throw InputError(at + ": unexpected number of frames");
    });
    state.geometry = d.geometry;
    const size_t perSlice = size_t(first.rows) * size_t(first.columns);
    scratch_.resize(perSlice);
    const int64_t count = classicFrames ? d.frames : int64_t(parts.size());
    const int64_t base = int64_t(slots_.size());
    for (int64_t j = 0; j < count; ++j) {
      SliceInfo one = classicFrames ? first : parts[size_t(j)];
      if (classicFrames) {
        one.frame = int32_t(j);
      } else if (std::max<int64_t>(0, std::max(one.tile, one.frame)) != j) {
        throw InputError(at + ": its slices cannot be placed");
      }
      Slot slot;
      slot.offset = end_;
      slot.converted = ConvertSlice(one, d, false, scratch_.data());
      slot.type = d.type;
      WriteAt(voxels_, scratch_.data(), perSlice * sizeof(int16_t), slot.offset, what_);
      end_ = PageUp(slot.offset + perSlice * sizeof(int16_t));
      slots_.push_back(slot);
      made.push_back({slot.offset, int32_t(one.columns), int32_t(one.rows)});
    }
    s.slot = base;
  } catch (const InputError& e) {
    state.error = Replaced(e.what(), path, at);
    s.slot = -1;
    // Slices made before the failure stay numbered (the numbers are
    // positions in the order of making) but belong to nothing.
  }
  return made;
}

InstanceDecoder::Planned InstanceDecoder::plan(const Scan& scan, const std::string& series, int32_t volume) {
  SeriesPlan p = PlanScanned(scan, what_, series, volume);
  const std::vector<SliceInfo>& slices = p.groups[p.pick].slices;
  for (const SliceInfo& s : slices) {
    const auto it = files_.find(s.instance);
    if (it != files_.end() && !it->second.error.empty()) throw InputError(it->second.error);
    if (s.slot < 0) throw InputError(what_ + ": " + s.file + ": pixel data cannot be read");
  }
  Planned out;
  Decoded decoded;
  const SliceInfo& first = slices.front();
  const bool classicFrames = slices.size() == 1 && first.tile < 0 && first.frame < 0 && p.size[2] > 1;
  auto use = [&](int64_t slot) {
    if (slot < 0 || size_t(slot) >= slots_.size())
      throw InputError(what_ + ": " + first.file + ": its slices cannot be placed");
    const Slot& s = slots_[size_t(slot)];
    decoded.total.clamped += s.converted.clamped;
    decoded.total.nan += s.converted.nan;
    decoded.total.rounded = decoded.total.rounded || s.converted.rounded;
    out.slices.push_back(slot);
  };
  if (classicFrames) {
    for (int32_t f = 0; f < p.size[2]; ++f) use(first.slot + f);
    decoded.multiFrame = files_[first.instance].geometry;
  } else {
    for (const SliceInfo& s : slices) use(s.slot + std::max<int64_t>(0, std::max(s.tile, s.frame)));
  }
  for (const SliceInfo& s : slices)
    if (s.slope != 1 || s.intercept != 0) decoded.anyScaled = true;
  out.header = Volume::View(nullptr, p.size, {1, 1, 1});
  const SampleType type = slots_[size_t(first.slot)].type;
  if (type != SampleType::kInt16 && type != SampleType::kUint16)
    out.header.notes.push_back("values: " + std::string(SampleTypeName(type)) + " pixels converted to int16");
  DescribeDecoded(p, decoded, out.header);
  return out;
}

std::vector<InstanceDecoder::Planned> InstanceDecoder::finish(const std::string& series, int32_t volume,
                                                              bool allVolumes) {
  RequireImages(scan_, what_);
  // The volume asked for first: the error for one past the last is the
  // folder's.
  Planned asked = plan(scan_, series, volume);
  std::vector<Planned> out;
  if (!allVolumes) {
    out.push_back(std::move(asked));
    return out;
  }
  const int32_t count = asked.header.acquisition.volumeCount;
  for (int32_t v = 0; v < count; ++v) out.push_back(v == volume ? std::move(asked) : plan(scan_, series, v));
  return out;
}

}  // namespace tarvelin::toolkit::io_detail::dicom
