// A test suite over one AdminLab of N hosts, made once for the suite; each
// test starts with the lab as it was made (AdminLab::Renew), every host up.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/admin/admin_lab.h"
#include "support/subprocess.h"

namespace rigkit::e2e::admin {

template <int N>
class LabSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setupError_.clear();
    auto lab = AdminLab::Create(N);
    if (!lab) {
      setupError_ = lab.error().What();
      return;
    }
    lab_ = lab->release();
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(setupError_.empty()) << setupError_;
    auto renewed = lab_->Renew();
    ASSERT_TRUE(renewed) << renewed.error().What();
  }
  AdminLab& Lab() { return *lab_; }
  std::vector<std::string> CallsOf(const std::string& subcommand) const { return lab_->CallsOf(subcommand); }
  // dravin-admin with the lab's environment and `extra` over it (an empty
  // value removes the variable).
  testing::ProcessResult AdminWith(const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& extra) const {
    auto env = lab_->Env();
    for (const auto& [k, v] : extra) env[k] = v;
    return testing::RunProcess(AdminPath(), args, {.env = env});
  }

  static inline AdminLab* lab_ = nullptr;
  static inline std::string setupError_;
};

}  // namespace rigkit::e2e::admin
