// The names the page may give a stack export: plain file names only, so
// that the server writes nowhere but its export folder.
#include <gtest/gtest.h>

#include <string>

#include "viewer_server.h"

namespace tarvelin::viewer {
namespace {

TEST(ExportStem, OnlyPlainNamesPass) {
  struct Case {
    std::string stem;
    bool ok;
  } cases[] = {
      {"stack", true},        {"CT_head-2.axial", true}, {std::string(64, 'a'), true},
      {"", false},            {std::string(65, 'a'), false}, {"../x", false},
      {"a/b", false},         {"/abs", false},           {".hidden", false},
      {"a..b", false},        {"..", false},             {"a b", false},
      {"a\\b", false},        {"a%2fb", false},          {std::string("a\0b", 3), false},
      {"caf\xc3\xa9", false}, {"a\nb", false},           {"x:y", false},
  };
  for (const Case& c : cases) EXPECT_EQ(StemProblem(c.stem) == nullptr, c.ok) << c.stem;
}

}  // namespace
}  // namespace tarvelin::viewer
