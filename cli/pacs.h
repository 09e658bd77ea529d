// The subcommands' inputs and outputs on a PACS: a DICOMweb address wherever
// a path is taken (the series it names, or the one --series picks in a
// study), the listing `info` prints for a server or a study, and `export`
// storing its derived series with STOW-RS. Credentials come from the
// environment alone (tarvelin/dicomweb.h), never from the command line.
#ifndef TARVELIN_CLI_PACS_H_
#define TARVELIN_CLI_PACS_H_

#include <iosfwd>
#include <string>
#include <vector>

#include "commands.h"
#include "tarvelin/export.h"
#include "tarvelin/io.h"

namespace tarvelin::cli {

// Whether an input or output names a DICOMweb address (http:// or https://).
bool IsPacsAddress(const std::string& text);

// Opens `in` as dicomweb::OpenInput does (a file, a folder or an address),
// with a progress line on standard error while a series is retrieved, when
// standard error is a terminal.
toolkit::Volume OpenInputOrAddress(const toolkit::InputOptions& in);
// Every volume of the series at the address `in.path`, from one retrieval
// (dicomweb::OpenInputVolumes), with the same progress line.
std::vector<toolkit::Volume> OpenAddressVolumes(const toolkit::InputOptions& in);

// `info` of a server root or a study address without --series: what
// QIDO-RS lists there (a root's studies matching the search options), as
// text or JSON. False (nothing printed) for any other input, which `info`
// opens.
bool PrintPacsListing(const InfoOptions& o, std::ostream& out);

// The series of the study at a DICOMweb study or series address, as QIDO-RS
// lists them (the order --series indexes them), for the viewer's switch of
// series.
std::vector<toolkit::SeriesInfo> SeriesOfStudy(const std::string& address);

// `export --output ADDRESS`: the address must be a server root or a study
// (the derived series gets a new UID), and the format DICOM. Checked before
// any work.
void CheckPacsOutput(const std::string& output, const std::string& format);

// Makes the derived series (its planes rendered one at a time, each
// instance encoded in memory), stores it at `output` with STOW-RS and says
// where it went. A store the server refuses
// in part or whole is an OutputError with the counts and reason codes.
void StoreDerivedSeries(const toolkit::Volume& source, const toolkit::PlaneStack& planes,
                        const toolkit::DerivedSeriesOptions& d, const std::string& output,
                        const std::string& what, std::ostream& out);

}  // namespace tarvelin::cli

#endif  // TARVELIN_CLI_PACS_H_
