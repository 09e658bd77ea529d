// The viewer page's files (viewer/page), compiled into the command so that no
// request path ever reaches the file system.
#ifndef TARVELIN_CLI_VIEW_ASSETS_H_
#define TARVELIN_CLI_VIEW_ASSETS_H_

#include <cstddef>
#include <string>

namespace tarvelin::cli {

struct EmbeddedAsset {
  const char* path;  // "/index.html", ...
  const char* type;  // Content-Type
  const unsigned char* data;
  size_t size;
};

// The asset served at `path`, or null.
const EmbeddedAsset* FindAsset(const std::string& path);

}  // namespace tarvelin::cli

#endif  // TARVELIN_CLI_VIEW_ASSETS_H_
