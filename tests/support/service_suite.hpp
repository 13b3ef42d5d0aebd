#pragma once
// A test suite that shares one stand-in service: started once for the
// suite (starting node costs about a second), emptied before every test.
#include <gtest/gtest.h>

#include "tests/support/fake_service.hpp"

namespace kestrove::testing {

class ServiceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new FakeService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override { service_->reset(); }

  /// The suite's service (between SetUpTestSuite and TearDownTestSuite).
  static inline FakeService* service_ = nullptr;
};

}  // namespace kestrove::testing
