// What a hostile DICOMweb server or a mistyped address can hand the client:
// a multipart/related body cut into blocks of every size (the first byte
// picks the block), a Content-Type, and an address. Beyond not crashing, the
// parser must pair every part's begin with its end and hold no more than a
// bounded amount between feeds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "dicomweb_multipart.h"
#include "tarvelin/dicomweb.h"

namespace {

using namespace tarvelin::toolkit;

class CheckingSink : public dicomweb::InstanceSink {
 public:
  void begin(int32_t index) override {
    if (open_ || index != parts_) std::abort();
    open_ = true;
  }
  void write(const char*, size_t size) override {
    if (!open_ && size) std::abort();
  }
  void end() override {
    if (!open_) std::abort();
    open_ = false;
    ++parts_;
  }
  void reset() override {}
  int32_t parts() const { return parts_; }

 private:
  bool open_ = false;
  int32_t parts_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t block = size_t(data[0]) + 1;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  CheckingSink sink;
  dicomweb_detail::MultipartParser parser("BND", "application/dicom", sink, 4096);
  try {
    for (size_t at = 0; at < text.size(); at += block) {
      parser.feed(text.data() + at, std::min(block, text.size() - at));
      // The preamble may be kept up to its bound; past it, at most a block,
      // a delimiter and a header block.
      if (parser.held() > (size_t(1) << 20) + block + 64) std::abort();
    }
    parser.finish();
    if (parser.parts() != sink.parts()) std::abort();
  } catch (const std::runtime_error&) {
  }

  const std::string line(text.substr(0, std::min<size_t>(text.size(), 300)));
  (void)dicomweb_detail::MultipartBoundary(line);
  try {
    dicomweb::Address a = dicomweb::ParseAddress(line);
    // What str() gives parses back to itself.
    if (dicomweb::ParseAddress(a.str()).str() != a.str()) std::abort();
  } catch (const InputError&) {
  }
  try {
    (void)dicomweb::ParseCredentials(line);
  } catch (const InputError&) {
  }
  return 0;
}
