// The time an app's user waits for its first "pythonCall": from the call to
// its reply, the interpreter's start and the script's imports included, in
// a process of its own (as an app's first call after its start). Run by
// bytecode_ratio.sh under Wine; prints "<microseconds> <reply text>" and
// ends with 0 when the call succeeded.
//
//   windows_e2e_first_call_time ALGORITHM_FOLDER ALGORITHM INPUT
//
// (ASCII arguments: MinGW's main gets them in the ANSI code page.) The
// runtime is the embeddable package in KORVEL_E2E_PYTHON_FOLDER.

#include <korvel/korvel_plugin_c_api.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "plugin/channel_client.h"
#include "wine_crt_gaps.h"

int main(int argc, char** argv) {
  using korvel_test::Reply;
  if (argc != 4) {
    std::fputs(
        "usage: windows_e2e_first_call_time ALGORITHM_FOLDER ALGORITHM INPUT\n",
        stderr);
    return 2;
  }
  // numpy needs C runtime functions that Wine 8.0 lacks (see there).
  if (!korvel_test::FillWineCrtGaps()) {
    std::fputs("could not supply the C runtime functions Wine lacks\n", stderr);
    return 1;
  }
  auto engine = std::make_unique<flutter_test_engine::TestEngine>();
  KorvelPluginCApiRegisterWithRegistrar(engine->registrar());
  const auto start = std::chrono::steady_clock::now();
  const Reply reply = korvel_test::Send(
      *engine, "pythonCall",
      korvel_test::PythonCallArguments(argv[1], KORVEL_E2E_PYTHON_FOLDER,
                                       argv[2], "main.py", argv[3]));
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  const bool success = reply.kind == Reply::Kind::kSuccess;
  std::printf("%lld %s\n", static_cast<long long>(elapsed.count()),
              success ? reply.text().c_str()
                      : (reply.code + ": " + reply.message).c_str());
  return success ? 0 : 1;
}
