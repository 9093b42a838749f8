// "PY_INIT_FAILED" and the calls that must not start the interpreter, in a
// process of their own so that no earlier call has started it.

#include <Python.h>
#include <gtest/gtest.h>
#include <korvel/korvel_plugin_c_api.h>

#include "channel_client.h"
#include "common/scratch_folder.h"

namespace korvel_test {
namespace {

TEST(InitFailureTest, RefusedCallsLeaveItAloneAndAFailedStartIsAnError) {
  flutter_test_engine::TestEngine engine;
  KorvelPluginCApiRegisterWithRegistrar(engine.registrar());

  EXPECT_EQ(Send(engine, "pythonCall", EncodableValue(EncodableMap{})).code,
            "BAD_ARGS");
  EXPECT_FALSE(Py_IsInitialized());
  // A NUL in a text that names a folder is refused before the interpreter
  // starts: it would otherwise stand on sys.path for good.
  for (const char* key :
       {"pythonFolder", "algorithmFolder", "algorithmName", "scriptName"}) {
    EncodableValue arguments =
        PythonCallArguments("/algos", "/opt/rt", "a1", "main.py", "");
    std::get<EncodableMap>(arguments)[EncodableValue(key)] =
        EncodableValue(std::string("a\0b", 3));
    EXPECT_EQ(Send(engine, "pythonCall", arguments).code, "BAD_ARGS") << key;
    EXPECT_FALSE(Py_IsInitialized()) << key;
  }

  ScratchFolder folder;
  folder.Write("a1/main.py", "def process(s):\n    return 'ran'\n");
  testing::internal::CaptureStderr();
  const Reply failed = Send(
      engine, "pythonCall",
      PythonCallArguments(folder.str(), "/opt/rt\xC3", "a1", "main.py", ""));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.kind, Reply::Kind::kError);
  EXPECT_EQ(failed.code, "PY_INIT_FAILED");
  EXPECT_EQ(failed.message.rfind(
                "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xc3", 0),
            0u)
      << failed.message;
  EXPECT_TRUE(failed.value.IsNull());
  EXPECT_EQ(log, "Python init failed: " + failed.message + "\n");
  EXPECT_FALSE(Py_IsInitialized());

  const Reply ran =
      Send(engine, "pythonCall",
           PythonCallArguments(folder.str(), "/opt/rt", "a1", "main.py", ""));
  EXPECT_EQ(ran.kind, Reply::Kind::kSuccess);
  EXPECT_EQ(ran.text(), "ran");
}

// An own interpreter's first call starts the main interpreter first: its
// failure is that call's "PY_INIT_FAILED", and the next own call tries again.
TEST(InitFailureTest, AFailedStartFailsAnOwnInterpretersCallToo) {
  flutter_test_engine::TestEngine engine;
  KorvelPluginCApiRegisterWithRegistrar(engine.registrar());
  ScratchFolder folder;
  folder.Write("a1/main.py", "def process(s):\n    return 'ran'\n");
  const auto own = [&folder](const char* python_folder) {
    EncodableValue arguments =
        PythonCallArguments(folder.str(), python_folder, "a1", "main.py", "");
    std::get<EncodableMap>(arguments)[EncodableValue("interpreter")] =
        EncodableValue("own");
    return arguments;
  };
  testing::internal::CaptureStderr();
  const Reply failed = Send(engine, "pythonCall", own("/opt/rt\xC3"));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.code, "PY_INIT_FAILED");
  EXPECT_EQ(failed.message.rfind(
                "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xc3", 0),
            0u)
      << failed.message;
  EXPECT_FALSE(Py_IsInitialized());
  EXPECT_EQ(Send(engine, "pythonCall", own("/opt/rt")).text(), "ran");
}

}  // namespace
}  // namespace korvel_test
