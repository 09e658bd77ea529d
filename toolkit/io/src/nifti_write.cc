// NIfTI-1 writer (int16, sform; qform too when the axes are orthonormal).
#include <zlib.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <array>
#include <fstream>
#include <functional>
#include <vector>

#include "tarvelin/display.h"
#include "tarvelin/output_file.h"

#include "io_internal.h"

namespace tarvelin::toolkit {

namespace {

// Copies the value in host byte order, which is why WriteNifti insists on a little-endian host.
// The caller names T explicitly because it sets the field's width, and must keep off + sizeof(T)
// within the buffer.
template <typename T>
void Put(std::vector<uint8_t>& h, size_t off, T value) {
  std::memcpy(h.data() + off, &value, sizeof(T));
}

// The 352 bytes before the voxels of an int16 NIfTI-1 file.
std::vector<uint8_t> NiftiHeader(const std::array<int32_t, 3>& size, const Vec3& spacing,
                                 const Vec3& origin, const Mat3& direction) {
  std::vector<uint8_t> h(352, 0);
  Put<int32_t>(h, 0, 348);
  Put<int16_t>(h, 40, 3);
  for (int d = 0; d < 3; ++d) Put<int16_t>(h, 42 + 2 * size_t(d), int16_t(size[size_t(d)]));
  for (int d = 3; d < 7; ++d) Put<int16_t>(h, 42 + 2 * size_t(d), 1);
  Put<int16_t>(h, 70, 4);    // int16
  Put<int16_t>(h, 72, 16);   // bits
  Put<float>(h, 76, 1.0f);   // qfac
  for (int d = 0; d < 3; ++d) Put<float>(h, 80 + 4 * size_t(d), float(spacing[size_t(d)]));
  Put<float>(h, 108, 352.0f);
  Put<float>(h, 112, 1.0f);  // scl_slope
  h[123] = 2;                // mm
  // LPS -> RAS.
  const Mat3& d = direction;
  const double flip[3] = {-1, -1, 1};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c)
      Put<float>(h, 280 + 16 * size_t(r) + 4 * size_t(c),
                 float(flip[r] * d[size_t(r)][size_t(c)] * spacing[size_t(c)]));
    Put<float>(h, 280 + 16 * size_t(r) + 12, float(flip[r] * origin[size_t(r)]));
  }
  Put<int16_t>(h, 254, 1);  // sform: scanner
  // qform from the rotation when it is one (det +1, or -1 with qfac -1).
  double R[3][3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) R[r][c] = flip[r] * d[size_t(r)][size_t(c)];
  const double det = R[0][0] * (R[1][1] * R[2][2] - R[1][2] * R[2][1]) -
                     R[0][1] * (R[1][0] * R[2][2] - R[1][2] * R[2][0]) +
                     R[0][2] * (R[1][0] * R[2][1] - R[1][1] * R[2][0]);
  bool orthonormal = true;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      double dot = 0;
      for (int r = 0; r < 3; ++r) dot += R[r][a] * R[r][b];
      if (std::fabs(dot - (a == b ? 1.0 : 0.0)) > 1e-6) orthonormal = false;
    }
  if (orthonormal) {
    if (det < 0) {
      Put<float>(h, 76, -1.0f);
      for (int r = 0; r < 3; ++r) R[r][2] = -R[r][2];
    }
    double a = 1.0 + R[0][0] + R[1][1] + R[2][2], b, c, dd;
    if (a > 0.5) {
      a = 0.5 * std::sqrt(a);
      b = 0.25 * (R[2][1] - R[1][2]) / a;
      c = 0.25 * (R[0][2] - R[2][0]) / a;
      dd = 0.25 * (R[1][0] - R[0][1]) / a;
    } else {
      const double xd = 1.0 + R[0][0] - (R[1][1] + R[2][2]);
      const double yd = 1.0 + R[1][1] - (R[0][0] + R[2][2]);
      const double zd = 1.0 + R[2][2] - (R[0][0] + R[1][1]);
      if (xd > 1.0) {
        b = 0.5 * std::sqrt(xd);
        c = 0.25 * (R[0][1] + R[1][0]) / b;
        dd = 0.25 * (R[0][2] + R[2][0]) / b;
        a = 0.25 * (R[2][1] - R[1][2]) / b;
      } else if (yd > 1.0) {
        c = 0.5 * std::sqrt(yd);
        b = 0.25 * (R[0][1] + R[1][0]) / c;
        dd = 0.25 * (R[1][2] + R[2][1]) / c;
        a = 0.25 * (R[0][2] - R[2][0]) / c;
      } else {
        dd = 0.5 * std::sqrt(zd);
        b = 0.25 * (R[0][2] + R[2][0]) / dd;
        c = 0.25 * (R[1][2] + R[2][1]) / dd;
        a = 0.25 * (R[1][0] - R[0][1]) / dd;
      }
      if (a < 0) b = -b, c = -c, dd = -dd;
    }
    Put<int16_t>(h, 252, 1);
    Put<float>(h, 256, float(b));
    Put<float>(h, 260, float(c));
    Put<float>(h, 264, float(dd));
    for (int r = 0; r < 3; ++r) Put<float>(h, 268 + 4 * size_t(r), float(flip[r] * origin[size_t(r)]));
  }
  std::memcpy(h.data() + 344, "n+1\0", 4);
  return h;
}

}  // namespace

void io_detail::WriteNiftiSlices(const std::array<int32_t, 3>& size, const Vec3& spacing,
                                 const Vec3& origin, const Mat3& direction,
                                 const std::function<const int16_t*(int32_t)>& slice,
                                 const std::string& path, Overwrite overwrite) {
  if (std::endian::native != std::endian::little)
    throw InputError(path + ": the NIfTI writer needs a little-endian host");
  for (int n : size)
    if (n > 32767) throw InputError(path + ": too large for NIfTI-1 (dimension over 32767)");
  const std::vector<uint8_t> h = NiftiHeader(size, spacing, origin, direction);
  const size_t sliceBytes = size_t(size[0]) * size_t(size[1]) * sizeof(int16_t);
  const bool gz = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
  try {
    OutputFile out(path, 0666, overwrite);
    if (gz) {
      // gzip in one member, streamed through the checked writes.
      z_stream z{};
      if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw InputError(path + ": zlib initialisation failed");
      std::vector<uint8_t> chunk(1 << 16);
      auto pump = [&](const uint8_t* p, size_t n, int flush) {
        z.next_in = const_cast<Bytef*>(p);
        z.avail_in = uInt(n);
        int rc;
        do {
          z.next_out = chunk.data();
          z.avail_out = uInt(chunk.size());
          rc = deflate(&z, flush);
          out.Write(chunk.data(), chunk.size() - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
      };
      try {
        pump(h.data(), h.size(), Z_NO_FLUSH);
        for (int32_t k = 0; k < size[2]; ++k) {
          const auto* body = reinterpret_cast<const uint8_t*>(slice(k));
          for (size_t off = 0; off < sliceBytes;) {
            const size_t n = std::min<size_t>(sliceBytes - off, 1u << 30);
            pump(body + off, n, Z_NO_FLUSH);
            off += n;
          }
        }
        pump(nullptr, 0, Z_FINISH);
      } catch (...) {
        deflateEnd(&z);
        throw;
      }
      deflateEnd(&z);
    } else {
      out.Write(h.data(), h.size());
      for (int32_t k = 0; k < size[2]; ++k) out.Write(slice(k), sliceBytes);
    }
    out.Commit();
  } catch (const OutputError& e) {
    throw InputError(e.what());
  }
}

void WriteNifti(const Volume& v, const std::string& path, std::string* note) {
  if (std::endian::native != std::endian::little)
    throw InputError(path + ": the NIfTI writer needs a little-endian host");
  // NIfTI places slices evenly: a stack with uneven gaps is resampled to
  // even spacing at its real positions rather than written where it is not.
  if (!v.slicePositions().empty() && v.slices() > 1) {
    std::vector<double> pos;
    for (int32_t k = 0; k < v.slices(); ++k) pos.push_back(v.slicePosition(k));
    const double mean = pos.back() / double(v.slices() - 1);
    bool uneven = false;
    for (size_t k = 0; k < pos.size(); ++k) uneven = uneven || std::fabs(pos[k] - double(k) * mean) > 1e-4;
    if (uneven) {
      const Volume even = io_detail::ResampleToEvenSpacing(v, 2, pos);
      if (note) {
        char buf[200];
        std::snprintf(buf, sizeof buf,
                      "uneven slice gaps resampled to %d even slices %.3f mm apart (NIfTI "
                      "cannot store slice positions)",
                      int(even.slices()), even.spacing()[2]);
        *note = buf;
      }
      WriteNifti(even, path, nullptr);
      return;
    }
  }
  if (note) note->clear();
  io_detail::WriteNiftiSlices(v.size(), v.spacing(), v.origin(), v.direction(),
                              [&](int32_t k) { return v.slice(k); }, path, Overwrite::kReplace);
}

}  // namespace tarvelin::toolkit
