// korvel as a Windows app runs it, under Wine: this program links
// korvel_plugin.dll as a Flutter runner does (korvel_bridge.dll beside it),
// registers it with the Windows build of the test engine and calls the
// channel "korvel" as Dart does, with CPython's own embeddable package as
// "pythonFolder" or, when KORVEL_E2E_PYTHON_FOLDER is empty, beside this
// program (built with KORVEL_E2E_RUNTIME_BESIDE_PROGRAM). Each test runs in a
// process of its own (a started runtime stays).
//
// With --exit-process-during=loop|sleep|idle the program instead makes a call
// and ends with ExitProcess(7) while it runs (or after it returned), printing
// "exiting" first; CTest checks the status and that it does not hang.

#include <gtest/gtest.h>
#include <korvel/korvel_plugin_c_api.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/series_stats_cases.h"
#include "plugin/channel_client.h"
#include "python_bridge/text_paths.h"
#include "wine_crt_gaps.h"

namespace korvel_test {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = Reply::Kind;
using std::chrono::milliseconds;
using std::filesystem::path;

path FromUtf8(const std::string& text) {
  return korvel::PathFromUtf8(text).make_preferred();
}
std::string Utf8(const path& p) { return korvel::Utf8FromPath(p); }

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The runtime folder the calls name; empty when the runtime is beside the
// program.
const std::string kPythonFolder = Utf8(FromUtf8(KORVEL_E2E_PYTHON_FOLDER));

path ProgramFolder() {
  std::wstring buffer(32768, L'\0');
  buffer.resize(GetModuleFileNameW(nullptr, buffer.data(),
                                   static_cast<DWORD>(buffer.size())));
  return path(buffer).parent_path();
}

// The examples where they are in the source tree (slugger's .venv with
// them), and the algorithms with numpy in their .venv in the build folder
// (filled by the suite's fixture).
path Examples() { return FromUtf8(KORVEL_E2E_EXAMPLES); }
path NumpyAlgorithms() { return FromUtf8(KORVEL_E2E_NUMPY_ALGORITHMS); }
path Scripts() { return FromUtf8(KORVEL_E2E_SCRIPTS); }

std::string ReadFile(const path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// A folder of the running test's own beside this program, made afresh and
// removed at the end as far as it can be.
class Scratch {
 public:
  Scratch() {
    const testing::TestInfo* test =
        testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." +
                       test->name() + "." +
                       std::to_string(GetCurrentProcessId());
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    root_ = ProgramFolder() / L"e2e_scratch" / FromUtf8(name);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const path& root() const { return root_; }

  // Writes `content` to `relative` (UTF-8) under the folder; returns its path.
  path Write(const std::string& relative, const std::string& content) const {
    const path file = root_ / FromUtf8(relative);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  path CopyScript(const char* script, const std::string& relative) const {
    return Write(relative, ReadFile(Scripts() / script));
  }

 private:
  path root_;
};

// An engine with the plugin registered, as an app's runner has it.
class App {
 public:
  App() : engine_(std::make_unique<flutter_test_engine::TestEngine>()) {
    KorvelPluginCApiRegisterWithRegistrar(engine_->registrar());
  }

  EncodableValue Arguments(const path& folder, const std::string& algorithm,
                           const std::string& script, const std::string& input,
                           int64_t timeout_ms = 0,
                           const std::string& python_folder = kPythonFolder) {
    return PythonCallArguments(Utf8(folder), python_folder, algorithm, script,
                               input, timeout_ms);
  }
  Reply Call(const path& folder, const std::string& algorithm,
             const std::string& script, const std::string& input,
             int64_t timeout_ms = 0) {
    return Send(*engine_, "pythonCall",
                Arguments(folder, algorithm, script, input, timeout_ms));
  }
  flutter_test_engine::TestEngine::PendingDelivery Post(
      const path& folder, const std::string& algorithm,
      const std::string& script, const std::string& input,
      int64_t timeout_ms = 0) {
    return korvel_test::Post(
        *engine_, "pythonCall",
        Arguments(folder, algorithm, script, input, timeout_ms));
  }
  Reply Await(flutter_test_engine::TestEngine::PendingDelivery pending) {
    return korvel_test::Await(*engine_, pending);
  }
  Reply Cancel() { return Send(*engine_, "pythonCancel"); }

  // The app's window closes: the engine's end shuts the plugin down.
  void Close() { engine_->DestroyRegistrar(); }
  flutter_test_engine::TestEngine& engine() { return *engine_; }

 private:
  std::unique_ptr<flutter_test_engine::TestEngine> engine_;
};

// Waits until a long call has written the file `marker`, then removes it;
// false when it did not within a minute.
bool Appeared(const path& marker) {
  const Clock::time_point end = Clock::now() + std::chrono::seconds(60);
  // Removal fails while the script still has the file open.
  std::error_code error;
  while (!std::filesystem::remove(marker, error) && Clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  return Clock::now() < end;
}
void WaitFor(const path& marker) {
  ASSERT_TRUE(Appeared(marker)) << Utf8(marker) << " was not written";
}

std::string Describe(const Reply& reply) {
  return reply.kind == Kind::kError ? reply.code + ": " + reply.message
                                    : reply.text();
}

// The examples as shipped, each call after the first in the same module.
struct ExampleCase {
  const char* algorithm;
  const char* input;
  std::vector<std::string> outputs;  // of the first, second, ... call
};
// Names the case in the test's name, in place of its bytes.
void PrintTo(const ExampleCase& c, std::ostream* out) { *out << c.algorithm; }

class ExampleTest : public testing::TestWithParam<ExampleCase> {};

TEST_P(ExampleTest, AnswersEachCallFromTheSameModule) {
  App app;
  for (const std::string& expected : GetParam().outputs) {
    const Reply reply =
        app.Call(Examples(), GetParam().algorithm, "main.py", GetParam().input);
    EXPECT_EQ(reply.kind, Kind::kSuccess) << Describe(reply);
    EXPECT_EQ(reply.text(), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Examples, ExampleTest,
    testing::Values(
        // Its package comes from its .venv\Lib\site-packages.
        ExampleCase{"slugger",
                    "Grüße aus Köln: Python in Flutter!",
                    {"grusse-aus-koln-python-in-flutter",
                     "grusse-aus-koln-python-in-flutter"}},
        // Its module counts the calls.
        ExampleCase{
            "word_stats",
            "Der Hund, der Hund!",
            {R"({"words": 4, "top": [["der", 2], ["hund", 2]], "call": 1})",
             R"({"words": 4, "top": [["der", 2], ["hund", 2]], "call": 2})",
             R"({"words": 4, "top": [["der", 2], ["hund", 2]], "call": 3})"}}),
    [](const auto& info) { return std::string(info.param.algorithm); });

// Folders, scripts and modules whose names are not ASCII, and a failure
// whose traceback names them, as Windows spells the path.
TEST(NamesTest, NonAsciiFoldersScriptsAndModules) {
  Scratch scratch;
  const path algorithms = scratch.root() / L"Jürgen";
  scratch.Write("Jürgen/算法/模块.py", "GREETING = 'grüß dich'\n");
  const path script =
      scratch.Write("Jürgen/算法/脚本 ü.py",
                    "import 模块\n"
                    "def process(s):\n"
                    "    if s == 'fail':\n"
                    "        raise ValueError('schlecht: ' + s)\n"
                    "    return '|'.join([模块.GREETING, s[::-1], __file__, "
                    "模块.__file__])\n");
  App app;
  const Reply reply = app.Call(algorithms, "算法", "脚本 ü.py", "中文 😀");
  ASSERT_EQ(reply.kind, Kind::kSuccess) << Describe(reply);
  EXPECT_EQ(reply.text(), "grüß dich|😀 文中|" + Utf8(script) + "|" +
                              Utf8(algorithms / L"算法" / L"模块.py"));
  const Reply failed = app.Call(algorithms, "算法", "脚本 ü.py", "fail");
  EXPECT_EQ(failed.kind, Kind::kSuccess);
  EXPECT_EQ(failed.text(), "ValueError: schlecht: fail\n\nAt:\n  " +
                               Utf8(script) + "(4): process\n");
}

// open() without an encoding reads and writes UTF-8 (CPython's UTF-8 mode),
// not the ANSI code page, which has no 算法.
TEST(NamesTest, OpenWithoutAnEncodingIsUtf8) {
  Scratch scratch;
  scratch.Write("algo/main.py",
                "def process(path):\n"
                "    with open(path, 'w') as file:\n"
                "        file.write('grüß 算法')\n"
                "    with open(path) as file:\n"
                "        return file.read()\n");
  const path written = scratch.root() / L"written.txt";
  App app;
  const Reply reply =
      app.Call(scratch.root(), "algo", "main.py", Utf8(written));
  EXPECT_EQ(reply.text(), "grüß 算法") << Describe(reply);
  EXPECT_EQ(ReadFile(written), "grüß 算法");
}

// A package of the algorithm's own .venv, found there and nowhere else.
TEST(VenvTest, APackageComesFromTheAlgorithmsVenv) {
  Scratch scratch;
  scratch.Write("with_venv/main.py",
                "import e2e_package\n"
                "def process(s):\n"
                "    return e2e_package.VALUE + '|' + e2e_package.__file__\n");
  const path package =
      scratch.Write("with_venv/.venv/Lib/site-packages/e2e_package/__init__.py",
                    "VALUE = 'from the venv'\n");
  scratch.Write("without_venv/main.py",
                "def process(s):\n"
                "    import e2e_package\n"
                "    return e2e_package.__file__\n");
  App app;
  const Reply reply = app.Call(scratch.root(), "with_venv", "main.py", "");
  EXPECT_EQ(reply.text(), "from the venv|" + Utf8(package)) << Describe(reply);
  // The process's module, once imported, serves the other algorithm too.
  EXPECT_EQ(app.Call(scratch.root(), "without_venv", "main.py", "").text(),
            Utf8(package));
}

TEST(VenvTest, WithoutAVenvThePackageIsNotFound) {
  Scratch scratch;
  scratch.Write("without_venv/main.py",
                "def process(s):\n"
                "    import e2e_package\n"
                "    return e2e_package.__file__\n");
  App app;
  const std::string text =
      app.Call(scratch.root(), "without_venv", "main.py", "").text();
  EXPECT_TRUE(
      Contains(text, "ModuleNotFoundError: No module named 'e2e_package'"))
      << text;
}

// Failures come back as text, naming the script by its Windows path where
// the text names it.
struct FailureCase {
  const char* name;
  const char* script;              // nullptr: no script
  std::vector<std::string> parts;  // "@" stands for the script's path
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(FailureTest, IsATextNamingTheScript) {
  Scratch scratch;
  const path script = scratch.root() / L"algo" / L"main.py";
  std::filesystem::create_directories(script.parent_path());
  if (GetParam().script != nullptr)
    scratch.Write("algo/main.py", GetParam().script);
  App app;
  const Reply reply = app.Call(scratch.root(), "algo", "main.py", "x");
  EXPECT_EQ(reply.kind, Kind::kSuccess) << Describe(reply);
  for (std::string part : GetParam().parts) {
    for (size_t at = part.find('@'); at != std::string::npos;
         at = part.find('@', at + 1)) {
      part.replace(at, 1, Utf8(script));
    }
    EXPECT_TRUE(Contains(reply.text(), part))
        << "'" << reply.text() << "' lacks '" << part << "'";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailureTest,
    testing::Values(
        FailureCase{
            "raised",
            "def helper(s):\n    raise KeyError(s)\n"
            "def process(s):\n    return helper(s)\n",
            {"KeyError: 'x'\n\nAt:\n  @(2): helper\n  @(4): process\n"}},
        FailureCase{"syntax",
                    "def process(s)\n    return s\n",
                    {"SyntaxError: expected ':' (main.py, line 1)"}},
        FailureCase{
            "no_process",
            "VALUE = 1\n",
            {"AttributeError: module 'main' has no attribute 'process'"}},
        FailureCase{"missing", nullptr, {"Python script not found: @"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The Python thread, on Windows' threads.
class PythonThreadTest : public testing::Test {
 protected:
  PythonThreadTest() {
    scratch_.CopyScript("thread_probe.py", "algo/main.py");
    // Started here, so that no test's timing includes the runtime's start.
    EXPECT_EQ(Call("started").text(), "started");
  }
  Reply Call(const std::string& input, int64_t timeout_ms = 0) {
    return app_.Call(scratch_.root(), "algo", "main.py", input, timeout_ms);
  }
  flutter_test_engine::TestEngine::PendingDelivery Post(
      const std::string& input, int64_t timeout_ms = 0) {
    return app_.Post(scratch_.root(), "algo", "main.py", input, timeout_ms);
  }
  void WaitUntilRunning() { WaitFor(scratch_.root() / L"algo" / L"running"); }

  Scratch scratch_;
  App app_;
};

TEST_F(PythonThreadTest, RepliesLaterAndInTheirOrder) {
  const Clock::time_point sent = Clock::now();
  const auto sleeping = Post("sleep:1");
  const auto handled = Clock::now() - sent;
  std::vector<flutter_test_engine::TestEngine::PendingDelivery> counts;
  for (int i = 0; i < 50; ++i) counts.push_back(Post("count"));
  // The platform thread went on while the script slept.
  EXPECT_LT(handled, milliseconds(1000));
  EXPECT_EQ(app_.Await(sleeping).text(), "woke");
  EXPECT_GE(Clock::now() - sent, milliseconds(1000));
  for (int i = 0; i < 50; ++i) {
    const Reply reply = app_.Await(counts[i]);
    EXPECT_EQ(reply.text(), std::to_string(i + 1));
    EXPECT_EQ(reply.response_count, 1);
  }
  EXPECT_EQ(app_.engine().late_responses(), 0);
}

TEST_F(PythonThreadTest, ATimeoutStopsALoopAndASleepAndTheModuleLivesOn) {
  for (const char* input : {"loop", "sleep:3"}) {
    SCOPED_TRACE(input);
    const Clock::time_point sent = Clock::now();
    const Reply reply = Call(input, 300);
    const auto elapsed = Clock::now() - sent;
    EXPECT_EQ(reply.code, "TIMEOUT");
    EXPECT_EQ(reply.message,
              "pythonCall: the call ran longer than its limit of 300 ms");
    EXPECT_GE(elapsed, milliseconds(300));
    // At its deadline, not when the script would have returned.
    EXPECT_LT(elapsed, std::chrono::seconds(3));
  }
  // Both were interrupted, past `except Exception`, through `finally`; the
  // sleep in C ran to its end first, as on Linux.
  EXPECT_EQ(Call("mark").text(), "finally,slept");
  EXPECT_EQ(Call("count").text(), "1");
}

TEST_F(PythonThreadTest, CancelAnswersTheRunningAndTheQueuedCalls) {
  const auto running = Post("loop");
  WaitUntilRunning();
  const auto queued = Post("count");
  EXPECT_EQ(app_.Cancel().value, EncodableValue(int64_t{2}));
  const Reply first = app_.Await(running);
  EXPECT_EQ(first.code, "CANCELLED");
  EXPECT_EQ(first.message, "pythonCall: cancelled by pythonCancel");
  EXPECT_EQ(app_.Await(queued).code, "CANCELLED");
  EXPECT_EQ(Call("mark").text(), "finally");
  EXPECT_EQ(Call("count").text(), "1");
}

// Interpreters of an algorithm's own, on Windows' threads: each answers while
// another spins, and stops at a cancel or its timeout.
TEST_F(PythonThreadTest, OwnInterpretersRunBesideEachOtherAndStop) {
  scratch_.CopyScript("thread_probe.py", "other/main.py");
  const auto own = [this](const std::string& algorithm,
                          const std::string& input, int64_t timeout_ms = 0) {
    EncodableValue arguments = app_.Arguments(scratch_.root(), algorithm,
                                              "main.py", input, timeout_ms);
    std::get<korvel_test::EncodableMap>(
        arguments)[EncodableValue("interpreter")] = EncodableValue("own");
    return arguments;
  };
  const auto looping =
      korvel_test::Post(app_.engine(), "pythonCall", own("algo", "loop"));
  WaitUntilRunning();
  // Answered while "algo" spins in its interpreter: "other" in its own, and
  // the shared queue.
  EXPECT_EQ(Send(app_.engine(), "pythonCall", own("other", "count")).text(),
            "1");
  EXPECT_EQ(Call("count").text(), "1");
  EXPECT_EQ(app_.Cancel().value, EncodableValue(int64_t{1}));
  EXPECT_EQ(app_.Await(looping).code, "CANCELLED");
  const Reply timed =
      Send(app_.engine(), "pythonCall", own("other", "loop", 300));
  EXPECT_EQ(timed.code, "TIMEOUT");
  EXPECT_EQ(Send(app_.engine(), "pythonCall", own("algo", "mark")).text(),
            "finally");
  EXPECT_EQ(Send(app_.engine(), "pythonCall", own("other", "count")).text(),
            "2");
}

// The engine's end: a script's non-daemon thread finishes its work first;
// an endless one holds the shutdown for its bound only, and the process
// then ends (CTest's timeout would catch a hang).
TEST(ShutdownTest, ANonDaemonThreadFinishesWritingItsFile) {
  Scratch scratch;
  scratch.CopyScript("thread_probe.py", "algo/main.py");
  const path written = scratch.root() / L"written by a thread ü.txt";
  App app;
  const std::string input = "late:" + Utf8(written);
  ASSERT_EQ(app.Call(scratch.root(), "algo", "main.py", input).text(), input);
  app.Close();
  EXPECT_EQ(ReadFile(written), "written");
}

TEST(ShutdownTest, AnEndlessThreadDoesNotKeepTheProcess) {
  Scratch scratch;
  scratch.CopyScript("thread_probe.py", "algo/main.py");
  App app;
  ASSERT_EQ(app.Call(scratch.root(), "algo", "main.py", "endless").text(),
            "endless");
  const Clock::time_point before = Clock::now();
  app.Close();
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(30));
}

// A runtime folder that cannot serve: no python313.dll, a damaged one, or
// no standard library. Only where no runtime stands beside the program,
// which would serve instead.
#if !defined(KORVEL_E2E_RUNTIME_BESIDE_PROGRAM)
struct InitFailureCase {
  const char* name;
  std::vector<const wchar_t*> copied;  // from the real runtime
  const char* damaged;                 // a python313.dll of these bytes
  std::vector<std::string> parts;      // "@" stands for the folder
};
void PrintTo(const InitFailureCase& c, std::ostream* out) { *out << c.name; }

class InitFailureTest : public testing::TestWithParam<InitFailureCase> {};

TEST_P(InitFailureTest, IsPyInitFailedAndTheNextCallTriesAgain) {
  Scratch scratch;
  const path folder = scratch.root() / L"runtime";
  std::filesystem::create_directories(folder);
  for (const wchar_t* name : GetParam().copied) {
    std::filesystem::copy_file(FromUtf8(kPythonFolder) / name, folder / name);
  }
  if (GetParam().damaged != nullptr) {
    std::ofstream(folder / L"python313.dll", std::ios::binary)
        << GetParam().damaged;
  }
  scratch.CopyScript("thread_probe.py", "algo/main.py");
  App app;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const Reply reply = Send(
        app.engine(), "pythonCall",
        app.Arguments(scratch.root(), "algo", "main.py", "x", 0, Utf8(folder)));
    EXPECT_EQ(reply.code, "PY_INIT_FAILED") << Describe(reply);
    for (std::string part : GetParam().parts) {
      if (const size_t at = part.find('@'); at != std::string::npos) {
        part.replace(at, 1, Utf8(folder));
      }
      EXPECT_TRUE(Contains(reply.message, part))
          << "'" << reply.message << "' lacks '" << part << "'";
    }
  }
  EXPECT_EQ(Send(app.engine(), "getPlatformVersion").kind, Kind::kSuccess);
}

INSTANTIATE_TEST_SUITE_P(
    Runtimes, InitFailureTest,
    testing::Values(InitFailureCase{"no_python313_dll",
                                    {L"python313._pth", L"python313.zip"},
                                    nullptr,
                                    {"python313.dll was not found", "@"}},
                    InitFailureCase{"damaged_python313_dll",
                                    {L"python313._pth", L"python313.zip"},
                                    "MZ this is no library",
                                    {"@\\python313.dll"}},
                    InitFailureCase{
                        "no_standard_library",
                        {L"python313.dll", L"python3.dll", L"vcruntime140.dll",
                         L"vcruntime140_1.dll", L"python313._pth"},
                        nullptr,
                        {"has no standard library", "@\\python313.zip"}}),
    [](const auto& info) { return std::string(info.param.name); });
#endif  // !defined(KORVEL_E2E_RUNTIME_BESIDE_PROGRAM)

// A "pythonInvoke" with `input` in place of the text.
Reply Invoke(App& app, const path& folder, const std::string& algorithm,
             const std::string& script, EncodableValue input) {
  EncodableValue arguments = app.Arguments(folder, algorithm, script, "");
  std::get<flutter::EncodableMap>(arguments)[EncodableValue("input")] =
      std::move(input);
  return Send(app.engine(), "pythonInvoke", arguments);
}

// Values both ways on CPython's Windows runtime, where a C long, and with it
// array.array('l'), is four bytes; and a script's exception with its frames.
TEST(InvokeTest, ValuesBothWaysAndAnExceptionWithItsFrames) {
  Scratch scratch;
  App app;
  scratch.Write("inv/main.py",
                "import array\n"
                "def process(v):\n"
                "    if v == 'raise':\n"
                "        raise ValueError('no luck')\n"
                "    return [array.array('d', v),\n"
                "            array.array('l', [1, -2]),\n"
                "            bytes(3)]\n");
  const Reply values = Invoke(app, scratch.root(), "inv", "main.py",
                              EncodableValue(std::vector<double>{0.5, -1}));
  EXPECT_EQ(values.value, EncodableValue(flutter::EncodableList{
                              EncodableValue(std::vector<double>{0.5, -1}),
                              EncodableValue(std::vector<int32_t>{1, -2}),
                              EncodableValue(std::vector<uint8_t>{0, 0, 0})}))
      << Describe(values);
  const Reply raised =
      Invoke(app, scratch.root(), "inv", "main.py", EncodableValue("raise"));
  EXPECT_EQ(raised.code, "PYTHON_ERROR");
  EXPECT_EQ(raised.message, "ValueError: no luck");
  const auto& details = std::get<flutter::EncodableMap>(raised.value);
  const auto& frames =
      std::get<flutter::EncodableList>(details.at(EncodableValue("traceback")));
  ASSERT_EQ(frames.size(), 1u);
  const std::string& frame = std::get<std::string>(frames[0]);
  EXPECT_TRUE(Contains(frame, "main.py(4): process")) << frame;
  const Reply missing =
      Invoke(app, scratch.root(), "inv", "absent.py", EncodableValue());
  EXPECT_EQ(missing.code, "SCRIPT_NOT_FOUND");
}

// numpy from the pinned win_amd64 wheel, unpacked into the .venv of the
// series_stats example (main.py, and numpy_probe.py beside it) and of a
// second algorithm, numpy_b (numpy_probe.py).
constexpr char kFirst[] = "series_stats";
constexpr char kSecond[] = "numpy_b";

class NumpyTest : public testing::Test {
 protected:
  Reply Call(const std::string& algorithm, const std::string& input) {
    return app_.Call(NumpyAlgorithms(), algorithm, "numpy_probe.py", input);
  }
  Reply Example(const std::string& input) {
    return app_.Call(NumpyAlgorithms(), kFirst, "main.py", input);
  }
  path VenvNumpy(const std::string& algorithm) {
    return NumpyAlgorithms() / FromUtf8(algorithm) / L".venv" / L"Lib" /
           L"site-packages" / L"numpy" / L"__init__.py";
  }
  // "where"'s three fields: version, file and id.
  std::vector<std::string> Where(const std::string& algorithm) {
    const Reply reply = Call(algorithm, "where");
    std::vector<std::string> fields;
    std::stringstream text(reply.text());
    for (std::string field; std::getline(text, field, '|');) {
      fields.push_back(field);
    }
    EXPECT_EQ(fields.size(), 3u) << Describe(reply);
    fields.resize(3);
    return fields;
  }

  App app_;
};

TEST_F(NumpyTest, ComesFromTheAlgorithmsVenv) {
  const std::vector<std::string> where = Where(kFirst);
  EXPECT_EQ(where[0], KORVEL_E2E_NUMPY_VERSION);
  EXPECT_EQ(where[1], Utf8(VenvNumpy(kFirst)));
}

// numpy's arrays through "pythonInvoke": on Windows an int32 array's
// format is 'l'.
TEST_F(NumpyTest, InvokeTakesItsArrays) {
  std::ofstream(NumpyAlgorithms() / FromUtf8(kFirst) / L"invoke_probe.py",
                std::ios::binary)
      << "import numpy\n"
         "def process(v):\n"
         "    return [numpy.frombuffer(v, numpy.float64) * 2,\n"
         "            numpy.array([[1, 2], [3, 4]], numpy.int32),\n"
         "            numpy.array([2**40], numpy.int64)]\n";
  const Reply reply = Invoke(app_, NumpyAlgorithms(), kFirst, "invoke_probe.py",
                             EncodableValue(std::vector<double>{0.25}));
  EXPECT_EQ(reply.value,
            EncodableValue(flutter::EncodableList{
                EncodableValue(std::vector<double>{0.5}),
                EncodableValue(std::vector<int32_t>{1, 2, 3, 4}),
                EncodableValue(std::vector<int64_t>{int64_t{1} << 40})}))
      << Describe(reply);
}

TEST_F(NumpyTest, TheExampleAlgorithmComputes) {
  for (const SeriesStatsCase& c : kSeriesStatsCases) {
    const Reply reply = Example(c.input);
    EXPECT_EQ(reply.text(), c.output) << Describe(reply);
  }
  EXPECT_TRUE(Contains(Example(kSeriesStatsBadInput).text(),
                       kSeriesStatsBadInputFailure));
}

// "tally" and "stop"'s two counts: right and wrong solutions.
std::pair<int, int> Tally(const Reply& reply) {
  int right = -1, wrong = -1;
  std::istringstream(reply.text()) >> right >> wrong;
  return {right, wrong};
}

TEST_F(NumpyTest, AScriptThreadComputesBetweenCalls) {
  ASSERT_EQ(Call(kFirst, "thread").text(), "started");
  // Until the thread has solved five systems: how soon depends on the
  // machine's load, not on korvel.
  int before = 0;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(60);
  while (before < 5 && Clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(100));
    const auto [right, wrong] = Tally(Call(kFirst, "tally"));
    EXPECT_GE(right, before);
    EXPECT_EQ(wrong, 0);
    before = right;
  }
  const auto [right, wrong] = Tally(Call(kFirst, "stop"));
  EXPECT_GE(right, 5);
  EXPECT_EQ(wrong, 0);
}

double PerformanceCounterSeconds() {
  LARGE_INTEGER count, frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(count.QuadPart) /
         static_cast<double>(frequency.QuadPart);
}

// A timeout or a cancel while numpy works in C: the reply comes at once,
// before numpy returns; the interruption lands when it does, and the
// module lives on.
TEST_F(NumpyTest, ATimeoutAndACancelReplyWhileNumpyWorks) {
  ASSERT_GT(std::stoi(Call(kFirst, "calibrate").text()), 0);
  Scratch scratch;
  const path running = scratch.root() / L"running";
  for (const char* way : {"timeout", "cancel"}) {
    SCOPED_TRACE(way);
    const bool cancel = std::string(way) == "cancel";
    const auto pending = app_.Post(NumpyAlgorithms(), kFirst, "numpy_probe.py",
                                   "work:" + Utf8(running), cancel ? 0 : 300);
    if (cancel) {
      WaitFor(running);
      EXPECT_EQ(app_.Cancel().value, EncodableValue(int64_t{1}));
    }
    const Reply reply = app_.Await(pending);
    const double replied = PerformanceCounterSeconds();
    EXPECT_EQ(reply.code, cancel ? "CANCELLED" : "TIMEOUT");
    // Answered once numpy has returned and the interruption has landed.
    const std::string returned = Call(kFirst, "mark").text();
    // Only now: a timed-out call may be writing the marker until it ends,
    // and Windows refuses to remove a file that is open.
    std::filesystem::remove(running);
    const double numpy_returned =
        std::stod(returned.substr(returned.rfind(',') + 1));
    EXPECT_LT(replied, numpy_returned)
        << "the reply came only after numpy returned";
  }
  // The module lives on, numpy with it.
  EXPECT_EQ(Where(kFirst)[0], KORVEL_E2E_NUMPY_VERSION);
}

TEST_F(NumpyTest, TwoAlgorithmsShareTheOneNumpy) {
  const std::vector<std::string> first = Where(kFirst);
  EXPECT_EQ(Call(kFirst, "precision:2").text(), "set");
  const std::vector<std::string> second = Where(kSecond);
  EXPECT_EQ(second, first);
  EXPECT_EQ(Call(kSecond, "show").text(), "array([0.33])");
}

// The interpreter's second start in the process, after the last engine's
// end: numpy's core cannot be initialised twice, and says so as text.
TEST(NumpyRestartTest, ASecondStartFailsTheImportWithAClearText) {
  {
    App first;
    const Reply reply = first.Call(NumpyAlgorithms(), kFirst, "main.py", "1 2");
    ASSERT_TRUE(Contains(reply.text(), "\"count\": 2")) << Describe(reply);
    first.Close();
  }
  App second;
  const Reply reply = second.Call(NumpyAlgorithms(), kFirst, "main.py", "1 2");
  EXPECT_EQ(reply.kind, Kind::kSuccess) << Describe(reply);
  EXPECT_TRUE(
      Contains(reply.text(),
               "ImportError: cannot load module more than once per process"))
      << reply.text();
  // The new interpreter serves what does not need numpy.
  EXPECT_EQ(
      second.Call(Examples(), "slugger", "main.py", "Zweiter Start").text(),
      "zweiter-start");
}

// An app that ends with ExitProcess while a call runs, or after one: Windows
// ends every other thread first, then unloads the DLLs.
int ExitProcessDuring(const std::string& input) {
  const path folder = ProgramFolder() / L"e2e_scratch" /
                      (L"exit_" + FromUtf8(input).wstring() + L"_" +
                       std::to_wstring(GetCurrentProcessId()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / L"algo");
  std::filesystem::copy_file(Scripts() / L"thread_probe.py",
                             folder / L"algo" / L"main.py");
  // Never destroyed, as in an app that ends so.
  auto* app = new App();
  if (input == "idle") {
    if (app->Call(folder, "algo", "main.py", "count").text() != "1") return 1;
  } else {
    app->Post(folder, "algo", "main.py",
              input == "sleep" ? "sleep:60" : "loop");
    if (!Appeared(folder / L"algo" / L"running")) return 1;
  }
  std::fputs("exiting\n", stdout);
  std::fflush(stdout);
  ExitProcess(7);
}

}  // namespace
}  // namespace korvel_test

int main(int argc, char** argv) {
  const std::string exit_option = "--exit-process-during=";
  if (argc == 2 && std::string(argv[1]).rfind(exit_option, 0) == 0) {
    return korvel_test::ExitProcessDuring(argv[1] + exit_option.size());
  }
  testing::InitGoogleTest(&argc, argv);
  // numpy needs C runtime functions that Wine 8.0 lacks (see there).
  if (!korvel_test::FillWineCrtGaps()) {
    std::fputs("could not supply the C runtime functions Wine lacks\n", stderr);
    return 1;
  }
  return RUN_ALL_TESTS();
}
