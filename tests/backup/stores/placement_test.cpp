// The store clients stay out of dravin-report, which must link statically:
// its binary carries none of their symbols, while dravin-admin does.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PlacementTest, OnlyTheAdminProgramCarriesTheStoreClients) {
  const std::string admin = slurp(RIGKIT_BINARY_DIR "/src/dravin-admin");
  const std::string report = slurp(RIGKIT_BINARY_DIR "/src/dravin-report");
  ASSERT_FALSE(admin.empty()) << "dravin-admin is not built";
  ASSERT_FALSE(report.empty()) << "dravin-report is not built";
  // Mangled names of the clients' namespace and of the XML reader.
  for (const char* mark : {"6rigkit6backup6stores", "4pugi"}) {
    EXPECT_NE(admin.find(mark), std::string::npos) << mark;
    EXPECT_EQ(report.find(mark), std::string::npos) << mark;
  }
}

}  // namespace
