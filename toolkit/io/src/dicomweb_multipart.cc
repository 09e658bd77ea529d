// Incremental multipart/related parsing for WADO-RS answers.
#include "dicomweb_multipart.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tarvelin::toolkit::dicomweb_detail {
namespace {

// A body whose first delimiter does not come within this many bytes has the
// wrong boundary (or is no multipart body at all).
constexpr size_t kMaxPreambleBytes = size_t(1) << 20;
constexpr size_t kMaxPartHeaderBytes = 16384;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The media type of a Content-Type value, lower case, without parameters.
std::string MediaType(std::string_view value) {
  return Lower(Trim(value.substr(0, value.find(';'))));
}

bool BoundaryChar(char c) {
  // bchars of RFC 2046 (a space only inside, which the caller checks).
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// What follows a part's announced length is not the next delimiter: the
// part is larger (or the delimiter came early: smaller) than announced.
std::string LengthMismatch(int32_t part, uint64_t announced) {
  return "part " + std::to_string(part) + " does not end at its Content-Length of " + std::to_string(announced) +
         " bytes (larger or smaller than announced)";
}

}  // namespace

std::optional<std::string> MultipartBoundary(std::string_view contentType) {
  if (MediaType(contentType) != "multipart/related") return std::nullopt;
  std::string_view rest = contentType;
  size_t semi = rest.find(';');
  while (semi != std::string_view::npos) {
    rest.remove_prefix(semi + 1);
    // One parameter: name=value or name="value" (value may hold ';').
    std::string_view param = Trim(rest);
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = Lower(Trim(param.substr(0, eq)));
    std::string_view value = Trim(param.substr(eq + 1));
    size_t used;
    std::string text;
    if (!value.empty() && value.front() == '"') {
      size_t close = value.find('"', 1);
      if (close == std::string_view::npos) return std::nullopt;
      text = std::string(value.substr(1, close - 1));
      used = close + 1;
    } else {
      used = std::min(value.find(';'), value.size());
      text = std::string(Trim(value.substr(0, used)));
    }
    if (name == "boundary") {
      if (text.empty() || text.size() > 70 || text.back() == ' ') return std::nullopt;
      if (!std::all_of(text.begin(), text.end(), BoundaryChar)) return std::nullopt;
      return text;
    }
    rest = value.substr(used);
    semi = rest.find(';');
  }
  return std::nullopt;
}

MultipartParser::MultipartParser(std::string boundary, std::string partType,
                                 dicomweb::InstanceSink& sink, uint64_t maxPartBytes)
    : delimiter_("\r\n--" + boundary), partType_(Lower(partType)), sink_(sink),
      maxPartBytes_(maxPartBytes) {
  // The first delimiter may open the body without a line break before it:
  // a line break in front makes it look like every other one.
  pending_ = "\r\n";
}

void MultipartParser::emit(const char* data, size_t size) {
  if (size == 0) return;
  partBytes_ += size;
  if (partBytes_ > maxPartBytes_) {
    throw std::runtime_error("part " + std::to_string(parts_ + 1) + " is larger than " +
                             std::to_string(maxPartBytes_) + " bytes");
  }
  sink_.write(data, size);
}

void MultipartParser::startPart(std::string_view headers) {
  std::optional<std::string> type;
  announced_.reset();
  while (!headers.empty()) {
    size_t eol = std::min(headers.find("\r\n"), headers.size());
    std::string_view line = headers.substr(0, eol);
    headers.remove_prefix(std::min(eol + 2, headers.size()));
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      throw std::runtime_error("part " + std::to_string(parts_ + 1) + " has a malformed header line");
    }
    std::string name = Lower(Trim(line.substr(0, colon)));
    std::string_view value = Trim(line.substr(colon + 1));
    if (name == "content-type") {
      type = MediaType(value);
    } else if (name == "content-length") {
      uint64_t n = 0;
      if (value.empty() || value.size() > 19 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw std::runtime_error("part " + std::to_string(parts_ + 1) + " has an invalid Content-Length");
      }
      for (char c : value) n = n * 10 + uint64_t(c - '0');
      announced_ = n;
    }
  }
  if (!type) throw std::runtime_error("part " + std::to_string(parts_ + 1) + " has no Content-Type");
  if (*type != partType_) {
    throw std::runtime_error("part " + std::to_string(parts_ + 1) + " is " + *type + ", not " + partType_);
  }
  if (announced_ && *announced_ > maxPartBytes_) {
    throw std::runtime_error("part " + std::to_string(parts_ + 1) + " announces " +
                             std::to_string(*announced_) + " bytes, more than the bound of " +
                             std::to_string(maxPartBytes_));
  }
  partBytes_ = 0;
  sink_.begin(parts_);
}

void MultipartParser::endPart() {
  sink_.end();
  ++parts_;
}

void MultipartParser::feed(const char* data, size_t size) {
  if (state_ == State::kEpilogue) return;  // bytes after the closing delimiter mean nothing
  pending_.append(data, size);
  size_t at = 0;  // bytes of pending_ consumed
  const size_t keep = delimiter_.size() - 1;  // a delimiter may straddle two feeds
  for (;;) {
    std::string_view rest(pending_.data() + at, pending_.size() - at);
    if (state_ == State::kPreamble) {
      size_t pos = rest.find(delimiter_);
      if (pos == std::string_view::npos) {
        if (pending_.size() > kMaxPreambleBytes) {
          throw std::runtime_error("no part delimiter in the first " + std::to_string(kMaxPreambleBytes) +
                                   " bytes (wrong boundary?)");
        }
        break;  // keep it all: the preamble bound above is small
      }
      at += pos + delimiter_.size();
      state_ = State::kAfterDelimiter;
    } else if (state_ == State::kAfterDelimiter) {
      if (rest.size() < 2) break;
      if (rest.substr(0, 2) == "--") {
        state_ = State::kEpilogue;
        at = pending_.size();
        break;
      }
      size_t p = 0;
      while (p < rest.size() && (rest[p] == ' ' || rest[p] == '\t')) ++p;  // transport padding
      if (p > 1024) throw std::runtime_error("malformed delimiter line");
      if (rest.size() < p + 2) break;
      if (rest.substr(p, 2) != "\r\n") throw std::runtime_error("malformed delimiter line after part " + std::to_string(parts_));
      at += p + 2;
      state_ = State::kHeaders;
    } else if (state_ == State::kHeaders) {
      if (rest.size() < 2) break;
      if (rest.substr(0, 2) == "\r\n") {  // no headers at all
        at += 2;
        startPart({});
      } else {
        size_t end = rest.find("\r\n\r\n");
        if (end == std::string_view::npos) {
          if (rest.size() > kMaxPartHeaderBytes) {
            throw std::runtime_error("part " + std::to_string(parts_ + 1) + " headers are too long");
          }
          break;
        }
        startPart(rest.substr(0, end));
        at += end + 4;
      }
      state_ = State::kBody;
    } else if (state_ == State::kBody) {
      if (announced_) {
        uint64_t need = *announced_ - partBytes_;
        size_t take = size_t(std::min<uint64_t>(need, rest.size()));
        emit(rest.data(), take);
        at += take;
        if (partBytes_ < *announced_) break;
        rest.remove_prefix(take);
        if (rest.size() < delimiter_.size()) {
          // What is there must be the start of the delimiter.
          if (delimiter_.compare(0, rest.size(), rest) != 0) {
            throw std::runtime_error(LengthMismatch(parts_ + 1, *announced_));
          }
          break;
        }
        if (rest.substr(0, delimiter_.size()) != delimiter_) {
          throw std::runtime_error(LengthMismatch(parts_ + 1, *announced_));
        }
        at += delimiter_.size();
        endPart();
        state_ = State::kAfterDelimiter;
      } else {
        size_t pos = rest.find(delimiter_);
        if (pos == std::string_view::npos) {
          if (rest.size() > keep) {
            emit(rest.data(), rest.size() - keep);
            at += rest.size() - keep;
          }
          break;
        }
        emit(rest.data(), pos);
        at += pos + delimiter_.size();
        endPart();
        state_ = State::kAfterDelimiter;
      }
    } else {
      at = pending_.size();
      break;
    }
  }
  pending_.erase(0, at);
}

void MultipartParser::finish() {
  switch (state_) {
    case State::kEpilogue: return;
    case State::kPreamble: throw std::runtime_error("no part delimiter in the body (wrong boundary?)");
    case State::kBody:
      if (announced_ && partBytes_ == *announced_) {
        throw std::runtime_error("body truncated after part " + std::to_string(parts_ + 1) + " (no closing delimiter)");
      }
      if (announced_) {
        throw std::runtime_error("body truncated inside part " + std::to_string(parts_ + 1) + " (" +
                                 std::to_string(partBytes_) + " of " + std::to_string(*announced_) + " bytes)");
      }
      throw std::runtime_error("body truncated inside part " + std::to_string(parts_ + 1));
    default:
      throw std::runtime_error("body truncated after part " + std::to_string(parts_) + " (no closing delimiter)");
  }
}

}  // namespace tarvelin::toolkit::dicomweb_detail
