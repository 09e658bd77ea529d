# Writes OUTPUT, a C++ file holding the bytes of each file in FILES (paths
# relative to DIR) and FindAsset over them. Run by the build (cmake -P).
set(body "// Generated from viewer/page by viewer/server/embed_page.cmake; do not edit.\n#include \"page_assets.h\"\n\n#include <cstring>\n\nnamespace tarvelin::viewer {\nnamespace {\n")
set(table "")
set(i 0)
foreach(name IN LISTS FILES)
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR size "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "\\.svg$")
    set(type "image/svg+xml")
  else()
    message(FATAL_ERROR "no content type for ${name}")
  endif()
  string(APPEND body "const unsigned char kAsset${i}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"/${name}\", \"${type}\", kAsset${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "const EmbeddedAsset kAssets[] = {\n${table}};\n}  // namespace\n\n"
  "const EmbeddedAsset* FindAsset(const std::string& path) {\n"
  "  for (const EmbeddedAsset& a : kAssets)\n"
  "    if (path == a.path) return &a;\n"
  "  return nullptr;\n}\n\n}  // namespace tarvelin::viewer\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
