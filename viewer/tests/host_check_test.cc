// The viewer server's address checks: Host headers and bind addresses. The
// HTTP side runs in web/test in Chromium.
#include <gtest/gtest.h>

#include <string>

#include "viewer_server.h"

namespace tarvelin::viewer {
namespace {

TEST(ViewHost, OnlyThisServersNamesPass) {
  struct Case {
    const char* host;
    bool allowRemote;
    bool ok;
  } cases[] = {
      {"127.0.0.1:8080", false, true},   {"localhost:8080", false, true},
      {"[::1]:8080", false, true},       {"127.0.0.1:8081", false, false},
      {"127.0.0.1", false, false},       {"evil.example:8080", false, false},
      {"192.0.2.1:8080", false, false},  {"192.0.2.1:8080", true, true},
      {"[2001:db8::1]:8080", true, true}, {"evil.example:8080", true, false},
      {"127.0.0.1.nip.io:8080", true, false}, {":8080", true, false},
      {"", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(HostAllowed(c.host, 8080, c.allowRemote, "127.0.0.1"), c.ok) << c.host;
}

// Bound to another loopback address, the server is reached by that name
// too (its printed URL holds it); other loopback names stay out.
TEST(ViewHost, TheBoundLoopbackAddressPasses) {
  struct Case {
    const char* host;
    const char* bound;
    bool ok;
  } cases[] = {
      {"127.1.2.3:8080", "127.1.2.3", true},  {"127.1.2.3:8081", "127.1.2.3", false},
      {"127.1.2.4:8080", "127.1.2.3", false}, {"127.0.0.1:8080", "127.1.2.3", true},
      {"127.1.2.3:8080", "127.0.0.1", false}, {"[::1]:8080", "::1", true},
      {"::1:8080", "::1", false},             {"192.0.2.1:8080", "192.0.2.1", false},
      {"localhost:8080", "127.1.2.3", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HostAllowed(c.host, 8080, false, c.bound), c.ok) << c.host << " " << c.bound;
  EXPECT_EQ(UrlHost("127.1.2.3"), "127.1.2.3");
  EXPECT_EQ(UrlHost("::1"), "[::1]");
}

TEST(ViewHost, LoopbackAddresses) {
  for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) EXPECT_TRUE(IsLoopback(a)) << a;
  for (const char* a : {"0.0.0.0", "::", "192.0.2.1", "128.0.0.1", "localhost.", "example.com", ""})
    EXPECT_FALSE(IsLoopback(a)) << a;
}

}  // namespace
}  // namespace tarvelin::viewer
