// Incremental parser of a multipart/related body (RFC 2046), as WADO-RS
// sends a series: bytes go in as they arrive, parts come out through an
// InstanceSink, and no more than a delimiter's length of the body is held
// between two calls.
#ifndef TARVELIN_TOOLKIT_DICOMWEB_MULTIPART_H_
#define TARVELIN_TOOLKIT_DICOMWEB_MULTIPART_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarvelin/dicomweb.h"

namespace tarvelin::toolkit::dicomweb_detail {

// The boundary parameter of a multipart Content-Type, or nullopt when the
// type is not multipart/related or names no valid boundary (1 to 70
// characters, RFC 2046).
std::optional<std::string> MultipartBoundary(std::string_view contentType);

// The parts must be of `partType` (e.g. "application/dicom"); a part
// announcing a Content-Length must have exactly that many bytes; no part
// may exceed maxPartBytes. Errors throw std::runtime_error with a short
// reason (the caller adds the address).
class MultipartParser {
 public:
  MultipartParser(std::string boundary, std::string partType, dicomweb::InstanceSink& sink,
                  uint64_t maxPartBytes);
  void feed(const char* data, size_t size);
  // The body has ended: throws unless the closing delimiter was seen.
  void finish();
  int32_t parts() const { return parts_; }
  bool done() const { return state_ == State::kEpilogue; }
  // Bytes kept between two feeds (what the memory bound is about).
  size_t held() const { return pending_.size(); }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kBody, kEpilogue };
  void startPart(std::string_view headers);
  void emit(const char* data, size_t size);
  void endPart();

  std::string delimiter_;  // "\r\n--" + boundary
  std::string partType_;
  dicomweb::InstanceSink& sink_;
  uint64_t maxPartBytes_;
  State state_ = State::kPreamble;
  std::string pending_;    // bytes not yet decided on (at most a delimiter or a header block)
  std::optional<uint64_t> announced_;  // this part's Content-Length
  uint64_t partBytes_ = 0;
  int32_t parts_ = 0;
};

}  // namespace tarvelin::toolkit::dicomweb_detail

#endif  // TARVELIN_TOOLKIT_DICOMWEB_MULTIPART_H_
