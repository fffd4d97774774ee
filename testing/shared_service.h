// A test suite that starts one service for all its tests. The derived suite
// says what the service's directory holds:
//   static std::string DatabaseSql();
//   static std::vector<std::pair<std::string, std::string>> Files();
// Each test starts only while the service still runs; when the suite ends,
// the service must still be running and must have written nothing on
// standard output.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "testing/service_process.h"

namespace harness {

template <class Suite>
class SharedServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new ServiceUnderTest(Suite::DatabaseSql(), Suite::Files()); }

  static void TearDownTestSuite() {
    if (service_->error().empty()) {
      EXPECT_EQ(service_->process().StillRunning(), "");
      EXPECT_EQ(service_->process().Stdout(), "");
    }
    delete service_;
    service_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(service_->error(), "");
    ASSERT_TRUE(service_->process().running()) << service_->process().Stderr();
  }

  static inline ServiceUnderTest* service_ = nullptr;
};

}  // namespace harness
