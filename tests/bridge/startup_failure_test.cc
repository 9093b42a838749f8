// A failed start-up undoes itself completely, and the next call starts anew.

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <string>

#include "python_bridge/python_bridge.h"

namespace korvel_test {
namespace {

namespace bridge = korvel::bridge;

bool EnsurePythonReady(const std::string& python_folder, std::string& error) {
  bridge::Outcome outcome = bridge::Start(python_folder);
  if (outcome.kind == bridge::OutcomeKind::kOutput) return true;
  EXPECT_EQ(outcome.kind, bridge::OutcomeKind::kStartUpFailure);
  error = outcome.text;
  return false;
}

TEST(StartUpFailureTest,
     InvalidUtf8FolderFailsThenARetryStartsAFreshInterpreter) {
  std::string error = "stale text from an earlier call";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(EnsurePythonReady("/opt/rt\xFF", error));
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(error.rfind(
                "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff", 0),
            0u)
      << error;
  EXPECT_EQ(log, "Python init failed: " + error + "\n");
  // The interpreter this call started is gone with its entries.
  EXPECT_FALSE(Py_IsInitialized());
  EXPECT_TRUE(bridge::Run(bridge::Call{"/", "/opt/rt", "a", "b.py", "", {}}, 1)
                  .text.rfind("The interpreter is not running", 0) == 0);

  // A failure again, with the same message: every step is repeated.
  std::string second;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(EnsurePythonReady("/opt/rt\xFF", second));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(second, error);

  std::string none;
  ASSERT_TRUE(EnsurePythonReady("/opt/rt", none));
  EXPECT_EQ(none, "");
  EXPECT_TRUE(Py_IsInitialized());
  std::vector<std::string> path;
  {
    pybind11::gil_scoped_acquire gil;
    path = pybind11::module_::import("sys")
               .attr("path")
               .cast<std::vector<std::string>>();
  }
  // Finalised as korvel's Python thread finalises it, and gone.
  bridge::Finalize();
  EXPECT_FALSE(Py_IsInitialized());
  ASSERT_GE(path.size(), 5u);
  EXPECT_EQ(path[0], "/opt/rt/Scripts");
  EXPECT_EQ(path[3], "/opt/rt");
  EXPECT_EQ(std::count(path.begin(), path.end(), ""), 0);
  // Exactly one set of entries: nothing of the failed attempts survived.
  EXPECT_EQ(std::count(path.begin(), path.end(), "/opt/rt"), 1);
}

}  // namespace
}  // namespace korvel_test
