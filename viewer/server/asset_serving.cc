// The files the viewer serves besides its API: the page's, compiled into the
// binary (page_assets.h, made by embed_page.cmake from viewer/page), and the
// browser module's package, read from --wasm by file name only.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "server_parts.h"

namespace tarvelin::viewer {

namespace {

// The browser module's package: what wasm/build.sh assembles and the
// server serves under /wasm/, these files only. The first kRequiredWasmFiles
// make a package; the threaded build is optional (without it the page loads
// the single-threaded one).
constexpr int kRequiredWasmFiles = 5;
constexpr const char* kWasmFiles[] = {"tarvelin.js",
                                      "tarvelin-simd128.js",
                                      "tarvelin-simd128.wasm",
                                      "tarvelin-scalar.js",
                                      "tarvelin-scalar.wasm",
                                      "tarvelin-simd128-threads.js",
                                      "tarvelin-simd128-threads.wasm",
                                      "tarvelin-simd128-threads.worker.js"};

}  // namespace

bool IsWasmPackage(const std::string& dir) {
  std::error_code ec;
  for (int i = 0; i < kRequiredWasmFiles; ++i)
    if (!std::filesystem::is_regular_file(std::filesystem::path(dir) / kWasmFiles[i], ec)) return false;
  return true;
}

std::string DefaultWasmPackage(const std::string& exeDir, const std::string& installed,
                               const std::string& buildDir, const std::string& buildPackage) {
  namespace fs = std::filesystem;
  if (exeDir.empty()) return "";
  const fs::path mine = fs::path(exeDir) / installed;
  if (!installed.empty() && IsWasmPackage(mine.string())) return mine.lexically_normal().string();
  std::error_code ec;
  if (!buildDir.empty() && !buildPackage.empty() && fs::equivalent(exeDir, buildDir, ec) &&
      IsWasmPackage(buildPackage))
    return buildPackage;
  return "";
}

const EmbeddedAsset* PageAsset(const std::string& path) {
  return FindAsset(path == "/" ? "/index.html" : path);
}

// The browser module's files, served from --wasm (the names of kWasmFiles only).
bool IsWasmFile(const std::string& path) {
  if (path.compare(0, 6, "/wasm/") != 0) return false;
  for (const char* f : kWasmFiles)
    if (path.compare(6, std::string::npos, f) == 0) return true;
  return false;
}

void ServePageAsset(const httplib::Request& q, httplib::Response& s) {
  const EmbeddedAsset* a = PageAsset(q.path);
  if (!a) return Fail(s, 404, "not found");
  if (std::strcmp(a->type, "text/html; charset=utf-8") == 0)
    s.set_header("Content-Security-Policy", kPageContentSecurityPolicy);
  s.set_content(reinterpret_cast<const char*>(a->data), a->size, a->type);
}

void ServeWasmFile(const std::string& wasmDir, const httplib::Request& q, httplib::Response& s) {
  if (wasmDir.empty() || !IsWasmFile(q.path)) return Fail(s, 404, "not found");
  std::ifstream f(wasmDir + q.path.substr(5), std::ios::binary);
  if (!f) return Fail(s, 404, "not found");
  std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const bool wasm = q.path.size() > 5 && q.path.compare(q.path.size() - 5, 5, ".wasm") == 0;
  s.set_content(std::move(body), wasm ? "application/wasm" : "text/javascript; charset=utf-8");
}

}  // namespace tarvelin::viewer
