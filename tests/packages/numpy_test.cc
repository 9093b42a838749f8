// numpy, unpacked from its pinned wheel into an algorithm's .venv, used by
// algorithms called through the export and the test engine: the import from
// the .venv, a computation, numpy in a script's thread between calls, and
// two algorithms sharing the one numpy of the process.

#include <gtest/gtest.h>
#include <korvel/korvel_plugin_c_api.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/scratch_folder.h"
#include "plugin/channel_client.h"

namespace korvel_test {
namespace {

namespace fs = std::filesystem;
using Kind = Reply::Kind;

constexpr char kRuntimeFolder[] = "/opt/korvel-rt";
constexpr char kAlgorithms[] = KORVEL_PACKAGES_ALGORITHMS;
constexpr char kNumpyPackages[] = KORVEL_NUMPY_PACKAGES;
constexpr char kNumpyVersion[] = KORVEL_NUMPY_VERSION;

// Reports where numpy and its OpenBLAS came from; "set-precision" first
// changes numpy's print options, which are numpy's own process-wide state.
constexpr char kNumpyProbe[] = R"(import os
import numpy

def blas_folder():
    with open('/proc/self/maps') as maps:
        for line in maps:
            if 'libscipy_openblas' in line:
                return os.path.dirname(line.split(None, 5)[5].strip())
    return ''

def process(request):
    if request == 'set-precision':
        numpy.set_printoptions(precision=2)
    return '|'.join([numpy.__version__, numpy.__file__, blas_folder(),
                     str(id(numpy)), str(id(numpy.ndarray)),
                     str(numpy.get_printoptions()['precision']),
                     repr(numpy.array([1 / 3]))])
)";

std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> fields;
  std::stringstream stream(text);
  for (std::string field; std::getline(stream, field, '|');)
    fields.push_back(field);
  return fields;
}

// The folder of the algorithms that the cases write. One for the whole
// program, kept until its end: numpy imports parts of itself on first use
// (numpy.ma, numpy.random, ...), so the folder it was imported from must
// outlast every case that runs in the same process.
const ScratchFolder& Algorithms() {
  static const ScratchFolder folder;
  return folder;
}

// Algorithms whose .venv/Lib/site-packages is the one that the fixture
// unpacked numpy into (a link, not a copy of 50 MiB).
class NumpyTest : public testing::Test {
 protected:
  NumpyTest() { KorvelPluginCApiRegisterWithRegistrar(engine_.registrar()); }

  void WriteAlgorithm(const std::string& algorithm, const std::string& script) {
    Algorithms().Write(algorithm + "/main.py", script);
  }

  void WriteAlgorithmWithNumpy(const std::string& algorithm,
                               const std::string& script) {
    WriteAlgorithm(algorithm, script);
    const fs::path packages =
        Algorithms().MakeFolder(algorithm + "/.venv/Lib") / "site-packages";
    if (!fs::exists(packages))
      fs::create_directory_symlink(kNumpyPackages, packages);
  }

  static std::string PackagesOf(const std::string& algorithm) {
    return Algorithms().str() + "/" + algorithm + "/.venv/Lib/site-packages";
  }

  Reply Call(const std::string& algorithm_folder, const std::string& algorithm,
             const std::string& input) {
    return Send(engine_, "pythonCall",
                PythonCallArguments(algorithm_folder, kRuntimeFolder, algorithm,
                                    "main.py", input));
  }

  Reply Call(const std::string& algorithm, const std::string& input) {
    return Call(Algorithms().str(), algorithm, input);
  }

  flutter_test_engine::TestEngine engine_;
};

TEST_F(NumpyTest, ImportsFromTheAlgorithmsVenvAndNowhereElse) {
  WriteAlgorithm(
      "imported",
      "import sys\ndef process(s):\n    return str('numpy' in sys.modules)\n");
  if (Call("imported", "").text() != "False") {
    GTEST_SKIP() << "numpy was imported by an earlier case: run this one in a "
                    "process of its "
                    "own, as ctest does";
  }
  // An algorithm without a .venv finds no numpy in a process that has not
  // imported it: nothing else on sys.path holds one.
  WriteAlgorithm("bare", kNumpyProbe);
  testing::internal::CaptureStderr();
  const Reply bare = Call("bare", "");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      bare.text().rfind("ModuleNotFoundError: No module named 'numpy'", 0), 0u)
      << bare.text();

  WriteAlgorithmWithNumpy("probe", kNumpyProbe);
  const Reply reply = Call("probe", "");
  ASSERT_EQ(reply.kind, Kind::kSuccess);
  const std::vector<std::string> fields = Fields(reply.text());
  ASSERT_EQ(fields.size(), 7u) << reply.text();
  EXPECT_EQ(fields[0], kNumpyVersion);
  EXPECT_EQ(fields[1], PackagesOf("probe") + "/numpy/__init__.py");
  // The wheel's OpenBLAS, found through numpy's RPATH in numpy.libs beside it.
  EXPECT_EQ(fields[2],
            fs::canonical(fs::path(kNumpyPackages) / "numpy.libs").string());

  // A failed load is not cached: the algorithm without a .venv now gets the
  // numpy that the process has imported.
  EXPECT_EQ(Fields(Call("bare", "").text()), fields);
}

TEST_F(NumpyTest, TheExampleAlgorithmComputes) {
  const struct {
    const char* input;
    const char* output;
  } cases[] = {
      {"3, 5, 7, 9, 11",
       R"({"count": 5, "mean": 7.0, "std": 2.8284271247461903, "median": 7.0, )"
       R"("min": 3.0, "max": 11.0, "slope": 2.0, "intercept": 3.0})"},
      {"2 4 4 4 5 5 7 9",
       R"({"count": 8, "mean": 5.0, "std": 2.0, "median": 4.5, "min": 2.0, "max": 9.0, )"
       R"("slope": 0.809523809524, "intercept": 2.166666666667})"},
      {"-1.5",
       R"({"count": 1, "mean": -1.5, "std": 0.0, "median": -1.5, "min": -1.5, )"
       R"("max": -1.5, "slope": 0.0, "intercept": -1.5})"},
      {" \n ", R"({"count": 0})"},
  };
  for (const auto& c : cases) {
    const Reply reply = Call(kAlgorithms, "series_stats", c.input);
    EXPECT_EQ(reply.kind, Kind::kSuccess);
    EXPECT_EQ(reply.text(), c.output) << c.input;
  }
  testing::internal::CaptureStderr();
  const Reply bad = Call(kAlgorithms, "series_stats", "1 two 3");
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Python call failed: ValueError"),
            std::string::npos);
  EXPECT_EQ(bad.text().rfind(
                "ValueError: could not convert string to float: 'two'", 0),
            0u)
      << bad.text();
}

TEST_F(NumpyTest, AScriptsThreadComputesWithNumpyBetweenCalls) {
  // The thread solves one linear system after another and counts the rounds
  // whose solution is right and those whose solution is wrong.
  WriteAlgorithmWithNumpy("worker", R"(import threading
import numpy

right = wrong = 0
stop = threading.Event()
worker = None

def work():
    global right, wrong
    rng = numpy.random.default_rng(7)
    while not stop.is_set():
        a = rng.random((60, 60)) + 60 * numpy.eye(60)
        x = rng.random(60)
        if numpy.allclose(numpy.linalg.solve(a, a @ x), x):
            right += 1
        else:
            wrong += 1

def process(request):
    global worker, right, wrong
    if request == 'start':
        right = wrong = 0
        stop.clear()
        worker = threading.Thread(target=work)
        worker.start()
        return 'started'
    elif request == 'stop':
        stop.set()
        worker.join()
    return f'{right} {wrong}'
)");
  ASSERT_EQ(Call("worker", "start").text(), "started");
  // No call runs while the test sleeps: the rounds that appear are the
  // thread's work between calls.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int right = 0;
  int wrong = 0;
  while (right < 20 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::istringstream(Call("worker", "count").text()) >> right >> wrong;
  }
  EXPECT_GE(right, 20);
  int stopped_right = 0;
  std::istringstream(Call("worker", "stop").text()) >> stopped_right >> wrong;
  EXPECT_GE(stopped_right, right);
  EXPECT_EQ(wrong, 0);
}

TEST_F(NumpyTest, TwoAlgorithmsShareTheOneNumpy) {
  // Each has numpy in its own .venv; the first import wins for the process
  // (in a process of its own, the first's).
  WriteAlgorithmWithNumpy("first", kNumpyProbe);
  WriteAlgorithmWithNumpy("second", kNumpyProbe);
  const std::vector<std::string> first =
      Fields(Call("first", "set-precision").text());
  const std::vector<std::string> second = Fields(Call("second", "").text());
  ASSERT_EQ(first.size(), 7u);
  ASSERT_EQ(second.size(), 7u);
  EXPECT_EQ(first[1].rfind(Algorithms().str() + "/", 0), 0u) << first[1];
  EXPECT_EQ(second[1], first[1]);
  EXPECT_EQ(second[3], first[3]);  // the same numpy module
  EXPECT_EQ(second[4], first[4]);  // and the same ndarray type
  // The print options that the first set hold for the second.
  EXPECT_EQ(second[5], "2");
  EXPECT_EQ(second[6], "array([0.33])");
}

}  // namespace
}  // namespace korvel_test
