#include <filesystem>
#include <system_error>

#include "io_internal.h"

namespace tarvelin::toolkit {

using namespace io_detail;

namespace {

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

namespace {
Volume Open(const InputOptions& options);
}  // namespace

Volume OpenVolume(const InputOptions& options) {
  Volume v = Open(options);
  ApplyTiltCorrection(v, options.tiltCorrection);
  return v;
}

void io_detail::ApplyTiltCorrection(Volume& v, bool tiltCorrection) {
  Acquisition& a = v.acquisition;
  if (a.shearX != 0 || a.shearY != 0) {
    if (tiltCorrection && a.modality == "CT")
      CorrectGantryTilt(v);
    else
      v.notes.push_back(std::string("gantry tilt not corrected") +
                        (a.modality == "CT" ? " (correction turned off)" : " (not a CT series)") +
                        ": the stack is shown sheared, slices stacked along their normal");
  }
}

namespace {

Volume Open(const InputOptions& options) {
  const std::string& path = options.path;
  if (path.empty()) throw InputError("no input path given");
  if (options.raw) {
    if (options.volume != 0)
      throw InputError(path + ": volume " + std::to_string(options.volume) +
                       " asked for, but a raw file holds one volume");
    return ReadRaw(path, *options.raw);
  }
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw InputError(path + ": no such file or directory");
  const std::string lower = Lower(path);
  const bool oneVolume = !std::filesystem::is_directory(path, ec) &&
                         (EndsWith(lower, ".nrrd") || EndsWith(lower, ".nhdr") ||
                          EndsWith(lower, ".mha") || EndsWith(lower, ".mhd"));
  if (options.volume != 0 && oneVolume)
    throw InputError(path + ": volume " + std::to_string(options.volume) +
                     " asked for, but only NIfTI and DICOM inputs hold several volumes");
  if (std::filesystem::is_directory(path, ec)) return ReadDicom(path, options.series, options.volume);
  if (EndsWith(lower, ".nii") || EndsWith(lower, ".nii.gz")) return ReadNifti(path, options.volume);
  if (EndsWith(lower, ".nrrd") || EndsWith(lower, ".nhdr")) return ReadNrrd(path, options.dataFilesBeside);
  if (EndsWith(lower, ".mha") || EndsWith(lower, ".mhd")) return ReadMetaImage(path, options.dataFilesBeside);
  if (EndsWith(lower, ".raw"))
    throw InputError(path + ": a raw file needs its size, type and spacing (raw options)");
  return ReadDicom(path, options.series, options.volume);
}

}  // namespace

}  // namespace tarvelin::toolkit
