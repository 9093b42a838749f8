// The bridge in one interpreter: search path, script loading, results and
// failures. Lifetime scenarios that need a fresh process live in their own
// test programs.

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/scratch_folder.h"
#include "python_bridge/failure_text.h"
#include "python_bridge/python_bridge.h"

namespace py = pybind11;

namespace korvel_test {
namespace {

namespace bridge = korvel::bridge;

constexpr char kRuntimeFolder[] = "/opt/korvel-rt";
constexpr char kEcho[] = "def process(s):\n    return s\n";

// The bridge's two calls in the shape these tests use them.
bool EnsurePythonReady(const std::string& python_folder, std::string& error) {
  bridge::Outcome outcome = bridge::Start(python_folder);
  if (outcome.kind == bridge::OutcomeKind::kOutput) return true;
  error = outcome.text;
  return false;
}

bridge::CallId NextCallId() {
  static bridge::CallId last = 0;
  return ++last;
}

std::string RunPythonScript(const std::string& algorithm,
                            const std::string& script, const std::string& input,
                            const std::string& folder) {
  return bridge::Run(
             bridge::Call{folder, kRuntimeFolder, algorithm, script, input, {}},
             NextCallId())
      .text;
}

std::vector<std::string> SearchPath() {
  py::gil_scoped_acquire gil;
  return py::module_::import("sys")
      .attr("path")
      .cast<std::vector<std::string>>();
}

// sys.path as the first successful start-up left it.
std::vector<std::string>& PathAfterStartUp() {
  static std::vector<std::string> path;
  return path;
}

class InterpreterEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(EnsurePythonReady(kRuntimeFolder, error)) << error;
    ASSERT_EQ(error, "");
    PathAfterStartUp() = SearchPath();
  }
};

// Runs a script and captures what the bridge wrote to standard error.
struct LoggedRun {
  std::string output;
  std::string log;
};
LoggedRun RunCapturingLog(const std::string& algorithm,
                          const std::string& script, const std::string& input,
                          const std::string& folder) {
  testing::internal::CaptureStderr();
  LoggedRun run;
  run.output = RunPythonScript(algorithm, script, input, folder);
  run.log = testing::internal::GetCapturedStderr();
  return run;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(StartUpTest, RuntimeFolderEntriesStandInFrontOfTheRuntimesOwn) {
  const std::vector<std::string>& path = PathAfterStartUp();
  ASSERT_GE(path.size(), 5u);
  const std::string rt = kRuntimeFolder;
  EXPECT_EQ(path[0], rt + "/Scripts");
  EXPECT_EQ(path[1], rt + "/Lib/site-packages");
  EXPECT_EQ(path[2], rt + "/Lib");
  EXPECT_EQ(path[3], rt);
  // The runtime's own entries follow, its standard library among them; the
  // working folder (an empty entry) is not among them.
  bool has_stdlib = false;
  for (size_t i = 4; i < path.size(); ++i) {
    has_stdlib |= path[i].find("python3.13") != std::string::npos;
    EXPECT_NE(path[i], "") << "the working folder is on sys.path at " << i;
  }
  EXPECT_TRUE(has_stdlib);
}

TEST(StartUpTest, LaterCallsReturnAtOnceWhateverTheyName) {
  const std::vector<std::string> before = SearchPath();
  std::string error = "left as it was";
  EXPECT_TRUE(EnsurePythonReady("/elsewhere", error));
  EXPECT_TRUE(EnsurePythonReady("\xFF not even UTF-8", error));
  EXPECT_EQ(error, "left as it was");
  EXPECT_EQ(SearchPath(), before);
}

class ScriptTest : public testing::Test {
 protected:
  std::string Call(const std::string& algorithm, const std::string& script,
                   const std::string& input = "") {
    return RunPythonScript(algorithm, script, input, folder_.str());
  }
  std::string AlgorithmFolder(const std::string& algorithm) const {
    return (folder_.path() / algorithm).string();
  }
  ScratchFolder folder_;
};

TEST_F(ScriptTest, ProcessGetsTheInputAndItsTextComesBack) {
  folder_.Write("a1/main.py", "def process(s):\n    return s.upper() + '!'\n");
  EXPECT_EQ(Call("a1", "main.py", "hello"), "HELLO!");
  // UTF-8 both ways, and an empty input arrives as an empty str.
  EXPECT_EQ(Call("a1", "main.py", "j\xC3\xBCrgen \xE4\xB8\xAD"),
            "J\xC3\x9CRGEN \xE4\xB8\xAD!");
  EXPECT_EQ(Call("a1", "main.py", ""), "!");
}

TEST_F(ScriptTest, ResultsOfEachAcceptedTypePassUnchanged) {
  folder_.Write("types/conv.py",
                "class Text(str): pass\n"
                "class Blob(bytes): pass\n"
                "def process(s):\n"
                "    return {'bytes': b'\\xff\\x00z', 'bytearray': "
                "bytearray(b'\\x80ab'),\n"
                "            'str-subclass': Text('sub'), 'bytes-subclass': "
                "Blob(b'\\xfe'),\n"
                "            'emoji': '\\U0001F600'}[s]\n");
  EXPECT_EQ(Call("types", "conv.py", "bytes"), std::string("\xFF\x00z", 3));
  EXPECT_EQ(Call("types", "conv.py", "bytearray"),
            "\x80"
            "ab");
  EXPECT_EQ(Call("types", "conv.py", "str-subclass"), "sub");
  EXPECT_EQ(Call("types", "conv.py", "bytes-subclass"), "\xFE");
  EXPECT_EQ(Call("types", "conv.py", "emoji"), "\xF0\x9F\x98\x80");
}

TEST_F(ScriptTest, FailuresComeBackAsTheirMessageAndAreLogged) {
  folder_.Write("bad/syntax.py", "def process(s)\n    return s\n");
  folder_.Write("bad/noprocess.py", "x = 1\n");
  folder_.Write("bad/raises.py",
                "def helper(s):\n    raise ValueError('boom ' + s)\n"
                "def process(s):\n    return helper(s)\n");
  folder_.Write("bad/none.py", "def process(s):\n    return None\n");
  folder_.Write("bad/number.py", "def process(s):\n    return 42\n");
  folder_.Write("bad/surrogate.py", "def process(s):\n    return '\\udc80'\n");
  folder_.Write("bad/notcallable.py", "process = 3\n");
  folder_.Write("bad/importfails.py", "import no_such_module_anywhere\n");
  folder_.Write("bad/echo.py", kEcho);
  folder_.Write("bad/empty.py",
                "def process(s):\n"
                "    raise {'keyboard': KeyboardInterrupt, 'memory': "
                "MemoryError, 'blank': ValueError('')}[s]\n");
  folder_.Write("bad/notes.py",
                "def process(s):\n"
                "    e = ValueError('with notes')\n"
                "    e.add_note('first')\n"
                "    e.add_note('second')\n"
                "    raise e\n");
  const std::string cast_failure = "Unable to cast Python instance of type ";
  const struct {
    const char* script;
    std::string input;
    std::vector<std::string> parts;  // the output begins with the first
  } cases[] = {
      {"missing.py",
       "",
       {"Python script not found: " + folder_.str() + "/bad/missing.py"}},
      {"syntax.py", "", {"SyntaxError: ", "syntax.py"}},
      {"noprocess.py",
       "",
       {"AttributeError: module 'noprocess' has no attribute 'process'"}},
      {"raises.py",
       "x",
       {"ValueError: boom x", "raises.py(2): helper", "raises.py(4): process"}},
      {"none.py", "", {cast_failure + "<class 'NoneType'>"}},
      {"number.py", "", {cast_failure + "<class 'int'>"}},
      {"surrogate.py", "", {cast_failure + "<class 'str'>"}},
      {"notcallable.py", "", {"TypeError: 'int' object is not callable"}},
      {"importfails.py",
       "",
       {"ModuleNotFoundError: No module named 'no_such_module_anywhere'",
        "importfails.py(1)"}},
      {"echo.py",
       "\xC3\x28",
       {"UnicodeDecodeError: 'utf-8' codec can't decode byte 0xc3"}},
      // Without a message: the type's name alone, as CPython shows it.
      {"empty.py", "keyboard", {"KeyboardInterrupt\n\nAt:\n"}},
      {"empty.py", "memory", {"MemoryError\n\nAt:\n"}},
      {"empty.py", "blank", {"ValueError\n\nAt:\n"}},
      // Notes on lines of their own after the message, as CPython shows them.
      {"notes.py", "", {"ValueError: with notes\nfirst\nsecond\n\nAt:\n"}},
  };
  for (const auto& c : cases) {
    const LoggedRun run =
        RunCapturingLog("bad", c.script, c.input, folder_.str());
    EXPECT_TRUE(StartsWith(run.output, c.parts[0]))
        << c.script << ": " << run.output;
    for (const std::string& part : c.parts) {
      EXPECT_NE(run.output.find(part), std::string::npos)
          << c.script << ": " << run.output;
    }
    EXPECT_EQ(run.log, "Python call failed: " + run.output + "\n") << c.script;
  }
  // The innermost frame, where the author looks first, is the script's.
  const std::string raised = Call("bad", "raises.py", "y");
  EXPECT_NE(raised.find("\n\nAt:\n  " + folder_.str() +
                        "/bad/raises.py(2): helper\n"),
            std::string::npos)
      << raised;
}

// Whether `text` is UTF-8 throughout: no sequence cut short or malformed.
bool IsUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const size_t length = byte < 0x80           ? 1
                          : (byte >> 5) == 0x06 ? 2
                          : (byte >> 4) == 0x0E ? 3
                          : (byte >> 3) == 0x1E ? 4
                                                : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// However large the error, its text stays within the bound as whole UTF-8,
// the same on standard error, and keeps what a person reads: the message's
// beginning, the innermost and outermost frames, a repeated frame shown three
// times and counted. An endless recursion's million frames cost next to
// nothing to collapse (a fault that formatted each would take seconds).
TEST_F(ScriptTest, FailureTextsAreBoundedAndKeepTheirEdges) {
  namespace internal = korvel::internal;
  folder_.Write("big/main.py",
                "import sys\n"
                "def deep(n):\n"
                "    return deep(n + 1)\n"
                "def ping(n):\n"
                "    return pong(n)\n"
                "def pong(n):\n"
                "    return ping(n)\n"
                "def link(i):\n"
                "    if i == 0:\n"
                "        raise ValueError('root')\n"
                "    try:\n"
                "        link(i - 1)\n"
                "    except ValueError as e:\n"
                "        raise ValueError('link %d ' % i + 'x' * 1000) from e\n"
                "def process(s):\n"
                "    sys.setrecursionlimit(10**6)\n"
                "    if s == 'deep': deep(0)\n"
                "    if s == 'ping': ping(0)\n"
                "    if s == 'chain': link(1000)\n"
                "    raise ValueError('\\u00e9' * 5_000_000)\n");
  const std::string at = "  " + folder_.str() + "/big/main.py(";
  const auto run = [this](const std::string& script, const std::string& input) {
    const LoggedRun run = RunCapturingLog("big", script, input, folder_.str());
    EXPECT_LE(run.output.size(), internal::kMaxFailureTextBytes) << input;
    EXPECT_TRUE(IsUtf8(run.output)) << input;
    EXPECT_EQ(run.log, "Python call failed: " + run.output + "\n") << input;
    return run.output;
  };

  const auto before = std::chrono::steady_clock::now();
  const std::string deep = run("main.py", "deep");
  EXPECT_LT(std::chrono::steady_clock::now() - before,
            std::chrono::seconds(10));
  const std::string deep_line = at + "3): deep\n";
  EXPECT_TRUE(StartsWith(deep,
                         "RecursionError: maximum recursion depth "
                         "exceeded\n\nAt:\n" +
                             deep_line + deep_line + deep_line +
                             "  [Previous line repeated "))
      << deep.substr(0, 1000);
  EXPECT_TRUE(EndsWith(deep, " more times]\n" + at + "17): process\n")) << deep;

  // Frames that alternate do not repeat: the edges stay, the rest counted.
  const std::string ping = run("main.py", "ping");
  const std::string lines = ping.substr(ping.find("\n\nAt:\n") + 6);
  size_t frames = 0;
  for (size_t i = 0; (i = lines.find(at, i)) != std::string::npos; ++i) {
    ++frames;
  }
  EXPECT_EQ(frames, 2 * internal::kEdgeFrames) << ping;
  EXPECT_TRUE(StartsWith(lines, at + "7): pong\n" + at + "5): ping\n") ||
              StartsWith(lines, at + "5): ping\n" + at + "7): pong\n"));
  EXPECT_NE(lines.find(" more frames]\n"), std::string::npos) << ping;
  EXPECT_TRUE(EndsWith(lines, at + "18): process\n")) << ping;

  // A chain of exceptions shows the last one.
  EXPECT_EQ(run("main.py", "chain"),
            "ValueError: link 1000 " + std::string(1000, 'x') + "\n\nAt:\n" +
                at + "14): link\n" + at + "19): process\n");

  // A 10 MB message keeps its beginning, and its traceback.
  const std::string huge = run("main.py", "huge");
  EXPECT_TRUE(StartsWith(huge, "ValueError: \xC3\xA9\xC3\xA9"));
  EXPECT_TRUE(EndsWith(huge, " [... cut: 5000000 characters in all]\n\nAt:\n" +
                                 at + "20): process\n"))
      << huge.substr(huge.size() - 200);

  // Any failure's text is bounded, here a path's of 120 KB.
  std::string long_name;
  for (int i = 0; i < 40000; ++i) long_name += "\xC3\xA9/";
  const std::string cut = run(long_name + "main.py", "");
  EXPECT_GT(cut.size(), internal::kMaxFailureTextBytes - 100);
  EXPECT_TRUE(EndsWith(cut, " bytes in all]")) << cut.substr(cut.size() - 200);
}

// The hooks see the texts read before the script runs, and take the output
// in place of Outcome::text; one that declines leaves it there, and a
// failure is the same as without hooks.
TEST_F(ScriptTest, HooksHearOfTheTextsReadAndTakeTheOutput) {
  folder_.Write("h/main.py",
                "def process(s):\n"
                "    if s == 'bytes': return b'by\\x00tes'\n"
                "    if s == 'bytearray': return bytearray(b'array')\n"
                "    if s == 'number': return 42\n"
                "    return s + '\u00e9'\n");
  struct Heard {
    std::vector<std::string> events;
    bool decline = false;
  };
  bridge::CallHooks hooks;
  hooks.texts_read = [](void* context) {
    static_cast<Heard*>(context)->events.push_back("read");
  };
  hooks.take_output = [](void* context, std::string_view output) {
    auto& heard = *static_cast<Heard*>(context);
    heard.events.push_back("take " + std::string(output));
    return !heard.decline;
  };
  const std::string folder = folder_.str();
  const auto run = [&](const std::string& input, bool decline) {
    Heard heard;
    heard.decline = decline;
    hooks.context = &heard;
    testing::internal::CaptureStderr();
    const bridge::Outcome outcome = bridge::Run(
        bridge::Call{folder, kRuntimeFolder, "h", "main.py", input, hooks},
        NextCallId());
    testing::internal::GetCapturedStderr();
    return std::make_pair(outcome, heard.events);
  };
  const struct {
    std::string input;
    std::string output;
  } taken[] = {{"x", "x\xC3\xA9"},
               {"bytes", std::string("by\0tes", 6)},
               {"bytearray", "array"}};
  for (const auto& c : taken) {
    const auto [outcome, events] = run(c.input, false);
    EXPECT_EQ(outcome.kind, bridge::OutcomeKind::kOutput) << c.input;
    EXPECT_EQ(outcome.text, "") << c.input;
    EXPECT_EQ(events, (std::vector<std::string>{"read", "take " + c.output}))
        << c.input;
    const auto [declined, heard] = run(c.input, true);
    EXPECT_EQ(declined.text, c.output) << c.input;
    EXPECT_EQ(heard.size(), 2u) << c.input;
  }
  const auto [failed, events] = run("number", false);
  EXPECT_EQ(failed.kind, bridge::OutcomeKind::kFailure);
  EXPECT_EQ(failed.text, Call("h", "main.py", "number"));
  EXPECT_EQ(events, std::vector<std::string>{"read"});
}

TEST_F(ScriptTest, AMissingScriptLeavesTheSearchPathAlone) {
  const std::vector<std::string> before = SearchPath();
  const LoggedRun run =
      RunCapturingLog("nowhere", "main.py", "", folder_.str());
  EXPECT_EQ(run.output,
            "Python script not found: " + folder_.str() + "/nowhere/main.py");
  EXPECT_EQ(SearchPath(), before);
}

TEST_F(ScriptTest, SearchPathGainsTheScriptFolderAndTheVenvEntries) {
  folder_.Write("plain/main.py", kEcho);
  folder_.Write("withenv/run.py", kEcho);
  folder_.MakeFolder("withenv/.venv");
  folder_.Write("withenv/sub/inner.py", kEcho);

  ASSERT_EQ(Call("plain", "main.py", "a"), "a");
  std::vector<std::string> path = SearchPath();
  EXPECT_EQ(path[0], AlgorithmFolder("plain"));

  ASSERT_EQ(Call("withenv", "run.py", "b"), "b");
  path = SearchPath();
  const std::string venv = AlgorithmFolder("withenv") + "/.venv";
  EXPECT_EQ(path[0], venv + "/Scripts");
  EXPECT_EQ(path[1], AlgorithmFolder("withenv"));
  ASSERT_GT(path.size(), 9u);
  EXPECT_EQ(path[9], venv + "/Lib/site-packages");

  // A script in a subfolder: its own folder goes in front, the environment
  // is still the algorithm's.
  ASSERT_EQ(Call("withenv", "sub/inner.py", "c"), "c");
  path = SearchPath();
  EXPECT_EQ(path[0], venv + "/Scripts");
  EXPECT_EQ(path[1], AlgorithmFolder("withenv") + "/sub");
}

// sys.path as a first call for the algorithm would leave it: its entries in
// front of the start-up entries, .venv/Lib/site-packages at index 9.
std::vector<std::string> PathOfOneCall(const std::string& folder,
                                       const std::string& venv) {
  std::vector<std::string> path = PathAfterStartUp();
  path.insert(path.begin(), folder);
  if (!venv.empty()) {
    path.insert(path.begin(), venv + "/Scripts");
    path.insert(path.begin() + std::min<size_t>(9, path.size()),
                venv + "/Lib/site-packages");
  }
  return path;
}

// Only the running call's entries stand on sys.path, in their order, however
// many algorithms ran before and in whichever order.
TEST_F(ScriptTest, SearchPathHoldsTheRunningCallsEntriesOnly) {
  constexpr int kAlgorithms = 300;
  for (int i = 0; i < kAlgorithms; ++i) {
    const std::string name = "many" + std::to_string(i);
    // Every third with a .venv, every fifth a script in a subfolder.
    folder_.Write(name + (i % 5 == 0 ? "/sub/main.py" : "/main.py"), kEcho);
    if (i % 3 == 0) folder_.MakeFolder(name + "/.venv");
  }
  const auto expected = [&](int i) {
    const std::string name = "many" + std::to_string(i);
    return PathOfOneCall(AlgorithmFolder(name) + (i % 5 == 0 ? "/sub" : ""),
                         i % 3 == 0 ? AlgorithmFolder(name) + "/.venv" : "");
  };
  // In order, then round robin backwards, then a few called twice in a row.
  std::vector<int> order;
  for (int i = 0; i < kAlgorithms; ++i) order.push_back(i);
  for (int i = kAlgorithms - 1; i >= 0; i -= 7) order.push_back(i);
  for (int i : {3, 3, 10, 10, 0, 0}) order.push_back(i);
  for (int i : order) {
    const std::string name = "many" + std::to_string(i);
    ASSERT_EQ(Call(name, i % 5 == 0 ? "sub/main.py" : "main.py", "v"), "v");
    ASSERT_EQ(SearchPath(), expected(i)) << name;
  }
}

// An entry equal to one of a call's, that stood on sys.path before the call
// or that the script put there itself, stays when the call's entries go.
TEST_F(ScriptTest, EntriesKorvelDidNotAddStayWhenTheCallsEntriesGo) {
  folder_.Write("pre/main.py", kEcho);
  folder_.Write("appends/main.py",
                "import os, sys\n"
                "def process(s):\n"
                "    sys.path.append(os.path.dirname(__file__))\n"
                "    return s\n");
  folder_.Write("next/main.py", kEcho);
  const std::string pre = AlgorithmFolder("pre");
  const std::string appends = AlgorithmFolder("appends");
  {
    py::gil_scoped_acquire gil;
    py::module_::import("sys").attr("path").attr("append")(pre);
  }
  ASSERT_EQ(Call("pre", "main.py", "a"), "a");
  ASSERT_EQ(Call("appends", "main.py", "b"), "b");
  ASSERT_EQ(Call("next", "main.py", "c"), "c");
  std::vector<std::string> path = SearchPath();
  EXPECT_EQ(path.front(), AlgorithmFolder("next"));
  EXPECT_EQ(std::count(path.begin(), path.end(), pre), 1);
  EXPECT_EQ(std::count(path.begin(), path.end(), appends), 1);
  // Put back as the other tests expect it.
  py::gil_scoped_acquire gil;
  py::object sys_path = py::module_::import("sys").attr("path");
  sys_path.attr("remove")(pre);
  sys_path.attr("remove")(appends);
}

// Writes `count` algorithms other0 ... that each return their input, and
// calls each once.
void CallOthers(const ScratchFolder& folder, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string name = "other" + std::to_string(i);
    folder.Write(name + "/main.py", kEcho);
    ASSERT_EQ(RunPythonScript(name, "main.py", "o", folder.str()), "o") << name;
  }
}

// A script's own folder and .venv stay importable for its later calls and
// for the threads it started, however many algorithms ran since; another
// algorithm's folder is not (it was importable only by chance before).
TEST_F(ScriptTest, AnAlgorithmImportsFromItsOwnFoldersAfterAThousandOthers) {
  folder_.Write(
      "owner/main.py",
      "import os, threading, time\n"
      "here = os.path.dirname(__file__)\n"
      "def imports():\n"
      "    found = []\n"
      "    for name in ('korvel_own_helper', 'korvel_own_envlib',\n"
      "                 'korvel_own_pkg.part', 'korvel_other_only'):\n"
      "        try:\n"
      "            found.append(__import__(name, fromlist=['x']).tag)\n"
      "        except ImportError as e:\n"
      "            found.append(type(e).__name__)\n"
      "    return ' '.join(found)\n"
      "def later():\n"
      "    deadline = time.monotonic() + 30\n"
      "    while not os.path.exists(os.path.join(here, 'go')):\n"
      "        if time.monotonic() > deadline: return\n"
      "        time.sleep(0.005)\n"
      "    with open(os.path.join(here, 'result.tmp'), 'w') as f:\n"
      "        f.write(imports())\n"
      "    os.rename(os.path.join(here, 'result.tmp'), os.path.join(here, "
      "'result'))\n"
      "def process(s):\n"
      "    if s == 'thread':\n"
      "        threading.Thread(target=later, daemon=True).start()\n"
      "        return 'started'\n"
      "    return imports()\n");
  folder_.Write("owner/korvel_own_helper.py", "tag = 'helper'\n");
  folder_.Write("owner/.venv/Lib/site-packages/korvel_own_envlib.py",
                "tag = 'envlib'\n");
  folder_.Write("owner/.venv/Lib/site-packages/korvel_own_pkg/__init__.py", "");
  folder_.Write("owner/.venv/Lib/site-packages/korvel_own_pkg/part.py",
                "tag = 'part'\n");
  folder_.Write("other0/korvel_other_only.py", "tag = 'other'\n");
  ASSERT_EQ(Call("owner", "main.py", "thread"), "started");
  CallOthers(folder_, 1000);

  // The thread imports while another algorithm's call is the last.
  folder_.Write("owner/go", "");
  const auto result = folder_.path() / "owner/result";
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(result) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ifstream in(result);
  std::string from_thread;
  std::getline(in, from_thread);
  EXPECT_EQ(from_thread, "helper envlib part ModuleNotFoundError");

  // The script's own call, lazily, after the thousand; the modules the
  // thread loaded are in sys.modules by now, so fresh names.
  folder_.Write(
      "late/main.py",
      "def process(s):\n"
      "    import korvel_late_helper, korvel_late_envlib\n"
      "    return korvel_late_helper.tag + ' ' + korvel_late_envlib.tag\n");
  folder_.Write("late/korvel_late_helper.py", "tag = 'helper'\n");
  folder_.Write("late/.venv/Lib/site-packages/korvel_late_envlib.py",
                "tag = 'envlib'\n");
  folder_.Write("other1000/main.py", kEcho);
  ASSERT_EQ(Call("late", "main.py", "warm"), "helper envlib");
  py::gil_scoped_acquire gil;
  py::object modules = py::module_::import("sys").attr("modules");
  modules.attr("pop")("korvel_late_helper");
  modules.attr("pop")("korvel_late_envlib");
  {
    py::gil_scoped_release release;
    CallOthers(folder_, 1000);
    EXPECT_EQ(Call("late", "main.py"), "helper envlib");
  }
}

// A script named like a standard module that is not loaded yet stays out
// of sys.modules, and as its folder leaves sys.path with its call, every
// other algorithm's import of the name finds the standard module.
TEST_F(ScriptTest,
       AScriptNamedLikeAStandardModuleReplacesItForNoOtherAlgorithm) {
  {
    py::gil_scoped_acquire gil;
    ASSERT_FALSE(
        py::module_::import("sys").attr("modules").contains("colorsys"))
        << "the test needs a standard module that nothing has imported";
  }
  folder_.Write("shadowing/colorsys.py",
                "def process(s):\n    return 'script'\n");
  folder_.Write("user/main.py",
                "def process(s):\n"
                "    import colorsys\n"
                "    return colorsys.__file__\n");
  EXPECT_EQ(Call("shadowing", "colorsys.py"), "script");
  const std::string found = Call("user", "main.py");
  EXPECT_EQ(found.find(folder_.str()), std::string::npos) << found;
  EXPECT_NE(found.find("python3.13"), std::string::npos) << found;
  EXPECT_EQ(Call("shadowing", "colorsys.py"), "script");
  EXPECT_EQ(Call("user", "main.py"), found);
}

// The road without output hooks, as the bridge's own callers take it: 1,000
// calls that return the same `str` or `bytes` leave its reference count, and
// those of the module and its `process`, where they were (the same for the
// plugin's road: LeakTest.LongLivedObjectsKeepTheirReferenceCounts).
TEST_F(ScriptTest, TheRoadWithoutHooksKeepsNoReference) {
  folder_.Write(
      "counted/main.py",
      "import gc, sys, types\n"
      "TEXT = 'the same text every time'\n"
      "BYTES = b'the same bytes every time'\n"
      "def process(s):\n"
      "    if s == 'text': return TEXT\n"
      "    if s == 'bytes': return BYTES\n"
      "    module = next(m for m in gc.get_referrers(globals())\n"
      "                  if isinstance(m, types.ModuleType))\n"
      "    return ' '.join(str(sys.getrefcount(o))\n"
      "                    for o in (module, process, TEXT, BYTES))\n");
  for (const char* input : {"text", "bytes"}) {
    const std::string before = Call("counted", "main.py", "counts");
    for (int i = 0; i < 1000; ++i) Call("counted", "main.py", input);
    EXPECT_EQ(Call("counted", "main.py", "counts"), before) << input;
  }
}

TEST_F(ScriptTest, ModuleStateLastsAndTheFileIsReadOnce) {
  folder_.Write("state/main.py",
                "count = 0\n"
                "def process(s):\n    global count\n    count += 1\n    return "
                "str(count)\n");
  EXPECT_EQ(Call("state", "main.py"), "1");
  EXPECT_EQ(Call("state", "main.py"), "2");
  folder_.Write("state/main.py", "def process(s):\n    return 'edited'\n");
  EXPECT_EQ(Call("state", "main.py"), "3");
  // The same file spelled another way is the same module.
  EXPECT_EQ(RunPythonScript("state/../state", "./main.py", "", folder_.str()),
            "4");
}

// `process` is looked up once and kept, yet every way a script can give its
// module another `process` (or none) takes effect at the next call.
TEST_F(ScriptTest, RebindingProcessTakesEffectAtTheNextCall) {
  const struct {
    const char* name;
    const char* script;
    std::vector<std::string> outputs;
  } cases[] = {
      {"global",
       "def second(s):\n    return 'second'\n"
       "def process(s):\n    global process\n    process = second\n"
       "    return 'first'\n",
       {"first", "second", "second"}},
      // A name made at run time is equal to the interned one, not the same.
      {"made_name",
       "def process(s):\n"
       "    globals()['pro' + 'cess'.strip()] = lambda s: 'made'\n"
       "    return 'first'\n",
       {"first", "made", "made"}},
      {"deleted",
       "def process(s):\n    del globals()['process']\n    return 'once'\n",
       {"once", "AttributeError: module 'main' has no attribute 'process'"}},
      {"cleared",
       "def process(s):\n    g = globals()\n    kept = dict(g)\n"
       "    g.clear()\n    g.update(kept)\n"
       "    g['process'] = lambda s: 'after clear'\n    return 'cleared'\n",
       {"cleared", "after clear"}},
      {"from_elsewhere",
       "import threading\n"
       "def process(s):\n    def rebind():\n"
       "        globals()['process'] = lambda s: 'rebound'\n"
       "    t = threading.Thread(target=rebind)\n    t.start()\n    t.join()\n"
       "    return 'first'\n",
       {"first", "rebound"}},
      // A module __getattr__ is asked on every call.
      {"module_getattr",
       "calls = []\n"
       "def __getattr__(name):\n    if name != 'process':\n"
       "        raise AttributeError(name)\n    calls.append(1)\n"
       "    n = len(calls)\n    return lambda s: str(n)\n",
       {"1", "2", "3"}},
      {"exec_again",
       "import sys\n"
       "def process(s):\n    source = 'def process(s):\\n    return \\'re\\''\n"
       "    exec(source, globals())\n    return 'first'\n",
       {"first", "re"}},
  };
  for (const auto& c : cases) {
    folder_.Write(std::string(c.name) + "/main.py", c.script);
    for (size_t i = 0; i < c.outputs.size(); ++i) {
      EXPECT_EQ(Call(c.name, "main.py"), c.outputs[i])
          << c.name << ", call " << i;
    }
  }
}

// sys.path is kept between calls, yet a script that binds a new list to it
// (however it does) has the next call's entries go on that list.
TEST_F(ScriptTest, ANewSysPathListTakesTheNextCallsEntries) {
  folder_.Write("first/main.py", kEcho);
  folder_.Write("reader/main.py",
                "import sys\ndef process(s):\n    return sys.path[0]\n");
  const struct {
    const char* name;
    const char* rebinding;
  } cases[] = {
      {"assigned", "sys.path = list(sys.path)"},
      {"set_attribute", "setattr(sys, 'path', list(sys.path))"},
      {"in_the_dict", "vars(sys)['path'] = list(sys.path)"},
      {"made_name", "vars(sys)['pa' + 'th'.strip()] = list(sys.path)"},
  };
  for (const auto& c : cases) {
    folder_.Write(std::string(c.name) + "/main.py",
                  std::string("import sys\ndef process(s):\n    ") +
                      c.rebinding + "\n    return 'rebound'\n");
    ASSERT_EQ(Call("first", "main.py", "x"), "x");
    ASSERT_EQ(Call(c.name, "main.py"), "rebound") << c.name;
    EXPECT_EQ(Call("reader", "main.py"), AlgorithmFolder("reader")) << c.name;
    EXPECT_EQ(SearchPath()[0], AlgorithmFolder("reader")) << c.name;
  }
}

// One module per file, by the file's identity: its links are that module;
// a file that took the place (and maybe the number) of one that is gone is
// a module of its own.
TEST_F(ScriptTest, EveryNameOfAFileIsOneModuleWhileItsFirstNameLasts) {
  const std::string counter =
      "count = 0\n"
      "def process(s):\n"
      "    global count\n"
      "    count += 1\n"
      "    return str(count)\n";
  folder_.Write("linked/main.py", counter);
  std::filesystem::create_directory_symlink(folder_.path() / "linked",
                                            folder_.path() / "folder_link");
  std::filesystem::create_hard_link(folder_.path() / "linked/main.py",
                                    folder_.path() / "linked/hard.py");
  EXPECT_EQ(Call("linked", "main.py"), "1");
  EXPECT_EQ(Call("folder_link", "main.py"), "2");
  EXPECT_EQ(Call("linked", "hard.py"), "3");
  EXPECT_EQ(Call("linked", "main.py"), "4");

  // Moved away: the name it was loaded under is gone, so its new name is a
  // new module.
  folder_.Write("moved/main.py", counter);
  EXPECT_EQ(Call("moved", "main.py"), "1");
  std::filesystem::rename(folder_.path() / "moved", folder_.path() / "arrived");
  EXPECT_EQ(Call("arrived", "main.py"), "1");
  EXPECT_EQ(Call("arrived", "main.py"), "2");
}

// Calls with the same texts repeat no path work, yet what they name on disk
// and through the working folder is looked at afresh each time.
TEST_F(ScriptTest, RepeatedTextsSeeTheFilesAndWorkingFolderOfTheMoment) {
  // A script that appears after a call that missed it, and a .venv after
  // the script's first run.
  EXPECT_EQ(Call("late", "main.py"),
            "Python script not found: " + folder_.str() + "/late/main.py");
  folder_.Write("late/main.py", "def process(s):\n    return 'found'\n");
  EXPECT_EQ(Call("late", "main.py"), "found");
  folder_.MakeFolder("late/.venv");
  ASSERT_EQ(Call("late", "main.py"), "found");
  EXPECT_EQ(SearchPath()[0], AlgorithmFolder("late") + "/.venv/Scripts");

  // A relative folder is resolved against the working folder of the first
  // call with its texts, once: a later change of the working folder moves
  // neither the script nor its sys.path entry. Other texts resolve anew.
  folder_.Write("one/algo/main.py", "def process(s):\n    return 'one'\n");
  folder_.Write("two/algo/main.py", "def process(s):\n    return 'two'\n");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(folder_.path() / "one");
  const std::string in_one = RunPythonScript("algo", "main.py", "", ".");
  std::filesystem::current_path(folder_.path() / "two");
  const std::string in_two = RunPythonScript("algo", "main.py", "", ".");
  const std::vector<std::string> path_in_two = SearchPath();
  const std::string other_text = RunPythonScript("algo", "main.py", "", "./");
  std::filesystem::current_path(before);
  EXPECT_EQ(in_one, "one");
  EXPECT_EQ(in_two, "one");
  EXPECT_EQ(path_in_two[0], folder_.str() + "/one/algo");
  EXPECT_EQ(other_text, "two");

  // More spellings of one file than are remembered stay one module.
  folder_.Write("count/main.py",
                "count = 0\n"
                "def process(s):\n    global count\n    count += 1\n"
                "    return str(count)\n");
  std::string spelling = "count";
  std::string last;
  for (int i = 0; i < 300; ++i) {
    last = RunPythonScript(spelling, "main.py", "", folder_.str());
    spelling += "/.";
  }
  EXPECT_EQ(last, "300");
  EXPECT_EQ(Call("count", "main.py"), "301");
}

TEST_F(ScriptTest, EachScriptFileIsItsOwnModule) {
  folder_.Write("first/main.py", "def process(s):\n    return 'first'\n");
  folder_.Write("second/main.py", "def process(s):\n    return 'second'\n");
  EXPECT_EQ(Call("first", "main.py"), "first");
  EXPECT_EQ(Call("second", "main.py"), "second");
  EXPECT_EQ(Call("first", "main.py"), "first");

  // Named like a module that is already loaded: the script runs, and the
  // loaded module keeps its name.
  folder_.Write("named/json.py", "def process(s):\n    return 'my json'\n");
  folder_.Write("checker/check.py",
                "import json, sys\n"
                "def process(s):\n    return str(hasattr(sys.modules['json'], "
                "'dumps'))\n");
  EXPECT_EQ(Call("checker", "check.py"), "True");
  EXPECT_EQ(Call("named", "json.py"), "my json");
  EXPECT_EQ(Call("checker", "check.py"), "True");

  // A module of the same name in the environment's Scripts does not win.
  folder_.Write("shadowed/.venv/Scripts/algo.py",
                "def process(s):\n    return 'venv'\n");
  folder_.Write("shadowed/algo.py", "def process(s):\n    return 'script'\n");
  EXPECT_EQ(Call("shadowed", "algo.py"), "script");

  // A dotted file name is that file, not a submodule of a package.
  folder_.Write("dotted/tools.extra.py",
                "def process(s):\n    return __name__\n");
  EXPECT_EQ(Call("dotted", "tools.extra.py"), "tools.extra");
}

TEST_F(ScriptTest, ScriptsImportTheirNeighboursAndEnvironment) {
  folder_.Write(
      "deps/main.py",
      "import helper_mod, envlib\n"
      "def process(s):\n    return helper_mod.twice(s) + envlib.tag\n");
  folder_.Write("deps/helper_mod.py", "def twice(s):\n    return s * 2\n");
  folder_.Write("deps/.venv/Lib/site-packages/envlib.py", "tag = '+env'\n");
  EXPECT_EQ(Call("deps", "main.py", "ab"), "abab+env");
}

TEST_F(ScriptTest, OtherKindsOfScriptFiles) {
  folder_.Write("kinds/pkg/__init__.py",
                "from .part import value\n"
                "def process(s):\n    return value + s\n");
  folder_.Write("kinds/pkg/part.py", "value = 'pkg:'\n");
  folder_.Write("kinds/algo.txt",
                "def process(s):\n    return 'source:' + s\n");
  folder_.Write("kinds/noext", "def process(s):\n    return 'noext:' + s\n");
  folder_.MakeFolder("kinds/plainfolder");
  EXPECT_EQ(Call("kinds", "pkg", "x"), "pkg:x");
  EXPECT_EQ(Call("kinds", "algo.txt", "y"), "source:y");
  EXPECT_EQ(Call("kinds", "noext", "z"), "noext:z");
  EXPECT_TRUE(StartsWith(Call("kinds", "plainfolder"),
                         "ModuleNotFoundError: No module named 'plainfolder'"));
  // An empty script name names the algorithm's folder, whose module name is
  // empty.
  EXPECT_EQ(Call("kinds", ""), "ValueError: Empty module name");
}

TEST_F(ScriptTest, CompiledModulesLoadFromTheirFile) {
  folder_.Write("compiled/src/fast.py",
                "def process(s):\n    return 'compiled ' + s\n");
  {
    py::gil_scoped_acquire gil;
    py::module_::import("py_compile")
        .attr("compile")(
            (folder_.path() / "compiled/src/fast.py").string(),
            py::arg("cfile") = (folder_.path() / "compiled/fast.pyc").string());
  }
  EXPECT_EQ(Call("compiled", "fast.pyc", "ok"), "compiled ok");
}

// A NUL ends a name for the system: a text with one would be checked up to
// it and go onto sys.path whole, failing every later import.
TEST_F(ScriptTest, ANulInAPathTextIsRefusedBeforeSysPathIsTouched) {
  folder_.Write("nul/main.py", kEcho);
  const std::vector<std::string> before = SearchPath();
  const struct {
    std::string algorithm, script, folder, shown;
  } cases[] = {
      {std::string("nul\0x", 5), "main.py", folder_.str(), "nul\\x00x"},
      {"nul", std::string("main.py\0", 8), folder_.str(), "main.py\\x00"},
      {"nul", "main.py", folder_.str() + std::string("\0", 1),
       folder_.str() + "\\x00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunCapturingLog(c.algorithm, c.script, "", c.folder).output,
              "Path text holds a NUL character: " + c.shown);
  }
  EXPECT_EQ(SearchPath(), before);
}

// The module is entered into sys.modules under its name only where an
// import of the name would load the very same file.
TEST_F(ScriptTest, SysModulesGetsTheScriptOnlyWhereAnImportFindsIt) {
  const std::string reports_itself =
      "import sys\n"
      "def process(s):\n"
      "    entered = sys.modules.get(__name__)\n"
      "    return str(entered is not None and vars(entered) is globals())\n";
  folder_.Write("free/korvel_free_name.py", reports_itself);
  folder_.Write("pkg/korvel_free_package/__init__.py", reports_itself);
  folder_.Write("dotted/korvel_tools.extra.py", reports_itself);
  folder_.Write("text/korvel_as_text.txt", reports_itself);
  // ntpath is frozen into CPython: an import takes that one.
  folder_.Write("frozen/ntpath.py", reports_itself);
  folder_.Write("shadow/korvel_shadowed.py", reports_itself);
  folder_.Write("shadow/.venv/Scripts/korvel_shadowed.py", reports_itself);
  folder_.Write("both/korvel_both.py", reports_itself);
  {
    py::gil_scoped_acquire gil;
    py::module_::import("py_compile")
        .attr("compile")(
            (folder_.path() / "both/korvel_both.py").string(),
            py::arg("cfile") =
                (folder_.path() / "both/korvel_both.pyc").string());
  }
  const struct {
    const char* algorithm;
    const char* script;
    const char* entered;
  } cases[] = {
      {"free", "korvel_free_name.py", "True"},
      {"pkg", "korvel_free_package", "True"},
      {"dotted", "korvel_tools.extra.py", "False"},
      {"text", "korvel_as_text.txt", "False"},
      {"frozen", "ntpath.py", "False"},
      {"shadow", "korvel_shadowed.py", "False"},
      // An import finds the source beside it first.
      {"both", "korvel_both.pyc", "False"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(c.algorithm, c.script), c.entered) << c.script;
  }
  py::gil_scoped_acquire gil;
  const py::object modules = py::module_::import("sys").attr("modules");
  EXPECT_FALSE(modules.contains("korvel_tools.extra"));
  EXPECT_FALSE(modules.contains("korvel_as_text"));
  if (modules.contains("ntpath")) {
    EXPECT_NE(py::str(modules["ntpath"].attr("__spec__").attr("origin"))
                  .cast<std::string>(),
              (folder_.path() / "frozen/ntpath.py").string());
  }
}

// setuptools and pybind11 name extension modules with a tag:
// fast.cpython-313-x86_64-linux-gnu.so, fast.abi3.so (fast.cp313-win_amd64.pyd
// on Windows). The module is "fast" for each.
TEST_F(ScriptTest, ExtensionModulesWithTaggedNamesLoad) {
  std::vector<std::string> suffixes;
  {
    py::gil_scoped_acquire gil;
    suffixes = py::module_::import("importlib.machinery")
                   .attr("EXTENSION_SUFFIXES")
                   .cast<std::vector<std::string>>();
  }
  ASSERT_GE(suffixes.size(), 2u);
  for (size_t i = 0; i < suffixes.size(); ++i) {
    const std::string algorithm = "ext" + std::to_string(i);
    const std::filesystem::path file =
        folder_.MakeFolder(algorithm) / ("fast" + suffixes[i]);
    std::filesystem::copy_file(KORVEL_TEST_EXTENSION_MODULE, file);
    EXPECT_EQ(Call(algorithm, file.filename().string(), "in"), "extension:in")
        << file;
  }
}

TEST_F(ScriptTest, OneFolderIsOneSearchPathEntryHoweverSpelled) {
  folder_.Write("spelled/sub/main.py", kEcho);
  folder_.MakeFolder("spelled/.venv");
  ASSERT_EQ(Call("spelled", "sub/main.py", "first"), "first");
  const std::vector<std::string> after_first = SearchPath();
  const std::string spellings[] = {"spelled/.",      "spelled//",
                                   "spelled/./.",    "./spelled",
                                   "spelled/sub/..", "spelled///."};
  for (int i = 0; i < 4000; ++i) {
    std::string algorithm = spellings[i % 6];
    for (int k = 0; k < i / 6 % 5; ++k) algorithm += "/.";
    ASSERT_EQ(Call(algorithm, "sub//./main.py", "x"), "x") << algorithm;
  }
  // A relative folder names the same folder too.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(folder_.path());
  const std::string relative =
      RunPythonScript("spelled", "sub/main.py", "rel", ".");
  std::filesystem::current_path(before);
  EXPECT_EQ(relative, "rel");
  EXPECT_EQ(SearchPath(), after_first);
  const std::string venv = AlgorithmFolder("spelled") + "/.venv";
  EXPECT_EQ(after_first[0], venv + "/Scripts");
  EXPECT_EQ(after_first[1], AlgorithmFolder("spelled") + "/sub");
  EXPECT_EQ(after_first[9], venv + "/Lib/site-packages");
}

// What stops the status query of the script or its .venv is said in korvel's
// own words, with the path and the system's reason.
TEST_F(ScriptTest, PathsThatCannotBeExaminedSaySoWithTheReason) {
  const auto loop = folder_.path() / "loopy";
  std::filesystem::create_symlink(loop, loop);
  folder_.Write("envloop/main.py", kEcho);
  std::filesystem::create_symlink(folder_.path() / "envloop/.venv",
                                  folder_.path() / "envloop/.venv");
  const std::string long_name(300, 'n');
  folder_.MakeFolder("a1");
  const std::string loops = "Too many levels of symbolic links";
  const struct {
    std::string algorithm, script, text;
  } cases[] = {
      {"loopy", "main.py",
       "Cannot examine " + folder_.str() + "/loopy/main.py: " + loops},
      {"", "loopy", "Cannot examine " + folder_.str() + "/loopy: " + loops},
      {"envloop", "main.py",
       "Cannot examine " + folder_.str() + "/envloop/.venv: " + loops},
      {"a1", long_name,
       "Cannot examine " + folder_.str() + "/a1/" + long_name +
           ": File name too long"},
      // Bytes that are no UTF-8 are escaped: every failure text is UTF-8.
      {"\xFF\xFE", "main.py",
       "Python script not found: " + folder_.str() + "/\\xFF\\xFE/main.py"},
  };
  for (const auto& c : cases) {
    const LoggedRun run =
        RunCapturingLog(c.algorithm, c.script, "", folder_.str());
    EXPECT_EQ(run.output, c.text);
    EXPECT_EQ(run.log, "Python call failed: " + c.text + "\n");
  }
}

TEST_F(ScriptTest, ScriptThreadsRunBetweenCalls) {
  // The thread leaves a file once it has run 20 rounds. The test waits for
  // it without calling Python: only a GIL that is free between calls lets
  // the thread get there.
  folder_.Write(
      "threads/ticker.py",
      "import os, threading, time\n"
      "def tick(done):\n"
      "    for _ in range(20):\n"
      "        time.sleep(0.001)\n"
      "    open(done, 'w').close()\n"
      "def process(done):\n"
      "    threading.Thread(target=tick, args=(done,), daemon=True).start()\n"
      "    return 'started'\n");
  const std::filesystem::path done = folder_.path() / "threads" / "done";
  ASSERT_EQ(Call("threads", "ticker.py", done.string()), "started");
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(done) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(std::filesystem::exists(done));
}

// Interrupt from another thread, as korvel's timer and cancel call it.
TEST_F(ScriptTest, AnInterruptionStopsTheCallItNamesAndOnlyThatOne) {
  folder_.Write(
      "spin/main.py",
      "log = []\n"
      "def process(s):\n"
      "    if s == 'log':\n"
      "        return ','.join(log)\n"
      "    open(s, 'w').close()  # the interrupter waits for this mark\n"
      "    try:\n"
      "        try:\n"
      "            while True:\n"
      "                pass\n"
      "        except Exception:\n"
      "            log.append('caught')\n"
      "    except BaseException as e:\n"
      "        log.append(type(e).__module__ + '.' + type(e).__name__)\n"
      "        raise\n"
      "    finally:\n"
      "        log.append('finally')\n");
  const std::string folder = folder_.str();
  const std::filesystem::path mark = folder_.path() / "spin" / "spinning";
  const std::string mark_text = mark.string();
  const bridge::Call spin{folder,    kRuntimeFolder, "spin",
                          "main.py", mark_text,      {}};
  const bridge::CallId id = NextCallId();
  std::thread interrupter([id, mark] {
    // Only once the script is inside its `try`, however slow the start (a
    // sanitizer build on a loaded machine).
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(mark) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bridge::Interrupt(id + 1000, "not this call");  // another call: no effect
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bridge::Interrupt(id, "stop now");
  });
  const bridge::Outcome outcome = bridge::Run(spin, id);
  interrupter.join();
  EXPECT_EQ(outcome.kind, bridge::OutcomeKind::kInterrupted);
  EXPECT_EQ(outcome.text, "stop now");
  // korvel.Interrupted passed `except Exception`; `finally` ran; the module
  // lives on.
  const bridge::Call log{folder, kRuntimeFolder, "spin", "main.py", "log", {}};
  EXPECT_EQ(bridge::Run(log, NextCallId()).text, "korvel.Interrupted,finally");
  // A call named before it begins does not run at all.
  const bridge::CallId early = NextCallId();
  bridge::Interrupt(early, "too late");
  const bridge::Outcome skipped = bridge::Run(spin, early);
  EXPECT_EQ(skipped.kind, bridge::OutcomeKind::kInterrupted);
  EXPECT_EQ(skipped.text, "too late");
  EXPECT_EQ(bridge::Run(log, NextCallId()).text, "korvel.Interrupted,finally");
}

// The moments of a Run that no script code marks: just before `process` is
// called (its input read) and while its result is converted (the output
// taken). An interruption there ends the call, at the script's first
// instruction or once the conversion is done, and the interruption left
// pending reaches no later call.
TEST_F(ScriptTest, AnInterruptionAroundProcessEndsItsCallOnly) {
  folder_.Write("around/main.py",
                "calls = []\n"
                "def process(s):\n"
                "    calls.append(s)\n"
                "    return ','.join(calls)\n");
  struct Moment {
    bridge::CallId id;
    bool in_conversion;
  };
  bridge::CallHooks hooks;
  hooks.texts_read = [](void* context) {
    const auto& moment = *static_cast<Moment*>(context);
    if (!moment.in_conversion) bridge::Interrupt(moment.id, "before");
  };
  hooks.take_output = [](void* context, std::string_view) {
    const auto& moment = *static_cast<Moment*>(context);
    if (moment.in_conversion) bridge::Interrupt(moment.id, "converting");
    return false;
  };
  const std::string folder = folder_.str();
  const auto run = [&](const std::string& input, bool in_conversion) {
    Moment moment{NextCallId(), in_conversion};
    hooks.context = &moment;
    return bridge::Run(
        bridge::Call{folder, kRuntimeFolder, "around", "main.py", input, hooks},
        moment.id);
  };
  const bridge::Outcome before = run("first", false);
  EXPECT_EQ(before.kind, bridge::OutcomeKind::kInterrupted);
  EXPECT_EQ(before.text, "before");
  const bridge::Outcome converting = run("second", true);
  EXPECT_EQ(converting.kind, bridge::OutcomeKind::kInterrupted);
  EXPECT_EQ(converting.text, "converting");
  // The first never ran; the second ran to its end.
  EXPECT_EQ(Call("around", "main.py", "third"), "second,third");
}

}  // namespace
}  // namespace korvel_test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new korvel_test::InterpreterEnvironment);
  const int result = RUN_ALL_TESTS();
  // The bridge finalises only when asked (korvel's Python thread asks).
  korvel::bridge::Finalize();
  return result;
}
