// The DICOMweb client without a PACS: addresses and credentials, the
// incremental multipart parser, and local servers that misbehave (a stall,
// broken bodies, refusals) as a real archive seldom does on demand.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "dicomweb_multipart.h"
#include "tarvelin/dicomweb.h"

namespace tarvelin::toolkit::dicomweb {
namespace {

using dicomweb_detail::MultipartBoundary;
using dicomweb_detail::MultipartParser;

// ------------------------------------------------------------ addresses

TEST(DicomWebAddress, RecognisesRootStudyAndSeries) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* prefix;
    const char* study;
    const char* series;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8042/dicom-web", "http", "127.0.0.1", 8042, "/dicom-web", "", ""},
      {"http://127.0.0.1:8042/dicom-web/", "http", "127.0.0.1", 8042, "/dicom-web", "", ""},
      {"http://pacs.example/", "http", "pacs.example", 80, "", "", ""},
      {"https://pacs.example", "https", "pacs.example", 443, "", "", ""},
      {"HTTPS://pacs.example:8443/a/b/rs/studies/1.2.3", "https", "pacs.example", 8443, "/a/b/rs", "1.2.3", ""},
      {"http://[::1]:9000/dicom-web/studies/1.2.840.1/series/1.2.840.1.2", "http", "::1", 9000, "/dicom-web",
       "1.2.840.1", "1.2.840.1.2"},
      {"http://h/dicom-web/studies/1.2/series/3.4/", "http", "h", 80, "/dicom-web", "1.2", "3.4"},
      {"http://h/dicom-web/studies", "http", "h", 80, "/dicom-web", "", ""},
      {"http://h/dicom-web/studies/1.2/series", "http", "h", 80, "/dicom-web", "1.2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(LooksLikeAddress(c.text));
    Address a = ParseAddress(c.text);
    EXPECT_EQ(a.scheme, c.scheme);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
    EXPECT_EQ(a.prefix, c.prefix);
    EXPECT_EQ(a.study, c.study);
    EXPECT_EQ(a.series, c.series);
    // What str() gives parses back to the same address.
    Address again = ParseAddress(a.str());
    EXPECT_EQ(again.str(), a.str());
  }
  EXPECT_EQ(ParseAddress("http://[::1]:9000/x/studies/1/series/2").str(), "http://[::1]:9000/x/studies/1/series/2");
  EXPECT_FALSE(LooksLikeAddress("/data/ct"));
  EXPECT_FALSE(LooksLikeAddress("http:/x"));
}

TEST(DicomWebAddress, RefusesWhatIsNotAnAddressInOneLine) {
  struct Case {
    const char* text;
    const char* says;
  };
  const Case cases[] = {
      {"ftp://h/x", "not a DICOMweb address"},
      {"http://alice:s3cret-pw@h/dicom-web", "user or password in the address"},
      {"http://h/dicom-web?limit=3", "query"},
      {"http://h/dicom-web#x", "query or fragment"},
      {"http://h:0/x", "invalid port"},
      {"http://h:65536/x", "invalid port"},
      {"http://h:80a/x", "invalid port"},
      {"http://h:/x", "invalid port"},
      {"http:///x", "host"},
      {"http://h/x/studies/1.2.x", "study is not a DICOM UID"},
      {"http://h/x/studies/1..2", "study is not a DICOM UID"},
      {"http://h/x/studies/1.2/series/../3", "dot segments"},
      {"http://h/x/studies/1.2/series/3%2e4", "escapes"},
      {"http://h/x/studies/1.2/instances/3", "expected /series/"},
      {"http://h/x/studies/1.2/series/3.4/instances/5.6", "nothing may follow the series"},
      {"http://h/x/studies/1.2/series/3.4/metadata", "nothing may follow"},
      {"http://[::1/x", "unclosed"},
      {"http://h/x y", "spaces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseAddress(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
      std::string m = e.what();
      EXPECT_NE(m.find(c.says), std::string::npos) << m;
      EXPECT_EQ(m.find('\n'), std::string::npos) << m;
      EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
    }
  }
}

// ------------------------------------------------------------ credentials

TEST(DicomWebCredentials, BasicAndBearerAndNothingElse) {
  Credentials b = ParseCredentials("alice:pa:ss word\n");
  EXPECT_EQ(b.kind, Credentials::Kind::kBasic);
  EXPECT_EQ(b.user, "alice");
  EXPECT_EQ(b.password, "pa:ss word");
  Credentials t = ParseCredentials("Bearer abc.DEF-123");
  EXPECT_EQ(t.kind, Credentials::Kind::kBearer);
  EXPECT_EQ(t.token, "abc.DEF-123");
  for (const char* bad : {"", "s3cretnocolon", ":s3cret", "Bearer ", "Bearer s3cret two", "a:s3cret\nb"}) {
    SCOPED_TRACE(bad);
    try {
      ParseCredentials(bad);
      ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    }
  }
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DicomWebCredentials, FileMustBeTheOwnersAlone) {
  ::unsetenv("TARVELIN_DICOMWEB_AUTH");
  std::string path = (std::filesystem::temp_directory_path() /
                      ("tarvelin-auth-" + std::to_string(::getpid()))).string();
  {
    std::ofstream(path) << "bob:s3cret\n";
  }
  ScopedEnv env("TARVELIN_DICOMWEB_AUTH_FILE", path);
  ::chmod(path.c_str(), 0644);
  try {
    CredentialsFromEnvironment();
    ADD_FAILURE() << "a file others may read was accepted";
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("readable by others"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
  }
  ::chmod(path.c_str(), 0600);
  Credentials c = CredentialsFromEnvironment();
  EXPECT_EQ(c.user, "bob");
  EXPECT_EQ(c.password, "s3cret");
  {
    ScopedEnv direct("TARVELIN_DICOMWEB_AUTH", "Bearer tok");  // the variable wins over the file
    EXPECT_EQ(CredentialsFromEnvironment().token, "tok");
  }
  std::filesystem::remove(path);
  EXPECT_THROW(CredentialsFromEnvironment(), InputError);
}

// ------------------------------------------------------------ multipart

// Collects the parts in memory (the tests' parts are small).
class MemorySink : public InstanceSink {
 public:
  void begin(int32_t index) override {
    EXPECT_EQ(index, int32_t(parts.size()));
    parts.emplace_back();
    open = true;
  }
  void write(const char* data, size_t size) override {
    ASSERT_TRUE(open);
    parts.back().append(data, size);
  }
  void end() override { open = false; }
  void reset() override { parts.clear(), ++resets; }
  std::vector<std::string> parts;
  bool open = false;
  int resets = 0;
};

// Part bodies that tempt a parser: bytes of the delimiter's start, line
// breaks and dashes, an empty part, and random bytes.
std::vector<std::string> TrickyParts(const std::string& boundary) {
  std::mt19937 rng(7);
  std::string random(5000, '\0');
  for (char& c : random) c = char(rng());
  return {"\r\n--" + boundary.substr(0, boundary.size() - 1) + "x",
          "",
          "--" + boundary + "--",  // not a delimiter without the line break before it
          "\r\n\r\n-\r\n--\r",
          random,
          std::string(70000, '\r')};
}

std::string Body(const std::string& boundary, const std::vector<std::string>& parts, bool lengths,
                 const std::string& type = "application/dicom") {
  std::string body = "preamble to ignore\r\n";
  for (const std::string& p : parts) {
    body += "--" + boundary + "\r\nContent-Type: " + type + "\r\n";
    if (lengths) body += "Content-Length: " + std::to_string(p.size()) + "\r\n";
    body += "\r\n" + p + "\r\n";
  }
  body += "--" + boundary + "--\r\nepilogue";
  return body;
}

TEST(DicomWebMultipart, BoundaryFromContentType) {
  EXPECT_EQ(MultipartBoundary("multipart/related; type=\"application/dicom\"; boundary=abc-123"), "abc-123");
  EXPECT_EQ(MultipartBoundary("Multipart/Related;boundary=\"a b,c\";type=application/dicom"), "a b,c");
  EXPECT_EQ(MultipartBoundary("multipart/related; type=\"x;boundary=no\"; boundary=yes"), "yes");
  EXPECT_FALSE(MultipartBoundary("application/dicom"));
  EXPECT_FALSE(MultipartBoundary("multipart/related; type=application/dicom"));
  EXPECT_FALSE(MultipartBoundary("multipart/related; boundary="));
  EXPECT_FALSE(MultipartBoundary("multipart/related; boundary=\"unclosed"));
  EXPECT_FALSE(MultipartBoundary("multipart/related; boundary=" + std::string(71, 'a')));
  EXPECT_FALSE(MultipartBoundary("multipart/related; boundary=bad\x01" "char"));
}

// The same parts come out whatever the body's cut into: every block size
// from 1 byte, and random cuts.
TEST(DicomWebMultipart, SamePartsForEveryWayTheBodyArrives) {
  const std::string boundary = "b0und4ry-xyz";
  const std::vector<std::string> parts = TrickyParts(boundary);
  for (bool lengths : {false, true}) {
    const std::string body = Body(boundary, parts, lengths);
    std::vector<size_t> blocks = {1, 2, 3, 5, 7, 16, 17, 100, 4096, body.size()};
    for (size_t block : blocks) {
      SCOPED_TRACE("lengths " + std::to_string(lengths) + ", block " + std::to_string(block));
      MemorySink sink;
      MultipartParser parser(boundary, "application/dicom", sink, 1 << 20);
      size_t held = 0;
      for (size_t at = 0; at < body.size(); at += block) {
        parser.feed(body.data() + at, std::min(block, body.size() - at));
        held = std::max(held, parser.held());
      }
      // Between feeds the parser keeps at most a delimiter's length, a
      // part's headers or the preamble (here, 20 bytes).
      EXPECT_LE(held, 64u);
      parser.finish();
      ASSERT_EQ(sink.parts.size(), parts.size());
      for (size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(sink.parts[i], parts[i]) << "part " << i;
      EXPECT_EQ(parser.parts(), int32_t(parts.size()));
    }
    std::mt19937 rng(11);
    for (int trial = 0; trial < 50; ++trial) {
      MemorySink sink;
      MultipartParser parser(boundary, "application/dicom", sink, 1 << 20);
      for (size_t at = 0; at < body.size();) {
        size_t n = std::min(body.size() - at, size_t(rng() % 300));
        parser.feed(body.data() + at, n);
        at += n;
      }
      parser.finish();
      ASSERT_EQ(sink.parts, parts) << "trial " << trial;
    }
  }
}

// A body opening with its first delimiter (no preamble, no line break
// before it), parts without headers, and transport padding after a delimiter.
TEST(DicomWebMultipart, OpeningDelimiterAndPadding) {
  MemorySink sink;
  MultipartParser parser("B", "application/dicom", sink, 100);
  std::string body = "--B  \r\nContent-Type: Application/DICOM; x=1\r\n\r\nabc\r\n--B\t\r\ncontent-type:application/dicom\r\n\r\n\r\n--B--";
  parser.feed(body.data(), body.size());
  parser.finish();
  EXPECT_EQ(sink.parts, (std::vector<std::string>{"abc", ""}));
}

TEST(DicomWebMultipart, MalformedBodiesEachSayWhat) {
  const std::string b = "BND";
  const std::string good = Body(b, {"abcd", "efgh"}, true);
  struct Case {
    std::string name, body, says;
    uint64_t maxPart = 1 << 20;
  };
  std::vector<Case> cases = {
      {"truncated in a part", good.substr(0, good.find("efgh") + 2), "truncated inside part 2"},
      {"truncated after a part", good.substr(0, good.find("--BND--")), "truncated after part 2"},
      {"no closing delimiter", good.substr(0, good.find("--BND--") + 5), "truncated after part 2"},
      {"wrong boundary", Body("OTHER", {"abcd"}, true), "no part delimiter"},
      {"not DICOM", Body(b, {"abcd"}, false, "text/html"), "part 1 is text/html, not application/dicom"},
      {"no content type", "--BND\r\nContent-Length: 1\r\n\r\na\r\n--BND--", "part 1 has no Content-Type"},
      {"longer than announced", "--BND\r\nContent-Type: application/dicom\r\nContent-Length: 2\r\n\r\nabcd\r\n--BND--",
       "part 1 does not end at its Content-Length of 2 bytes"},
      {"shorter than announced", "--BND\r\nContent-Type: application/dicom\r\nContent-Length: 9\r\n\r\nabcd\r\n--BND--",
       "part 1 does not end at its Content-Length of 9 bytes"},
      {"truncated in an announced part", "--BND\r\nContent-Type: application/dicom\r\nContent-Length: 9\r\n\r\nabcd",
       "truncated inside part 1 (4 of 9 bytes)"},
      {"bad length", "--BND\r\nContent-Type: application/dicom\r\nContent-Length: 1x\r\n\r\na\r\n--BND--",
       "invalid Content-Length"},
      {"header without colon", "--BND\r\nContent-Type application/dicom\r\n\r\na\r\n--BND--", "malformed header line"},
      {"garbage after delimiter", "--BND garbage\r\n\r\n", "malformed delimiter line"},
      {"part over the bound", Body(b, {std::string(101, 'x')}, false), "larger than 100 bytes", 100},
      {"announced over the bound", Body(b, {std::string(101, 'x')}, true), "announces 101 bytes", 100},
      {"endless headers", "--BND\r\nX: " + std::string(20000, 'y'), "headers are too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySink sink;
    MultipartParser parser(b, "application/dicom", sink, c.maxPart);
    try {
      parser.feed(c.body.data(), c.body.size());
      parser.finish();
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

// A body with the wrong boundary is given up after a bounded preamble,
// not kept whole.
TEST(DicomWebMultipart, WrongBoundaryIsBounded) {
  MemorySink sink;
  MultipartParser parser("BND", "application/dicom", sink, 1 << 20);
  std::string block(65536, 'z');
  EXPECT_THROW(
      {
        for (int i = 0; i < 64; ++i) parser.feed(block.data(), block.size());
      },
      std::runtime_error);
}

// ------------------------------------------------------------ servers

constexpr const char* kStudy = "1.2.3";
constexpr const char* kSeries = "1.2.3.4";

// A cpp-httplib server on a free loopback port, on its own thread.
class LocalServer {
 public:
  LocalServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would not end it: wait for the loop.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LocalServer() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  Address address(const std::string& study = kStudy, const std::string& series = kSeries) const {
    return ParseAddress("http://127.0.0.1:" + std::to_string(port_) + "/rs/studies/" + study + "/series/" + series);
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

ClientOptions Quick() {
  ClientOptions o;
  o.connectTimeoutSeconds = 2;
  o.ioTimeoutSeconds = 1;
  o.retries = 1;
  o.retryPauseSeconds = 0.05;
  return o;
}

std::string RetrieveError(const Address& a, const ClientOptions& o, MemorySink* out = nullptr) {
  MemorySink local;
  MemorySink& sink = out ? *out : local;
  try {
    Client client(a, o);
    client.retrieveSeries(a.study, a.series, sink);
  } catch (const InputError& e) {
    return e.what();
  }
  return "";
}

TEST(DicomWebServer, RetrievesAStreamedSeriesAndSendsTheCredentials) {
  LocalServer s;
  const std::vector<std::string> parts = TrickyParts("srv-bnd");
  std::string seenAuth, seenAccept;
  s.server().Get("/rs/studies/1.2.3/series/1.2.3.4", [&](const httplib::Request& req, httplib::Response& res) {
    seenAuth = req.get_header_value("Authorization");
    seenAccept = req.get_header_value("Accept");
    std::string body = Body("srv-bnd", parts, false);
    // Chunked, in small pieces: the client sees the body as it is made.
    res.set_chunked_content_provider("multipart/related; type=\"application/dicom\"; boundary=srv-bnd",
                                     [body](size_t offset, httplib::DataSink& sink) {
                                       if (offset >= body.size()) {
                                         sink.done();
                                         return true;
                                       }
                                       size_t n = std::min<size_t>(777, body.size() - offset);
                                       return sink.write(body.data() + offset, n);
                                     });
  });
  ClientOptions o = Quick();
  o.credentials = ParseCredentials("Bearer tok123");
  MemorySink sink;
  std::vector<int32_t> seen;
  Client client(s.address(), o);
  int32_t n = client.retrieveSeries(kStudy, kSeries, sink,
                                    [&](const RetrieveProgress& p) { seen.push_back(p.instances); });
  EXPECT_EQ(n, int32_t(parts.size()));
  EXPECT_EQ(sink.parts, parts);
  EXPECT_EQ(seenAuth, "Bearer tok123");
  EXPECT_NE(seenAccept.find("multipart/related"), std::string::npos);
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(DicomWebServer, RefusalsAndBrokenAnswersAreOneLineNamingTheAddress) {
  LocalServer s;
  const std::string good = Body("B", {"abcd"}, true);
  auto serve = [&](const std::string& uid, int status, std::string type, std::string body,
                   httplib::Headers extra = {}) {
    s.server().Get("/rs/studies/1.2.3/series/" + uid, [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      for (const auto& [k, v] : extra) res.set_header(k.c_str(), v);
      res.set_content(body, type.c_str());
    });
  };
  serve("1", 401, "text/html", "<html>login</html>");
  serve("2", 403, "text/plain", "no");
  serve("3", 404, "application/json", "{}");
  serve("4", 500, "text/plain", "oops");
  serve("5", 302, "text/plain", "", {{"Location", "http://elsewhere.example:81/steal?x=1"}});
  serve("6", 200, "application/dicom", "DICM");
  serve("7", 200, "multipart/related; type=\"application/dicom\"; boundary=B", good.substr(0, good.size() - 12));
  serve("8", 200, "multipart/related; type=\"application/dicom\"; boundary=WRONG", good);
  serve("9", 200, "multipart/related; type=\"application/dicom\"; boundary=B", Body("B", {"x"}, false, "image/jpeg"));
  serve("10", 204, "text/plain", "");
  struct Case {
    const char* uid;
    const char* says;
  };
  const Case cases[] = {
      {"1", "401 Unauthorized (the server refused the credentials)"},
      {"2", "403 Forbidden"},
      {"3", "404 Not Found"},
      {"4", "500 Internal Server Error"},
      {"5", "302 redirect to http://elsewhere.example:81, not followed"},
      {"6", "the answer is application/dicom, not multipart/related"},
      {"7", "truncated"},
      {"8", "no part delimiter"},
      {"9", "part 1 is image/jpeg, not application/dicom"},
      {"10", "no instances"},
  };
  ClientOptions o = Quick();
  o.credentials = ParseCredentials("user:s3cret");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    std::string m = RetrieveError(s.address(kStudy, c.uid), o);
    EXPECT_NE(m.find(c.says), std::string::npos) << m;
    EXPECT_NE(m.find(s.address(kStudy, c.uid).str()), std::string::npos) << m;
    EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
  }
}

// 503 twice, then the series: the retries get it, and the sink starts over
// after a body that broke off.
TEST(DicomWebServer, RetriesABusyServerWithinTheBound) {
  LocalServer s;
  std::atomic<int> calls{0};
  const std::string body = Body("B", {"one", "two"}, true);
  s.server().Get("/rs/studies/1.2.3/series/1.2.3.4", [&](const httplib::Request&, httplib::Response& res) {
    int n = ++calls;
    if (n <= 2) {
      res.status = 503;
      return;
    }
    res.set_content(body, "multipart/related; type=\"application/dicom\"; boundary=B");
  });
  ClientOptions o = Quick();
  o.retries = 2;
  MemorySink sink;
  EXPECT_EQ(RetrieveError(s.address(), o, &sink), "");
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(sink.parts, (std::vector<std::string>{"one", "two"}));

  calls = 0;
  o.retries = 1;
  std::string m = RetrieveError(s.address(), o);
  EXPECT_NE(m.find("503 Service Unavailable"), std::string::npos) << m;
  EXPECT_EQ(calls.load(), 2);
}

// Opening a series whose retrieval breaks off leaves nothing behind: the
// private folder the instances went into is gone, and the error names the
// address.
TEST(DicomWebServer, FailedOpenLeavesNoFolder) {
  LocalServer s;
  const std::string body = Body("B", {std::string(100000, 'd'), std::string(100000, 'e')}, true);
  s.server().Get("/rs/studies/1.2.3/series/1.2.3.4", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body.substr(0, 150000), "multipart/related; type=\"application/dicom\"; boundary=B");
  });
  s.server().Get("/rs/studies/1.2.3/series/1.2.3.5", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "multipart/related; type=\"application/dicom\"; boundary=B");  // whole, but not DICOM
  });
  const std::string tmp =
      (std::filesystem::temp_directory_path() / ("tarvelin-open-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(tmp);
  {
    ScopedEnv env("TMPDIR", tmp);
    for (const char* series : {"1.2.3.4", "1.2.3.5"}) {
      SCOPED_TRACE(series);
      Address a = s.address(kStudy, series);
      try {
        OpenSeries(a, Quick());
        ADD_FAILURE() << "opened";
      } catch (const InputError& e) {
        std::string m = e.what();
        EXPECT_NE(m.find(a.str()), std::string::npos) << m;
        EXPECT_EQ(m.find(tmp), std::string::npos) << m;
        EXPECT_EQ(m.find('\n'), std::string::npos) << m;
      }
      EXPECT_TRUE(std::filesystem::is_empty(tmp));
    }
  }
  std::filesystem::remove_all(tmp);
}

// A retrieved series is the volume its files give, notes and all but the
// retrieval's own first one, whatever QIDO-RS says of its size: the right
// count (the slices go into the volume as they come), none (a server
// without QIDO-RS: they wait apart until the end) or a wrong one; and the
// body arriving in small chunks.
TEST(DicomWebServer, OpenedSeriesIsTheVolumeOfItsFiles) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("tarvelin-dicomweb-open-" + std::to_string(::getpid()))).string();
  Volume src({12, 10, 6}, {0.7, 0.8, 2});
  for (size_t i = 0; i < src.voxelCount(); ++i) src.data()[i] = int16_t((i * 37) % 2000 - 1000);
  src.setSlicePositions({0, 2, 4, 7, 9, 11});
  DicomWriteOptions w;
  w.transferSyntax = "rle";
  w.intercept = -1024;
  w.windowWidth = 400;
  w.windowCenter = 40;
  WriteDicomSeries(src, dir, w);
  InputOptions disk;
  disk.path = dir;
  const Volume first = OpenVolume(disk);
  std::vector<std::string> parts;
  for (const std::string& f : SeriesFiles(dir)) {
    std::ifstream in(f, std::ios::binary);
    parts.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  const std::string body = Body("B", parts, true);
  const std::string study = first.acquisition.studyUid, series = first.acquisition.seriesUid;
  for (int count : {6, -1, 9, 2}) {
    SCOPED_TRACE(count);
    LocalServer s;
    s.server().Get("/rs/studies/" + study + "/series/" + series, [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("multipart/related; type=\"application/dicom\"; boundary=B",
                                       [&body](size_t offset, httplib::DataSink& sink) {
                                         if (offset >= body.size()) {
                                           sink.done();
                                           return true;
                                         }
                                         return sink.write(body.data() + offset, std::min<size_t>(1000, body.size() - offset));
                                       });
    });
    if (count >= 0) {
      s.server().Get("/rs/studies/" + study + "/series", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content("[{\"0020000E\": {\"vr\": \"UI\", \"Value\": [\"" + series +
                            "\"]}, \"00201209\": {\"vr\": \"IS\", \"Value\": [" + std::to_string(count) + "]}}]",
                        "application/dicom+json");
      });
    }
    const Address a = s.address(study, series);
    // The files read here too, with the server's thread running (both
    // decode in this process, and say so).
    const Volume fromDisk = OpenVolume(disk);
    for (const Volume& got : {OpenSeries(a, Quick()), OpenSeriesVolumes(a, Quick()).at(0)}) {
      ASSERT_EQ(got.size(), fromDisk.size());
      EXPECT_EQ(got.spacing(), fromDisk.spacing());
      EXPECT_EQ(got.origin(), fromDisk.origin());
      EXPECT_EQ(got.direction(), fromDisk.direction());
      EXPECT_EQ(got.slicePositions(), fromDisk.slicePositions());
      EXPECT_TRUE(std::equal(got.voxels().begin(), got.voxels().end(), fromDisk.voxels().begin()));
      ASSERT_FALSE(got.notes.empty());
      EXPECT_NE(got.notes[0].find("retrieved 6 instance(s) over DICOMweb"), std::string::npos) << got.notes[0];
      EXPECT_EQ(std::vector<std::string>(got.notes.begin() + 1, got.notes.end()), fromDisk.notes);
      EXPECT_EQ(got.acquisition.voiWidth, fromDisk.acquisition.voiWidth);
    }
  }
  std::filesystem::remove_all(dir);
}

// A connection that breaks in the middle of the body: the retry starts the
// sink over and the series comes whole the second time.
TEST(DicomWebServer, BrokenConnectionStartsTheSinkOver) {
  LocalServer s;
  std::atomic<int> calls{0};
  const std::vector<std::string> parts = {std::string(50000, 'a'), std::string(50000, 'b'), "c"};
  const std::string body = Body("B", parts, false);
  s.server().Get("/rs/studies/1.2.3/series/1.2.3.4", [&](const httplib::Request&, httplib::Response& res) {
    const bool breakOff = ++calls == 1;
    res.set_chunked_content_provider("multipart/related; type=\"application/dicom\"; boundary=B",
                                     [&body, breakOff](size_t offset, httplib::DataSink& sink) {
                                       if (breakOff && offset > 60000) return false;  // drops the connection
                                       if (offset >= body.size()) {
                                         sink.done();
                                         return true;
                                       }
                                       return sink.write(body.data() + offset, std::min<size_t>(4096, body.size() - offset));
                                     });
  });
  MemorySink sink;
  EXPECT_EQ(RetrieveError(s.address(), Quick(), &sink), "");
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(sink.resets, 1);
  EXPECT_EQ(sink.parts, parts);
}

// A server that accepts the connection and never answers: the retrieval
// gives up after the read timeout on each attempt, not later.
TEST(DicomWebServer, StalledServerTimesOut) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  // The kernel completes the handshake from the listen queue: nobody needs
  // to accept for the client to be connected and waiting.
  Address a = ParseAddress("http://127.0.0.1:" + std::to_string(port) + "/rs/studies/1.2/series/3.4");
  ClientOptions o = Quick();  // 1 s per read, one retry
  auto start = std::chrono::steady_clock::now();
  std::string m = RetrieveError(a, o);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  EXPECT_NE(m.find("no answer within 1 s"), std::string::npos) << m;
  EXPECT_NE(m.find("2 attempts"), std::string::npos) << m;
  EXPECT_NE(m.find(a.str()), std::string::npos) << m;
  // Two attempts of 1 s and a pause: far below this unless a bound is missing.
  EXPECT_LT(seconds, 15.0);
}

// STOW-RS: the body carries each file whole as one application/dicom part,
// and a refusal comes back counted, with the server's reason codes.
TEST(DicomWebServer, StoreSendsEveryFileAndReportsRefusals) {
  LocalServer s;
  std::vector<std::string> received;
  std::string contentType, studyPath;
  s.server().Post(R"(/rs/studies(/[0-9.]+)?)", [&](const httplib::Request& req, httplib::Response& res) {
    contentType = req.get_header_value("Content-Type");
    studyPath = req.path;
    MemorySink sink;
    auto boundary = MultipartBoundary(contentType);
    ASSERT_TRUE(boundary);
    MultipartParser parser(*boundary, "application/dicom", sink, 8 << 20);
    try {
      parser.feed(req.body.data(), req.body.size());
      parser.finish();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the store body: " << e.what();
    }
    received = sink.parts;
    res.status = 409;
    res.set_content(R"({"00081198":{"vr":"SQ","Value":[
        {"00081155":{"vr":"UI","Value":["1.2.3.1"]},"00081197":{"vr":"US","Value":[42752]}},
        {"00081155":{"vr":"UI","Value":["1.2.3.2"]},"00081197":{"vr":"US","Value":[49152]}}]},
      "00081199":{"vr":"SQ","Value":[{"00081155":{"vr":"UI","Value":["1.2.3.3"]}}]}})",
                    "application/dicom+json");
  });
  std::string dir = (std::filesystem::temp_directory_path() / ("tarvelin-stow-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  std::vector<std::string> contents = TrickyParts("x");
  contents.push_back(std::string(3 << 20, 'q'));  // more than one block of the body
  std::vector<std::string> files;
  for (size_t i = 0; i < contents.size(); ++i) {
    files.push_back(dir + "/f" + std::to_string(i) + ".dcm");
    std::ofstream(files.back(), std::ios::binary) << contents[i];
  }
  EXPECT_EQ(SeriesFiles(dir).size(), files.size());
  Client client(s.address(), Quick());
  StoreResult r = client.store(files, "1.2.3");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(studyPath, "/rs/studies/1.2.3");
  EXPECT_NE(contentType.find("type=\"application/dicom\""), std::string::npos) << contentType;
  EXPECT_EQ(received, contents);
  EXPECT_EQ(r.accepted, 1);
  EXPECT_EQ(r.refused, 2);
  EXPECT_EQ(r.failureReasons, (std::vector<std::string>{"1.2.3.1: reason 0xA700", "1.2.3.2: reason 0xC000"}));

  // A refusal without a STOW-RS answer is an error naming the address.
  s.server().Post("/rs/studies", [](const httplib::Request&, httplib::Response& res) {
    res.status = 415;
    res.set_content("no", "text/plain");
  });
  try {
    client.store({"/nonexistent/file.dcm"});
    ADD_FAILURE();
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot read /nonexistent/file.dcm"), std::string::npos) << e.what();
  }
}

// A self-signed certificate for 127.0.0.1 (subject alternative name), made
// with OpenSSL for the test's TLS server: key.pem and cert.pem in `dir`.
void MakeCertificate(const std::string& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
  FILE* k = std::fopen((dir + "/key.pem").c_str(), "w");
  FILE* c = std::fopen((dir + "/cert.pem").c_str(), "w");
  ASSERT_TRUE(k && c);
  PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_X509(c, x);
  std::fclose(k);
  std::fclose(c);
  X509_free(x);
  EVP_PKEY_free(key);
}

// https: the certificate is checked (against the system's store by
// default, where a self-signed one is not), a given CA file is used, and a
// plain-HTTP server is no TLS server.
TEST(DicomWebServer, HttpsVerifiesTheServer) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("tarvelin-tls-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  MakeCertificate(dir);
  httplib::SSLServer tls((dir + "/cert.pem").c_str(), (dir + "/key.pem").c_str());
  ASSERT_TRUE(tls.is_valid());
  const std::string body = Body("B", {"secure"}, true);
  tls.Get("/rs/studies/1.2.3/series/1.2.3.4", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "multipart/related; type=\"application/dicom\"; boundary=B");
  });
  const int port = tls.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { tls.listen_after_bind(); });
  while (!tls.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Address a = ParseAddress("https://127.0.0.1:" + std::to_string(port) + "/rs/studies/1.2.3/series/1.2.3.4");
  ClientOptions o = Quick();
  std::string untrusted = RetrieveError(a, o);
  o.caFile = dir + "/cert.pem";
  MemorySink sink;
  std::string trusted = RetrieveError(a, o, &sink);
  tls.stop();
  serving.join();
  std::filesystem::remove_all(dir);
  EXPECT_NE(untrusted.find("certificate is not trusted"), std::string::npos) << untrusted;
  EXPECT_EQ(trusted, "");
  EXPECT_EQ(sink.parts, (std::vector<std::string>{"secure"}));

  LocalServer plain;
  Address p = plain.address();
  p.scheme = "https";
  std::string m = RetrieveError(p, Quick());
  EXPECT_NE(m.find("TLS connection failed"), std::string::npos) << m;
}

// A server that trickles its answer, a few bytes at a time, never slow
// enough for the read timeout: the low-speed bound ends it.
TEST(DicomWebServer, TricklingServerIsGivenUp) {
  std::atomic<bool> stop{false};  // outlives the server and its handlers
  LocalServer s;
  auto trickle = [&stop](const char* type) {
    return [&stop, type](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(type, [&stop](size_t offset, httplib::DataSink& sink) {
        // At most 20 s, should the bound be missing.
        if (stop || offset > 2000) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return sink.write(offset == 0 ? "--B\r\nContent-Type: application/dicom\r\n\r\n" : "xxxxxxxxxx", offset == 0 ? 40 : 10);
      });
    };
  };
  s.server().Get("/rs/studies/1.2.3/series/1.2.3.4", trickle("multipart/related; type=\"application/dicom\"; boundary=B"));
  s.server().Get("/rs/studies/1.2.3/series", trickle("application/dicom+json"));
  ClientOptions o = Quick();  // 1 s windows
  o.minBytesPerSecond = 1000;
  for (bool search : {false, true}) {
    SCOPED_TRACE(search ? "QIDO-RS" : "WADO-RS");
    auto start = std::chrono::steady_clock::now();
    std::string m;
    if (search) {
      try {
        Client(s.address(), o).searchSeries(kStudy);
      } catch (const InputError& e) {
        m = e.what();
      }
    } else {
      m = RetrieveError(s.address(), o);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(m.find("slower than 1000 bytes/s (for 1 s)"), std::string::npos) << m;
    EXPECT_LT(seconds, 10.0);
  }
  stop = true;
}

TEST(DicomWebServer, QidoAnswersThatAreNotQido) {
  LocalServer s;
  s.server().Get("/rs/studies", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"not\": \"a list\"}", "application/dicom+json");
  });
  s.server().Get("/rs/studies/1.2.3/series", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>", "text/html");
  });
  s.server().Get("/rs/studies/9.9/series", [](const httplib::Request& req, httplib::Response& res) {
    EXPECT_NE(req.target.find("includefield=00201209"), std::string::npos) << req.target;
    res.set_content(R"([{"0020000E":{"vr":"UI","Value":["9.9.2"]},"00200011":{"vr":"IS","Value":[2]},
                        "0008103E":{"vr":"LO","Value":["second"]},"00201209":{"vr":"IS","Value":["7"]}},
                       {"0020000E":{"vr":"UI","Value":["9.9.1"]},"00200011":{"vr":"IS","Value":[1]},
                        "00080060":{"vr":"CS","Value":["CT"]}}])",
                    "application/dicom+json");
  });
  Client client(s.address(), Quick());
  try {
    client.searchStudies();
    ADD_FAILURE();
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("not a QIDO-RS list"), std::string::npos) << e.what();
  }
  try {
    client.searchSeries(kStudy);
    ADD_FAILURE();
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("not JSON"), std::string::npos) << e.what();
  }
  auto series = client.searchSeries("9.9");
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].uid, "9.9.1");  // in Series Number order
  EXPECT_EQ(series[0].modality, "CT");
  EXPECT_EQ(series[0].instances, -1);
  EXPECT_EQ(series[1].description, "second");
  EXPECT_EQ(series[1].instances, 7);
  EXPECT_EQ(series[1].studyUid, "9.9");
}

}  // namespace
}  // namespace tarvelin::toolkit::dicomweb
