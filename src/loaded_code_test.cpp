#include "alert_monitor_tui/loaded_code.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace am = alert_monitor;
namespace {

// Resident file pages of this process, in kB.
long resident_file_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssFile:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// Code of the program, of the C++ library and of fmt, exception unwinding (read-only tables)
// and relocated data (a virtual call) all work after the release, more than once.
TEST(LoadedCode, ReleasesFilePagesAndEverythingStillRuns) {
  const long before = resident_file_kb();
  ASSERT_GT(before, 0);
  const std::size_t released = am::release_loaded_file_pages();
  if (released == 0) GTEST_SKIP() << "running under a tracer";
  EXPECT_LT(resident_file_kb(), before);

  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(fmt::format("{:>6.2f}|{}", 12.345, "ABCD"), " 12.35|ABCD");
    EXPECT_TRUE(std::regex_match("HOD Break", std::regex("[A-Z]+ [A-Za-z]+")));
    try {
      throw std::runtime_error("unwound");
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "unwound");
    }
    (void)am::release_loaded_file_pages();
  }
}

}  // namespace
