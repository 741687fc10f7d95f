#include <gtest/gtest.h>

#include <string_view>

#include "engine/classify.hpp"

namespace quellis {
namespace {

TEST(PercentDecode, Rules) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {"/plain", "/plain"},
      {"/a%2Fb%2fc", "/a/b/c"},
      {"%41%4a%6B", "AJk"},
      {"/a+b", "/a+b"},
      {"%", "%"},
      {"ab%", "ab%"},
      {"ab%4", "ab%4"},
      {"%4g", "%4g"},
      {"%g4", "%g4"},
      {"%%41", "%A"},
      {"%4%41", "%4A"},
      {"%C3%A9", "\u00e9"},
      {"%ff", ""},
      {"%C3", ""},
      {"%00", std::string_view("\0", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(percent_decode(c.input), c.want);
  }
}

}  // namespace
}  // namespace quellis
