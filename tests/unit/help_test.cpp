#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "cmdline/cmdline.h"
#include "main/app.h"
#include "support/capture.h"
#include "support/help_screens.h"
#include "support/messages.h"
#include "unit/switches_fixture.h"

namespace vorn::cmdline {
namespace {

class HelpTest : public unit::SwitchesTest {
 protected:
  // The vorn command after a run has added the help option and command.
  void SetUp() override {
    unit::SwitchesTest::SetUp();
    cmd_ = app::DeclareCommand();
    cmd_.Action = [](const Context&, Command&) -> Result { return {}; };
    Result setUp;
    {
      testing::Capture out;
      setUp = cmdline::Run(cmd_, Context(), {"vorn"});
    }
    ASSERT_FALSE(setUp.has_value());
  }

  Command cmd_;
};

TEST_F(HelpTest, ScreensMatchByteForByte) {
  // Styling and silence are on on purpose: screens are never styled or
  // silenced, so an escape code or a missing screen would show here.
  style::IsStyled = true;
  log::IsSilent = true;
  testing::Capture root;
  ShowRootHelp(cmd_);
  EXPECT_EQ(root.Stop(), testing::kRootHelp);

  for (const char* topic : {"help", "h"}) {
    SCOPED_TRACE(topic);
    testing::Capture out;
    Result got = ShowTopicHelp(cmd_, topic);
    std::string text = out.Stop();
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(text, testing::kHelpCommandHelp);
  }
}

TEST_F(HelpTest, UnknownTopicFailsAndWritesNothing) {
  for (const char* topic : {"HELP", "input", "-v", "help "}) {
    SCOPED_TRACE(topic);
    testing::Capture out;
    Result got = ShowTopicHelp(cmd_, topic);
    EXPECT_EQ(out.Stop(), "");
    EXPECT_EQ(got.value_or(Error{"(none)"}).Text, testing::NoHelpTopic(topic));
  }
}

}  // namespace
}  // namespace vorn::cmdline
