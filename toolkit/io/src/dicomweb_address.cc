// DICOMweb addresses and credentials: what a user types or sets, checked
// before anything goes on the network.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tarvelin/dicomweb.h"

namespace tarvelin::toolkit::dicomweb {
namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// A DICOM UID: digits and dots, up to 64 characters, no empty component.
bool ValidUid(std::string_view uid) {
  if (uid.empty() || uid.size() > 64 || uid.front() == '.' || uid.back() == '.') return false;
  for (size_t i = 0; i < uid.size(); ++i) {
    char c = uid[i];
    if (c == '.') {
      if (uid[i - 1] == '.') return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

bool ValidHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

[[noreturn]] void Bad(std::string_view text, const std::string& why) {
  // The address is quoted only up to its path: user information, if any,
  // was refused before anything is quoted.
  throw InputError("DICOMweb address " + std::string(text) + ": " + why);
}

}  // namespace

std::string Address::origin() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + h + ":" + std::to_string(port);
}

std::string Address::str() const {
  std::string s = origin() + prefix;
  if (!study.empty()) s += "/studies/" + study;
  if (!series.empty()) s += "/series/" + series;
  return s;
}

bool LooksLikeAddress(std::string_view text) {
  return StartsWithNoCase(text, "http://") || StartsWithNoCase(text, "https://");
}

Address ParseAddress(std::string_view text) {
  Address a;
  std::string_view rest;
  if (StartsWithNoCase(text, "https://")) {
    a.scheme = "https";
    rest = text.substr(8);
  } else if (StartsWithNoCase(text, "http://")) {
    a.scheme = "http";
    rest = text.substr(7);
  } else {
    throw InputError("not a DICOMweb address (http:// or https://): " + std::string(text.substr(0, 80)));
  }
  size_t slash = std::min(rest.find('/'), rest.size());
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) {
    // Never echo this part: it is a password more often than not.
    throw InputError("DICOMweb address " + a.scheme +
                     "://...: user or password in the address are not accepted "
                     "(set TARVELIN_DICOMWEB_AUTH or TARVELIN_DICOMWEB_AUTH_FILE)");
  }
  if (text.find_first_of("?#") != std::string_view::npos) Bad(text, "a query or fragment is not accepted");
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '\x7f'; })) {
    Bad(text.substr(0, 80), "spaces or control characters");
  }
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) Bad(text, "unclosed [ in the host");
    a.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') Bad(text, "malformed host");
      portText = after.substr(1);
    }
    if (a.host.empty() || !std::all_of(a.host.begin(), a.host.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        })) {
      Bad(text, "malformed IPv6 host");
    }
  } else {
    size_t colon = authority.find(':');
    a.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    if (!ValidHostName(a.host)) Bad(text, "missing or malformed host");
  }
  if (!portText.empty() || authority.find(':') != std::string_view::npos) {
    if (portText.empty() || portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      Bad(text, "invalid port");
    }
    a.port = std::atoi(std::string(portText).c_str());
    if (a.port < 1 || a.port > 65535) Bad(text, "invalid port");
  } else {
    a.port = a.scheme == "https" ? 443 : 80;
  }

  // The path: prefix segments, then optionally studies/{uid}[/series/{uid}].
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    path.remove_prefix(1);  // the '/'
    size_t next = std::min(path.find('/'), path.size());
    std::string_view seg = path.substr(0, next);
    path.remove_prefix(next);
    if (!seg.empty()) segments.push_back(seg);
    if (seg == "." || seg == ".." || seg.find('%') != std::string_view::npos) {
      Bad(text, "dot segments and escapes are not accepted in the path");
    }
  }
  size_t studies = segments.size();
  for (size_t i = 0; i < segments.size(); ++i) {
    if (segments[i] == "studies") {
      studies = i;
      break;
    }
  }
  for (size_t i = 0; i < studies; ++i) a.prefix += "/" + std::string(segments[i]);
  size_t i = studies + 1;
  if (i < segments.size()) {
    if (!ValidUid(segments[i])) Bad(text, "the study is not a DICOM UID");
    a.study = std::string(segments[i++]);
  }
  if (i < segments.size()) {
    if (segments[i] != "series") Bad(text, "expected /series/ after the study");
    ++i;
    if (i < segments.size()) {
      if (!ValidUid(segments[i])) Bad(text, "the series is not a DICOM UID");
      a.series = std::string(segments[i++]);
    }
  }
  if (i < segments.size()) Bad(text, "nothing may follow the series (instances and frames are not addressed)");
  return a;
}

Credentials ParseCredentials(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  Credentials c;
  if (StartsWithNoCase(text, "bearer ")) {
    std::string_view token = text.substr(7);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    if (token.empty() || std::any_of(token.begin(), token.end(), [](char ch) {
          return static_cast<unsigned char>(ch) <= ' ' || ch == '\x7f';
        })) {
      throw InputError("DICOMweb credentials: a bearer token must be one word after \"Bearer \"");
    }
    c.kind = Credentials::Kind::kBearer;
    c.token = std::string(token);
    return c;
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    throw InputError("DICOMweb credentials: expected user:password or \"Bearer TOKEN\"");
  }
  if (std::any_of(text.begin(), text.end(), [](char ch) { return ch == '\n' || ch == '\r' || ch == '\0'; })) {
    throw InputError("DICOMweb credentials: line breaks are not accepted");
  }
  c.kind = Credentials::Kind::kBasic;
  c.user = std::string(text.substr(0, colon));
  c.password = std::string(text.substr(colon + 1));
  return c;
}

Credentials CredentialsFromEnvironment() {
  if (const char* text = std::getenv("TARVELIN_DICOMWEB_AUTH"); text && *text) return ParseCredentials(text);
  const char* file = std::getenv("TARVELIN_DICOMWEB_AUTH_FILE");
  if (!file || !*file) return {};
  struct stat st {};
  if (::stat(file, &st) != 0) {
    throw InputError(std::string("TARVELIN_DICOMWEB_AUTH_FILE ") + file + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) throw InputError(std::string("TARVELIN_DICOMWEB_AUTH_FILE ") + file + ": not a regular file");
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    throw InputError(std::string("TARVELIN_DICOMWEB_AUTH_FILE ") + file +
                     ": readable by others (chmod 600 it)");
  }
  std::ifstream in(file, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) throw InputError(std::string("TARVELIN_DICOMWEB_AUTH_FILE ") + file + ": cannot read it");
  return ParseCredentials(line);
}

}  // namespace tarvelin::toolkit::dicomweb
