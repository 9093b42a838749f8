// The interpreter is finalised at process exit when the engine was never shut
// down and no call runs, also while a script's thread still runs. CTest looks
// for the line that Python's own atexit handler prints during finalisation.

#include <flutter_test_engine.h>
#include <korvel/korvel_plugin_c_api.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "plugin/channel_client.h"

int main() {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("korvel-at-exit-test-" + std::to_string(getpid())) / "a1";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "main.py")
      << "import atexit, threading, time\n"
         "atexit.register(lambda: print('interpreter finalised at exit', "
         "flush=True))\n"
         "threading.Thread(target=lambda: time.sleep(60), "
         "daemon=True).start()\n"
         "def process(s):\n    return s\n";
  // Never destroyed, as in an app that ends with exit().
  auto* engine = new flutter_test_engine::TestEngine();
  KorvelPluginCApiRegisterWithRegistrar(engine->registrar());
  const korvel_test::Reply reply = korvel_test::Send(
      *engine, "pythonCall",
      korvel_test::PythonCallArguments(folder.parent_path().string(), "/opt/rt",
                                       "a1", "main.py", "ok"));
  std::filesystem::remove_all(folder.parent_path());
  std::printf("call returned %s\n", reply.text().c_str());
  std::fflush(stdout);
  return reply.text() == "ok" ? 0 : 1;
}
