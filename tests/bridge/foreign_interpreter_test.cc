// An interpreter that something else in the process started is neither used
// nor finalised.

#include <Python.h>
#include <gtest/gtest.h>

#include <string>

#include "python_bridge/python_bridge.h"

namespace korvel_test {
namespace {

namespace bridge = korvel::bridge;

// Maps the outcome of Start to a bool. On kOutput it returns true and leaves `error` untouched;
// any other kind must be kStartUpFailure, and its text is copied into `error`.
bool EnsurePythonReady(const std::string& python_folder, std::string& error) {
  bridge::Outcome outcome = bridge::Start(python_folder);
  if (outcome.kind == bridge::OutcomeKind::kOutput) return true;
  EXPECT_EQ(outcome.kind, bridge::OutcomeKind::kStartUpFailure);
  error = outcome.text;
  return false;
}

TEST(ForeignInterpreterTest, EveryCallFailsAndTheOtherInterpreterKeepsRunning) {
  Py_InitializeEx(0);
  ASSERT_TRUE(Py_IsInitialized());
  // The second attempt shows that a refused start leaves nothing behind that changes the answer.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string error;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(EnsurePythonReady("/opt/rt", error));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "The interpreter is already running");
    EXPECT_EQ(log, "Python init failed: The interpreter is already running\n");
    EXPECT_TRUE(Py_IsInitialized());
  }
  // PyRun_SimpleString returns 0 only if nothing was raised, so a failed assert would give -1.
  EXPECT_EQ(
      PyRun_SimpleString("assert '/opt/rt' not in __import__('sys').path"), 0);
  // This test started the interpreter, so it also ends it.
  Py_FinalizeEx();
}

}  // namespace
}  // namespace korvel_test
