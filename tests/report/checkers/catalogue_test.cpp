#include "report/checkers/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "report/schema/registry.h"

namespace rigkit::report::checkers {
namespace {

std::vector<check::Result> says(schema::ReportReader&, const char* text) {
  return {{check::Status::Note, text}};
}

TEST(CheckerCatalogueTest, RegisterReplacesAndRegistryOffersTheIndex) {
  Index index;
  Register(index, {"zeta", "Old description", false, [](schema::ReportReader& r) { return says(r, "old"); }});
  const Checker& kept =
      Register(index, {"zeta", "Checks the last letter", true, [](schema::ReportReader& r) { return says(r, "new"); }});
  Register(index, {"alpha", "Checks the first letter", false, [](schema::ReportReader& r) { return says(r, "a"); }});
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(&kept, &index.at("zeta"));
  EXPECT_EQ(index.at("zeta").Description, "Checks the last letter");

  auto r = Registry(index);
  EXPECT_EQ(r->CollectionName(), "checker");
  auto ids = r->IDs().Elements().value();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "zeta"}));
  r->ValidateEnv = true;
  EXPECT_EQ(r->Selected().Elements().value(), std::vector<std::string>{"zeta"});
  EXPECT_EQ(r->Opts.String(), "");
  r->ValidateEnv = false;
  EXPECT_TRUE(r->Flags().empty());
  const std::string help = r->Help();
  EXPECT_LT(help.find("| alpha |"), help.find("| zeta  |"));
  EXPECT_EQ(help.find("EXCLUDED"), std::string::npos);
}

}  // namespace
}  // namespace rigkit::report::checkers
