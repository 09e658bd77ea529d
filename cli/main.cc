// The tarvelin command.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "tarvelin/output_file.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Ctrl-C during a run leaves no temporary files behind.
  tarvelin::toolkit::RemoveTemporariesOnSignals();
  int code = tarvelin::cli::RunCommandLine(args, std::cout, std::cerr);
  // The last of standard output may still sit in stdio's buffer: its
  // failure (a full disk) fails the run too.
  errno = 0;
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && code == 0) {
    std::cerr << "tarvelin: cannot write the standard output"
              << (errno ? std::string(": ") + std::strerror(errno) : std::string()) << "\n";
    code = 1;
  }
  return code;
}
