// The server's reader of request heads: where a head ends, and which heads
// it refuses before any handler sees them. Each case is read whole and one
// byte at a time: a head trickling in is read as the same head.
#include <gtest/gtest.h>

#include <string>

#include "viewer_server.h"

namespace tarvelin::viewer {
namespace {

HeadScan ByteByByte(const std::string& bytes) {
  RequestHeadScanner scanner;
  std::string read;
  HeadScan r;
  for (char c : bytes) {
    read += c;
    r = scanner.Continue(read);
    if (r.outcome != HeadScan::kIncomplete) break;
  }
  return r;
}

TEST(ViewRequestHead, EndsAtTheBlankLineAndRefusesWhatIsTooLongOrHasABody) {
  const std::string get = "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n";
  const std::string line(kMaxHeaderLine - 8, 'a');  // "X-A: " + line + "\r\n" is just under
  std::string manyLines = "GET / HTTP/1.1\r\n";
  while (manyLines.size() < kMaxRequestHead + 100) manyLines += "X-Fill: 0123456789\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    HeadScan::Outcome outcome;
    int status;
    size_t length;  // kComplete
  } cases[] = {
      {"a head", get + "\r\n", HeadScan::kComplete, 0, get.size() + 2},
      {"a head and the next request", get + "\r\n" + get, HeadScan::kComplete, 0, get.size() + 2},
      {"not yet ended", get, HeadScan::kIncomplete, 0, 0},
      {"a line ending in LF alone does not end it", get + "X: y\n\n", HeadScan::kIncomplete, 0, 0},
      {"after a line ending in LF alone", get + "X: y\n\r\n", HeadScan::kComplete, 0, get.size() + 7},
      {"header line at the limit", get + "X-A: " + line + "\r\n\r\n", HeadScan::kComplete, 0,
       get.size() + line.size() + 9},
      {"header line over the limit", get + "X-A: " + line + "aaaa\r\n\r\n", HeadScan::kRefused, 431, 0},
      {"unended header line over the limit", get + "X-A: " + line + line, HeadScan::kRefused, 431, 0},
      {"request line over the limit", "GET /" + std::string(kMaxRequestLine, 'x') + " HTTP/1.1\r\n\r\n",
       HeadScan::kRefused, 414, 0},
      {"unended request line over the limit", "GET /" + std::string(kMaxRequestLine, 'x'),
       HeadScan::kRefused, 414, 0},
      {"many short lines", manyLines, HeadScan::kRefused, 431, 0},
      {"a body", get + "Content-Length: 5\r\n\r\nhello", HeadScan::kRefused, 413, 0},
      {"a body, name in other case", get + "content-LENGTH:1000000\r\n\r\n", HeadScan::kRefused, 413, 0},
      {"a chunked body", get + "Transfer-Encoding: chunked\r\n\r\n", HeadScan::kRefused, 413, 0},
      {"a length that is not a number", get + "Content-Length: x\r\n\r\n", HeadScan::kRefused, 413, 0},
      {"an empty length", get + "Content-Length:\r\n\r\n", HeadScan::kRefused, 413, 0},
      {"a zero length", get + "Content-Length: 0\r\n\r\n", HeadScan::kComplete, 0, get.size() + 21},
      {"a zero length, zeros", get + "Content-Length: 000\r\n\r\n", HeadScan::kComplete, 0, get.size() + 23},
      {"a header named like it", get + "X-Content-Length: 5\r\n\r\n", HeadScan::kComplete, 0,
       get.size() + 23},
  };
  for (const Case& c : cases) {
    for (const HeadScan& r : {RequestHeadScanner().Continue(c.bytes), ByteByByte(c.bytes)}) {
      EXPECT_EQ(r.outcome, c.outcome) << c.what;
      EXPECT_EQ(r.status, c.status) << c.what;
      if (c.outcome == HeadScan::kComplete) {
        EXPECT_EQ(r.length, c.length) << c.what;
      }
    }
  }
}

}  // namespace
}  // namespace tarvelin::viewer
