// View requests given in patient coordinates: conversion to the planners'
// voxel mm, and the patient geometry of any plan.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tarvelin/view.h"

namespace tarvelin::toolkit {
namespace {

std::string PointText(const Vec3& p, Frame f) {
  char b[128];
  std::snprintf(b, sizeof b, "(%.1f, %.1f, %.1f) mm %s", p[0], p[1], p[2], FrameName(f));
  return b;
}

}  // namespace

ViewRequest InVoxelMm(const Volume& v, const ViewRequest& request) {
  ViewRequest r = request;
  r.frame = Frame::kVoxelMm;
  r.at.reset();
  const Frame f = request.frame;
  if (f == Frame::kVoxelMm && !request.at) return r;
  const Vec3 ext = VoxelMmExtent(v);
  // The volume centre stands in for coordinates a value leaves out.
  Vec3 centre{ext[0] / 2, ext[1] / 2, ext[2] / 2};
  const bool curved = r.kind == ViewKind::kCurved || r.kind == ViewKind::kCurvedSagittal ||
                      r.kind == ViewKind::kCurvedCoronal;
  // A scalar along the frame's axis `axis`, through the reference point.
  auto scalar = [&](double value, int axis, const Vec3& through) {
    Vec3 p = FromVoxelMm(v, through, f);
    p[size_t(axis)] = value;
    return ToVoxelMm(v, p, f)[size_t(axis)];
  };
  if (f != Frame::kVoxelMm) {
    const int axis = r.kind == ViewKind::kSagittal ? 0 : r.kind == ViewKind::kCoronal ? 1 : 2;
    if (!std::isnan(request.position)) {
      r.position = scalar(request.position, axis, centre);
      if (std::isfinite(r.position) && (r.position < -1e-6 * (1 + ext[size_t(axis)]) ||
                                        r.position > ext[size_t(axis)] * (1 + 1e-6) + 1e-6)) {
        Vec3 lo = centre, hi = centre;
        lo[size_t(axis)] = 0;
        hi[size_t(axis)] = ext[size_t(axis)];
        double a = FromVoxelMm(v, lo, f)[size_t(axis)], b = FromVoxelMm(v, hi, f)[size_t(axis)];
        if (a > b) std::swap(a, b);
        char buf[200];
        std::snprintf(buf, sizeof buf, "position %.1f mm %s lies outside the volume (%.1f to %.1f mm)",
                      request.position, FrameName(f), a, b);
        throw PlanError(buf);
      }
    }
    Vec3 through = centre;
    if (!std::isnan(r.position) && axis == 2) through[2] = r.position;
    if (!std::isnan(request.centerX) || !std::isnan(request.centerY)) {
      Vec3 p = FromVoxelMm(v, through, f);
      if (!std::isnan(request.centerX)) p[0] = request.centerX;
      if (!std::isnan(request.centerY)) p[1] = request.centerY;
      const Vec3 m = ToVoxelMm(v, p, f);
      if (!std::isnan(request.centerX)) r.centerX = m[0];
      if (!std::isnan(request.centerY)) r.centerY = m[1];
    }
    if (request.normal) r.normal = DirectionToVoxelMm(v, *request.normal, f);
    // Curves: (x, y) in the slice, (y, z) or (x, z) on a sagittal or coronal
    // view.
    const int a0 = r.kind == ViewKind::kCurvedSagittal ? 1 : 0;
    const int a1 = r.kind == ViewKind::kCurved ? 1 : 2;
    for (auto& pt : r.curve) {
      Vec3 p = FromVoxelMm(v, centre, f);
      p[size_t(a0)] = pt[0];
      p[size_t(a1)] = pt[1];
      const Vec3 m = ToVoxelMm(v, p, f);
      pt = {m[size_t(a0)], m[size_t(a1)]};
    }
  }
  if (request.at) {
    const Vec3 m = ToVoxelMm(v, *request.at, f);
    RequireInsideVolume(v, m, "point " + PointText(*request.at, f));
    switch (r.kind) {
      case ViewKind::kAxial: r.position = m[2]; break;
      case ViewKind::kSagittal: r.position = m[0]; break;
      case ViewKind::kCoronal: r.position = m[1]; break;
      case ViewKind::kOblique:
        r.centerX = m[0];
        r.centerY = m[1];
        break;
      case ViewKind::kTilted:
        r.centerX = m[0];
        r.centerY = m[1];
        r.position = m[2];
        break;
      default: break;
    }
    if (curved) throw PlanError("a point to pass through does not place a curved view; give its curve");
  }
  return r;
}

ViewGeometry GeometryOf(const Volume& v, const ViewPlan& plan) {
  return std::visit([&](const auto& p) { return GeometryOf(v, p); }, plan);
}

}  // namespace tarvelin::toolkit
