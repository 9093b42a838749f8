// The interpreter is finalised when the library goes, here at process exit,
// also while a script's thread still runs. CTest looks for the line that
// Python's own atexit handler prints during finalisation.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "python_bridge/python_bridge.h"

int main() {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / "korvel-at-exit-test/a1";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "main.py")
      << "import atexit, threading, time\n"
         "atexit.register(lambda: print('interpreter finalised at exit', flush=True))\n"
         "threading.Thread(target=lambda: time.sleep(60), daemon=True).start()\n"
         "def process(s):\n    return s\n";
  std::string error;
  if (!korvel::EnsurePythonReady("/opt/rt", error)) return 1;
  const std::string output = korvel::RunPythonScript(
      "a1", "main.py", "ok", folder.parent_path().string());
  std::filesystem::remove_all(folder.parent_path());
  std::printf("call returned %s\n", output.c_str());
  std::fflush(stdout);
  return output == "ok" ? 0 : 1;
}
