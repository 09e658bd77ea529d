// The tarvelin command's subcommands: one options struct, one setup function
// (declares the options on a CLI11 app) and one run function per subcommand,
// so that tests can run a subcommand without an argument vector. Each
// subcommand lives in its own file (info_command.cc, render_command.cc, ...),
// the input options and the helpers they share in options.cc, the command
// line that registers them all in commands.cc.
#ifndef TARVELIN_CLI_COMMANDS_H_
#define TARVELIN_CLI_COMMANDS_H_

#include <CLI/CLI.hpp>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "tarvelin/plan.h"
#include "tarvelin/volume.h"

namespace tarvelin::cli {

// Where the volume comes from: no --input gives the built-in phantom.
struct InputArgs {
  std::string input;
  std::string series;            // DICOM series UID or index
  std::string dataFiles = "any";  // NRRD/MetaImage detached data: any or beside
  int32_t volume = 0;            // 4-D inputs: which volume
  bool tiltCorrection = true;    // CT gantry tilt: shift the slices back into place
  bool resampleToPatient = false;  // oblique volumes: resample onto patient axes
  std::vector<int64_t> rawSize;  // X,Y,Z
  std::string rawType = "int16";
  std::string rawEndian = "little";
  std::vector<double> rawSpacing{1, 1, 1};
  uint64_t rawHeader = 0;
  std::vector<int32_t> phantomSize;  // X,Y,Z, for a smaller phantom
};
void AddInputOptions(CLI::App& app, InputArgs& args);
toolkit::Volume LoadVolume(const InputArgs& args);
// Every volume of a 4-D input at a DICOMweb address, from one retrieval
// (each as LoadVolume gives it); InputError for any other input.
std::vector<toolkit::Volume> LoadAddressVolumes(const InputArgs& args);

struct InfoOptions {
  InputArgs in;
  bool json = false;  // everything as one JSON object
  // A DICOMweb server's studies: QIDO-RS search keys (empty: any), at most
  // `limit` studies (0: the server's own limit).
  std::string patientId, studyDate, modality;
  int32_t limit = 0;
};
CLI::App* AddInfoCommand(CLI::App& parent, InfoOptions& o);
void RunInfo(const InfoOptions& o, std::ostream& out);

// One view to one PNG.
struct RenderOptions {
  InputArgs in;
  std::string view = "axial";
  double position = toolkit::kUnset;  // mm: slice z, sagittal x, coronal y, tilted z
  std::vector<double> center;         // X,Y mm
  double angle = toolkit::kUnset;     // degrees; oblique default 45, tilted 0
  double tilt = 30;                   // degrees, tilted view
  std::vector<double> normal;         // X,Y,Z: tilted view given by its plane normal
  std::vector<double> curve;          // x1,y1,x2,y2,... mm
  std::vector<double> at;             // X,Y,Z: a point the view passes through
  std::string coords = "lps";         // frame of every position: lps, ras, voxel-mm
  std::string geometry;               // JSON file for the view's patient geometry
  double zoom = 1;
  std::vector<int32_t> size;          // W,H output pixels
  bool mirrorX = false, mirrorY = false;
  bool unbounded = false;             // axial without fill (MprMag)
  int32_t fill = -1000;
  double slab = 0;                    // mm; 0: one plane
  std::string slabMode = "mip";
  std::vector<double> curve3d;        // x1,y1,z1,x2,... centreline views, in --coords
  std::string curveFile;              // points file (text or JSON markups) instead
  double rotate = 0;                  // degrees about the centreline
  double arc = toolkit::kUnset;       // cross-section: mm along the centreline
  std::string window;  // empty: the volume's default window
  bool annotations = true;            // orientation letters and scale bar
  int threads = 1;
  bool unchecked = false;
  std::string output;
};
CLI::App* AddRenderCommand(CLI::App& parent, RenderOptions& o);
void RunRender(const RenderOptions& o, std::ostream& out);

// Axial, sagittal, coronal, oblique and curved views side by side.
struct MontageOptions {
  InputArgs in;
  double zoom = 1;               // every tile
  std::vector<int32_t> size;     // W,H of every tile
  bool annotations = true;
  double slab = 0;
  std::string slabMode = "mip";
  std::string window;  // empty: the volume's default window
  int threads = 1;
  bool labels = true;
  std::string output;
};
CLI::App* AddMontageCommand(CLI::App& parent, MontageOptions& o);
void RunMontage(const MontageOptions& o, std::ostream& out);

// Every position along an axis to numbered PNGs.
struct CineOptions {
  InputArgs in;
  std::string axis = "axial";
  double slab = 0;
  std::string slabMode = "mip";
  std::vector<double> curve3d;  // -a curve: the centreline (or curveFile), in --coords
  std::string curveFile;
  double rotate = 0;
  double step = 0;              // mm between frames (cross-sections); 0: every slice (one pixel)
  double from = toolkit::kUnset, to = toolkit::kUnset;  // -a axial|sagittal|coronal, in --coords
  bool annotations = true;
  std::string window;  // empty: the volume's default window
  int threads = 1;
  std::string directory;
  std::string prefix = "frame";
  std::string view = "axial";         // -a time: the view of every frame
  double position = toolkit::kUnset;  // -a time: its position
  std::string coords = "lps";
  bool overwrite = false;             // replace an earlier run's frames
  int progress = -1;  // -1: when stderr is a terminal; 0: never; 1: always
};
CLI::App* AddCineCommand(CLI::App& parent, CineOptions& o);
void RunCine(const CineOptions& o, std::ostream& out, std::ostream& err);

// Reformatted planes saved as a DICOM derived series or one NIfTI volume.
struct ExportOptions {
  InputArgs in;
  std::string axis = "sagittal";  // axial, sagittal, coronal, tilted, curve
  double step = 0;                // mm between planes; 0: one voxel (curve: one pixel)
  double angle = toolkit::kUnset, tilt = 30;  // -a tilted
  std::vector<double> normal;     // -a tilted: the plane's normal instead
  std::vector<double> curve3d;    // -a curve
  std::string curveFile;
  std::string coords = "lps";
  double rotate = 0;
  double slab = 0;
  std::string slabMode = "mip";
  double zoom = 1;                // every plane
  std::vector<int32_t> size;      // W,H of every plane
  std::string format = "dcm";     // dcm or nii
  int threads = 1;
  std::string output;
};
CLI::App* AddExportCommand(CLI::App& parent, ExportOptions& o);
void RunExport(const ExportOptions& o, std::ostream& out);

// The whole command line: parses, runs, prints one line per error.
// Returns 0, 1 (the run failed) or 2 (usage).
int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tarvelin::cli

#endif  // TARVELIN_CLI_COMMANDS_H_
