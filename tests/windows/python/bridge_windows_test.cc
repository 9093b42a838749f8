// The bridge built for Windows against the official python313.dll, run under
// Wine with the embeddable package beside the program.

#include <gtest/gtest.h>

#include <string>

#include "python_bridge/python_bridge.h"

namespace korvel_test {
namespace {

namespace bridge = korvel::bridge;

TEST(WindowsBridge, StartsTheRuntimeBesideTheProgramAndRunsAScript) {
  const bridge::Outcome started = bridge::Start("C:\\no_such_python_folder");
  ASSERT_EQ(started.kind, bridge::OutcomeKind::kOutput) << started.text;
  bridge::Call call;
  call.algorithm_folder = KORVEL_EXAMPLE_ALGORITHMS;
  call.algorithm_name = "slugger";
  call.script_name = "main.py";
  call.input = "Hello World";
  const bridge::Outcome outcome = bridge::Run(call, 1);
  EXPECT_EQ(outcome.kind, bridge::OutcomeKind::kOutput) << outcome.text;
  EXPECT_EQ(outcome.text, "hello-world");
  bridge::Finalize();
}

}  // namespace
}  // namespace korvel_test
