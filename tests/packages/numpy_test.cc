// numpy, unpacked from its pinned wheel into an algorithm's .venv, used by
// algorithms called through the export and the test engine: the import from
// the .venv, a computation, numpy in a script's thread between calls, two
// algorithms sharing the one numpy of the process, a timeout and a cancel
// while numpy works, and numpy after the interpreter's restart.

#include <gtest/gtest.h>
#include <korvel/korvel_plugin_c_api.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/scratch_folder.h"
#include "common/series_stats_cases.h"
#include "plugin/channel_client.h"

namespace korvel_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Kind = Reply::Kind;
using std::chrono::milliseconds;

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

  flutter_test_engine::TestEngine::PendingDelivery PostCall(
      const std::string& algorithm, const std::string& input,
      int64_t timeout_ms = 0) {
    return Post(engine_, "pythonCall",
                PythonCallArguments(Algorithms().str(), kRuntimeFolder,
                                    algorithm, "main.py", input, timeout_ms));
  }

  // Waits until a long call of `algorithm` has written its "running" file.
  void WaitUntilRunning(const std::string& algorithm) {
    const fs::path marker = Algorithms().path() / algorithm / "running";
    const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
    while (!fs::exists(marker) && Clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_TRUE(fs::exists(marker));
    fs::remove(marker);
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

// NumPy arrays come back through "pythonInvoke" as typed lists, whatever
// their dimensions, when C-contiguous; a Float64List arrives as a memoryview
// NumPy takes without a copy.
TEST_F(NumpyTest, InvokeTakesArraysBothWays) {
  WriteAlgorithmWithNumpy(
      "invoke_arrays",
      "import numpy\n"
      "def process(v):\n"
      "    if isinstance(v, memoryview):\n"
      "        return numpy.frombuffer(v, numpy.float64) * 2\n"
      "    return {\n"
      "        'f64': numpy.arange(6.0).reshape(2, 3),\n"
      "        'f32': numpy.ones(2, numpy.float32),\n"
      "        'i32': numpy.array([-1, 2], numpy.int32),\n"
      "        'i64': numpy.array([2**40], numpy.int64),\n"
      "        'u8': numpy.zeros(3, numpy.uint8),\n"
      "        'transposed': numpy.arange(4.0).reshape(2, 2).T,\n"
      "    }[v]\n");
  auto invoke = [this](EncodableValue input) {
    return Send(
        engine_, "pythonInvoke",
        EncodableValue(EncodableMap{
            {EncodableValue("algorithmFolder"),
             EncodableValue(Algorithms().str())},
            {EncodableValue("pythonFolder"), EncodableValue(kRuntimeFolder)},
            {EncodableValue("algorithmName"), EncodableValue("invoke_arrays")},
            {EncodableValue("scriptName"), EncodableValue("main.py")},
            {EncodableValue("input"), std::move(input)},
        }));
  };
  EXPECT_EQ(invoke(EncodableValue(std::vector<double>{0.5, -1})).value,
            EncodableValue(std::vector<double>{1, -2}));
  const struct {
    const char* key;
    EncodableValue value;
  } cases[] = {
      {"f64", EncodableValue(std::vector<double>{0, 1, 2, 3, 4, 5})},
      {"f32", EncodableValue(std::vector<float>{1, 1})},
      {"i32", EncodableValue(std::vector<int32_t>{-1, 2})},
      {"i64", EncodableValue(std::vector<int64_t>{int64_t{1} << 40})},
      {"u8", EncodableValue(std::vector<uint8_t>{0, 0, 0})},
  };
  for (const auto& c : cases) {
    const Reply reply = invoke(EncodableValue(c.key));
    EXPECT_EQ(reply.value, c.value) << c.key << ": " << reply.message;
  }
  testing::internal::CaptureStderr();
  const Reply transposed = invoke(EncodableValue("transposed"));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(transposed.code, "BAD_RESULT");
  EXPECT_NE(transposed.message.find("numpy.ndarray"), std::string::npos)
      << transposed.message;
}

TEST_F(NumpyTest, TheExampleAlgorithmComputes) {
  for (const SeriesStatsCase& c : kSeriesStatsCases) {
    const Reply reply = Call(kAlgorithms, "series_stats", c.input);
    EXPECT_EQ(reply.kind, Kind::kSuccess);
    EXPECT_EQ(reply.text(), c.output) << c.input;
  }
  testing::internal::CaptureStderr();
  const Reply bad = Call(kAlgorithms, "series_stats", kSeriesStatsBadInput);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Python call failed: ValueError"),
            std::string::npos);
  EXPECT_EQ(bad.text().rfind(kSeriesStatsBadInputFailure, 0), 0u) << bad.text();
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

// Keeps numpy busy. "timed:N" makes the operands N x N, times their matrix
// product and makes the arrays the other requests use; "single" is that
// product into `product`, a single numpy call that gives the GIL back and
// stays in C for its whole length; "loop" runs large numpy operations one
// after another for ever. Both do nothing before their work but write the
// "running" marker. "check" tells what the interrupted calls left (the
// `finally` blocks that ran, and whether `product` holds the whole
// product), clears `product` for the next case and works with numpy again.
constexpr char kBusyNumpy[] = R"(import os, time
import numpy

log = []
operands = product = steps = None

def begin():
    open(os.path.join(os.path.dirname(__file__), 'running'), 'w').close()

def process(request):
    global operands, product, steps
    if request.startswith('timed:'):
        n = int(request[6:])
        rng = numpy.random.default_rng(3)
        operands = (rng.random((n, n)), rng.random((n, n)))
        product = numpy.zeros((n, n))
        steps = numpy.ones(1 << 22)
        start = time.monotonic()
        numpy.matmul(operands[0], operands[1], out=product)
        seconds = time.monotonic() - start
        product.fill(0)
        return repr(seconds)
    if request == 'single':
        begin()
        try:
            numpy.matmul(operands[0], operands[1], out=product)
        finally:
            log.append('single')
        return 'ended'
    if request == 'loop':
        begin()
        try:
            while True:
                numpy.multiply(steps, 1.0000001, out=steps)
        finally:
            log.append('loop')
    if request == 'check':
        whole = bool(numpy.allclose(product, operands[0] @ operands[1]))
        product.fill(0)
        done = ' '.join(log)
        log.clear()
        return done + '|' + str(whole) + '|' + str(numpy.arange(4).sum())
    return request
)";

TEST_F(NumpyTest, ATimeoutOrACancelRepliesAtOnceAndLandsWhenNumpyReturns) {
  WriteAlgorithmWithNumpy("busy", kBusyNumpy);
  // A product long enough that a reply which waited for it would show:
  // doubled until it takes 0.4 s, or at most 4096 x 4096.
  int n = 512;
  double product_seconds = 0;
  for (;; n *= 2) {
    const Reply timed = Call("busy", "timed:" + std::to_string(n));
    ASSERT_EQ(timed.kind, Kind::kSuccess) << timed.text();
    product_seconds = std::stod(timed.text());
    if (product_seconds >= 0.4 || n >= 4096) break;
  }
  const auto product_time = std::chrono::duration_cast<milliseconds>(
      std::chrono::duration<double>(product_seconds));
  const fs::path marker = Algorithms().path() / "busy" / "running";

  const struct {
    const char* request;
    bool cancel;
  } cases[] = {
      {"loop", false},
      {"single", false},
      {"loop", true},
      {"single", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request) +
                 (c.cancel ? ", cancel" : ", timeout") + ", product of " +
                 std::to_string(n) + " x " + std::to_string(n) + " in " +
                 std::to_string(product_time.count()) + " ms");
    Reply reply;
    Clock::duration elapsed;
    // A limit counts from the call's start, so on a busy machine its
    // deadline can come before the script has reached numpy: then (no
    // marker) the case runs again with a longer limit, still well short of
    // the product's time.
    milliseconds limit(std::max<int64_t>(100, product_time.count() / 4));
    std::vector<std::string> check;
    bool began = false;
    for (int attempt = 0;; ++attempt) {
      if (c.cancel) {
        const auto pending = PostCall("busy", c.request);
        WaitUntilRunning("busy");
        // Past the few steps of Python between the marker and numpy's
        // call, where the cancel would land before numpy began.
        std::this_thread::sleep_for(product_time / 10);
        const Clock::time_point sent = Clock::now();
        EXPECT_EQ(Send(engine_, "pythonCancel").value,
                  EncodableValue(int64_t{1}));
        reply = Await(engine_, pending);
        elapsed = Clock::now() - sent;
        limit = milliseconds(0);
        began = true;
      } else {
        const Clock::time_point sent = Clock::now();
        reply = Await(engine_, PostCall("busy", c.request, limit.count()));
        elapsed = Clock::now() - sent;
      }
      // Runs once the interrupted call has ended.
      check = Fields(Call("busy", "check").text());
      began = began || fs::remove(marker);
      if (began || attempt == 2) break;
      limit = limit * 3 / 2;
    }
    ASSERT_TRUE(began) << "the call never reached numpy";
    EXPECT_EQ(reply.kind, Kind::kError);
    EXPECT_EQ(reply.code, c.cancel ? "CANCELLED" : "TIMEOUT");
    EXPECT_GE(elapsed, limit);
    // The reply comes well before numpy would end: within half of what is
    // left of the product after the deadline (the loop's steps are short).
    EXPECT_LT(elapsed,
              limit + std::max(milliseconds(250), (product_time - limit) / 2));
    // The interrupted call's `finally` ran; an interrupted product is
    // whole, since the interruption waits for numpy to return to Python;
    // numpy works on.
    ASSERT_EQ(check.size(), 3u);
    EXPECT_EQ(check[0], c.request);
    if (std::string(c.request) == "single") {
      EXPECT_EQ(check[1], "True");
    }
    EXPECT_EQ(check[2], "6");
  }
  EXPECT_EQ(engine_.late_responses(), 0);
}

// numpy's core extension module cannot be initialised twice in one process:
// after the last engine's shutdown has finalised the interpreter, a new
// engine's interpreter answers an import of numpy with a failure text, not a
// crash, and goes on serving other algorithms.
TEST_F(NumpyTest, NumpyInAnOwnInterpreterFailsWithATextThatSaysWhatToDo) {
  WriteAlgorithmWithNumpy("own", R"(def process(request):
    if request == 'numpy':
        import numpy
    return 'alive')");
  EncodableValue arguments = PythonCallArguments(
      Algorithms().str(), kRuntimeFolder, "own", "main.py", "numpy");
  std::get<EncodableMap>(arguments)[EncodableValue("interpreter")] =
      EncodableValue("own");
  const std::string text = Send(engine_, "pythonCall", arguments).text();
  // numpy's core module refuses (numpy words the ImportError); the text
  // names the module and says what to do, before the traceback.
  EXPECT_EQ(text.rfind("ImportError: ", 0), 0u) << text;
  const size_t hint = text.find(
      "\nkorvel: the extension module numpy._core._multiarray_umath cannot "
      "load in an algorithm's own interpreter; call the algorithm with "
      "\"interpreter\": \"shared\"\n");
  EXPECT_NE(hint, std::string::npos) << text;
  EXPECT_LT(hint, text.find("\nAt:\n")) << text;
  // The interpreter serves the calls that do not need it; the shared one
  // imports numpy for the same algorithm.
  std::get<EncodableMap>(arguments)[EncodableValue("input")] =
      EncodableValue("other");
  EXPECT_EQ(Send(engine_, "pythonCall", arguments).text(), "alive");
  EXPECT_EQ(Call("own", "numpy").text(), "alive");
}

TEST(NumpyRestartTest, NumpyAfterTheInterpretersRestartFailsWithAClearText) {
  const std::string numpy_algorithm = "restarted";
  const fs::path packages =
      Algorithms().MakeFolder(numpy_algorithm + "/.venv/Lib") / "site-packages";
  if (!fs::exists(packages))
    fs::create_directory_symlink(kNumpyPackages, packages);
  Algorithms().Write(numpy_algorithm + "/main.py",
                     "import numpy\ndef process(s):\n"
                     "    return str(numpy.array([1, 2, 3]).sum())\n");
  Algorithms().Write("plain/main.py", "def process(s):\n    return s[::-1]\n");
  const auto call = [](flutter_test_engine::TestEngine& engine,
                       const std::string& algorithm, const std::string& input) {
    return Send(engine, "pythonCall",
                PythonCallArguments(Algorithms().str(), kRuntimeFolder,
                                    algorithm, "main.py", input));
  };
  {
    flutter_test_engine::TestEngine first;
    KorvelPluginCApiRegisterWithRegistrar(first.registrar());
    ASSERT_EQ(call(first, numpy_algorithm, "").text(), "6");
    first.DestroyRegistrar();
  }
  flutter_test_engine::TestEngine second;
  KorvelPluginCApiRegisterWithRegistrar(second.registrar());
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    testing::internal::CaptureStderr();
    const Reply reply = call(second, numpy_algorithm, "");
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.kind, Kind::kSuccess);
    EXPECT_EQ(
        reply.text().rfind(
            "ImportError: cannot load module more than once per process", 0),
        0u)
        << reply.text();
    // Its traceback names the package whose module it is.
    EXPECT_NE(reply.text().find("/numpy/_core/multiarray.py"),
              std::string::npos)
        << reply.text();
    EXPECT_NE(logged.find("Python call failed: ImportError"),
              std::string::npos);
  }
  EXPECT_EQ(call(second, "plain", "abc").text(), "cba");
}

}  // namespace
}  // namespace korvel_test
