// The viewer page's files (viewer/page), compiled into the server so that no
// request path ever reaches the file system.
#ifndef TARVELIN_VIEWER_SERVER_PAGE_ASSETS_H_
#define TARVELIN_VIEWER_SERVER_PAGE_ASSETS_H_

#include <cstddef>
#include <string>

namespace tarvelin::viewer {

struct EmbeddedAsset {
  const char* path;  // "/index.html", ...
  const char* type;  // Content-Type
  const unsigned char* data;
  size_t size;
};

// The asset served at `path`, or null.
const EmbeddedAsset* FindAsset(const std::string& path);

}  // namespace tarvelin::viewer

#endif  // TARVELIN_VIEWER_SERVER_PAGE_ASSETS_H_
