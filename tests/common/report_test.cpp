/*
 * Checks that SEPARATOR is sixty '=' characters and that banner puts "Quellis v<VERSION> -
 * <title>" between two of them, each on its own line.
 */
#include "common/report.hpp"

#include <gtest/gtest.h>

namespace quellis {
namespace {

TEST(Report, BannerFramesTheTitleWithVersion) {
  const std::string sep(60, '=');
  EXPECT_EQ(SEPARATOR, sep);
  EXPECT_EQ(banner("Health Check"), sep + "\n  Quellis v3.9.8 - Health Check\n" + sep + "\n");
  EXPECT_EQ(VERSION, "3.9.8");
}

}  // namespace
}  // namespace quellis
