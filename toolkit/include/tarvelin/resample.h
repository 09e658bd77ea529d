// Resampling an oblique volume onto patient-aligned axes.
//
// The readers only permute and flip a volume to its nearest patient axes, so
// an oblique acquisition keeps its own direction cosines and its views are
// drawn in its own axes. ResampleToPatient makes a new volume with identity
// direction (columns to the patient's left, rows to posterior, slices to
// superior, LPS) whose grid covers the patient-space bounding box of the
// source's voxel centres: its views then match a viewer's patient-aligned
// views (Slicer's axial, sagittal and coronal).
//
// Every output row is a line segment through the source volume, sampled by
// one-column MprOblSagiCoro calls (RowPlan, as the centreline views do):
// bilinear within a slice, blended between the two neighbouring slices in
// 64ths, the fill value outside the source. The voxels are therefore the
// same on every platform, and carry the exports' rounding (a voxel sampled
// at its own position comes back within 2 of its value). Output slices are
// evenly spaced. A volume already on patient axes (direction within 1e-6 of
// the identity, even slices, its own spacing asked for) is returned as it
// is, voxel for voxel.
#ifndef TARVELIN_TOOLKIT_RESAMPLE_H_
#define TARVELIN_TOOLKIT_RESAMPLE_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tarvelin/volume.h"

namespace tarvelin::toolkit {

// Largest output ResampleToPatient makes unless told otherwise: 512 Mi
// voxels (1 GiB of int16).
constexpr size_t kMaxResampleVoxels = size_t(1) << 29;
// Largest output size along any axis.
constexpr int32_t kMaxResampleAxis = 32767;

struct ResampleOptions {
  // Output spacing in mm per patient axis; 0 (the default): the spacing of
  // the source axis closest to that patient axis (the mean slice gap for the
  // stack axis).
  Vec3 spacing{0, 0, 0};
  // Value outside the source; unset: -1000 for Hounsfield units, otherwise
  // the smallest voxel value of the source.
  std::optional<int16_t> fill;
  size_t maxVoxels = kMaxResampleVoxels;
  int threads = 1;      // bands of output rows resampled at once
  bool checked = true;  // verify every call's extents before making it
};

// The resampled volume (owned, identity direction, notes and acquisition of
// the source plus a note saying what was done). Throws PlanError (one line)
// for a source of fewer than two slices, a spacing that is not positive and
// finite, or an output larger than maxVoxels or kMaxResampleAxis (naming the
// size and the limit) - before allocating anything.
Volume ResampleToPatient(const Volume& volume, const ResampleOptions& options = {});

// Degrees by which the volume's axes are off their nearest patient axes
// (the largest over the three axes); 0 for a patient-aligned volume.
double ObliqueDegrees(const Volume& volume);

}  // namespace tarvelin::toolkit

#endif  // TARVELIN_TOOLKIT_RESAMPLE_H_
