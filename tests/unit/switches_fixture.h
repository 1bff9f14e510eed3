// Saves the process-wide console switches around a test.
#pragma once

#include <gtest/gtest.h>

#include "log/log.h"
#include "style/style.h"

namespace vorn::unit {

/// Restores IsVerbose, IsSilent and IsStyled after each test, whatever the
/// test or the code under test set them to.
class SwitchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    verbose_ = log::IsVerbose;
    silent_ = log::IsSilent;
    styled_ = style::IsStyled;
  }
  void TearDown() override {
    log::IsVerbose = verbose_;
    log::IsSilent = silent_;
    style::IsStyled = styled_;
  }

 private:
  bool verbose_ = false;
  bool silent_ = false;
  bool styled_ = true;
};

}  // namespace vorn::unit
