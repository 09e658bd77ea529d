// Output files that lose and overwrite nothing by accident: every writer of
// the toolkit (PNG, NIfTI, DICOM) and the command's frame sets go through
// OutputFile.
#ifndef TARVELIN_TOOLKIT_OUTPUT_FILE_H_
#define TARVELIN_TOOLKIT_OUTPUT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tarvelin::toolkit {

// One file being written. What happens depends on what `path` names:
//
// - nothing, or a regular file: the bytes go to a temporary created
//   exclusively beside it (O_EXCL: never through a link planted there) and
//   are renamed over it by Commit() after a checked close, so the name holds
//   the old file or the whole new one, never a part;
// - a symbolic link to a regular file: the same beside the file it names
//   (the link stays a link);
// - a character device or a FIFO (/dev/null, /dev/stdout onto a pipe): written
//   in place, never replaced by a regular file;
// - anything else (a directory, a block device, a socket, a link to nothing):
//   refused.
//
// With Overwrite::kNever (exports, which never overwrite) the path must name
// nothing: its directory is opened once and everything after goes through
// that handle (openat, renameat2), so no component of the path can be
// swapped between the check and the use. The temporary is created beside
// the name with O_EXCL | O_NOFOLLOW and takes the name by
// renameat2(RENAME_NOREPLACE) (or link-then-unlink where the file system
// lacks it): anything planted at the name meanwhile, a link included, stays
// as it is and the commit fails with "... appeared while it was written".
//
// Every failure, the final close included, throws OutputError with one line.
// Destroying an OutputFile that was not committed removes its temporary.
// The file gets the replaced file's permissions (else 0666 less the umask),
// limited to `allowedMode`: 0600 keeps a secret to its owner.
enum class Overwrite { kReplace, kNever };

class OutputFile {
 public:
  explicit OutputFile(const std::string& path, unsigned allowedMode = 0666,
                      Overwrite overwrite = Overwrite::kReplace);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void Write(const void* data, size_t bytes);
  // Closes (checked) and, for a replaced file, renames the temporary over
  // the target.
  void Commit();

  const std::string& path() const { return path_; }

 private:
  [[noreturn]] void Fail(const std::string& what, int error);
  void Discard();
  void OpenNew(unsigned allowedMode);  // Overwrite::kNever
  void CommitNew();

  std::string path_;    // as given, for messages
  std::string target_;  // the file renamed over (links resolved)
  std::string temp_;    // empty: written in place
  int fd_ = -1;
  int slot_ = -1;       // entry in the list of temporaries removed on a signal
  int dirFd_ = -1;      // Overwrite::kNever: the directory, opened once
  std::string leaf_;    // ... the name in it
  std::string tempLeaf_;  // ... and the temporary's
};

// The whole of `bytes` to `path` through an OutputFile.
void WriteOutputFile(const std::string& path, const void* bytes, size_t size,
                     unsigned allowedMode = 0666);

// A directory of files that appears whole or not at all. The files are
// written into a hidden directory created exclusively beside `target`
// (`.<name>.partial-XXXXXX`); Commit() puts it in place: renamed to `target`
// when that is missing, or swapped with `target` when it is a directory that
// is empty or holds only regular files whose names `replaceable` accepts (an
// earlier output of the same writer). The old directory is moved aside to a
// second hidden name, the new one renamed in and the old one removed; if the
// rename in fails, the old one is put back. A target holding anything else
// (another file, a link, a folder) is refused, by the constructor and again
// by Commit(), and left as it was. Every failure throws OutputError with one
// line; destroying an OutputDirectory not committed removes the hidden one.
//
// With Overwrite::kNever (exports, which never overwrite) `target` must name
// nothing (`replaceable` is not asked), and nothing that takes the name
// meanwhile is replaced, an empty folder included: the parent directory is
// opened once, the hidden directory made in it, and Commit() renames it onto
// the name with renameat2(RENAME_NOREPLACE). Where the file system lacks
// that, the name is claimed by making the directory there (mkdirat) and the
// files are moved in by linkat, which never replace either (the name then
// holds the files as they come, for that moment). Anything at the name fails
// the commit with "... appeared while it was written; not overwritten" and
// is left as it was.
class OutputDirectory {
 public:
  OutputDirectory(const std::string& target, std::function<bool(const std::string&)> replaceable,
                  Overwrite overwrite = Overwrite::kReplace);
  ~OutputDirectory();
  OutputDirectory(const OutputDirectory&) = delete;
  OutputDirectory& operator=(const OutputDirectory&) = delete;

  // Where the files go until Commit().
  const std::string& path() const { return temp_; }
  void Commit();

 private:
  // Throws unless `dir` is missing or may be replaced; true when it exists.
  bool CheckReplaceable(const std::string& dir) const;
  void MakeNew();     // Overwrite::kNever
  void CommitNew();
  void ClaimAndMoveIn(unsigned mode);  // ... without RENAME_NOREPLACE

  std::string target_;
  std::string temp_;  // empty once committed
  std::function<bool(const std::string&)> replaceable_;
  int dirFd_ = -1;        // Overwrite::kNever: the parent directory, opened once
  std::string leaf_;      // ... the name in it
  std::string tempLeaf_;  // ... and the hidden directory's
};

// Makes SIGINT, SIGTERM and SIGHUP remove the temporaries of the OutputFiles
// open at that moment before the process ends as the signal says (for
// commands; a host application keeps its own handlers). Signals the process
// ignores stay ignored.
void RemoveTemporariesOnSignals();

// Removes the regular files in `dir` named `prefix` + digits + `suffix`
// (at least four digits) whose number is `count` or more: what an earlier,
// longer run of a numbered writer left behind. Returns how many were
// removed; throws OutputError when one cannot be.
int64_t RemoveStaleNumberedFiles(const std::string& dir, const std::string& prefix,
                                 const std::string& suffix, int64_t count);

}  // namespace tarvelin::toolkit

#endif  // TARVELIN_TOOLKIT_OUTPUT_FILE_H_
