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

Volume OpenVolume(const InputOptions& options) {
  const std::string& path = options.path;
  if (path.empty()) throw InputError("no input path given");
  if (options.raw) return ReadRaw(path, *options.raw);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw InputError(path + ": no such file or directory");
  const std::string lower = Lower(path);
  (void)EndsWith;
  throw InputError(path + ": unrecognised file type (give --raw options for headerless voxels)");
}

}  // namespace tarvelin::toolkit
