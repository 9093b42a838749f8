// The bridge built for Windows against the official python313.dll, run under
// Wine with the embeddable package beside the program.

#include <gtest/gtest.h>

#include <string>

#include "python_bridge/python_bridge.h"

namespace korvel {
namespace {

TEST(WindowsBridge, StartsTheRuntimeBesideTheProgramAndRunsAScript) {
  std::string error;
  ASSERT_TRUE(EnsurePythonReady("C:\\no_such_python_folder", error)) << error;
  EXPECT_EQ(RunPythonScript("slugger", "main.py", "Hello World",
                            KORVEL_EXAMPLE_ALGORITHMS),
            "hello-world");
}

}  // namespace
}  // namespace korvel
