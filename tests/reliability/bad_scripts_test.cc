// Scripts that misbehave in the ways an app's own Python is likely to: each
// call still gets exactly one reply, through the export and the test engine as
// in an app, and the interpreter keeps serving the calls after it.

#include <gtest/gtest.h>
#include <korvel/korvel_plugin_c_api.h>
#include <signal.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/scratch_folder.h"
#include "plugin/channel_client.h"

namespace korvel_test {
namespace {

using Kind = Reply::Kind;

constexpr char kRuntimeFolder[] = "/opt/korvel-rt";
constexpr char kEcho[] = "def process(s):\n    return s\n";

// Any line of the client wrapper's about a call without exactly one reply.
bool HasReplyMisuse(const std::string& log) {
  return IsNoReplyLine(log) || IsSecondReplyLine(log);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

class BadScriptTest : public testing::Test {
 protected:
  BadScriptTest() {
    KorvelPluginCApiRegisterWithRegistrar(engine_.registrar());
    folder_.Write("echo/main.py", kEcho);
  }

  Reply Call(const std::string& algorithm, const std::string& input = "hi") {
    return Send(engine_, "pythonCall",
                PythonCallArguments(folder_.str(), kRuntimeFolder, algorithm,
                                    "main.py", input));
  }

  // Runs `algorithm` with stderr captured: checks that it got one success
  // reply and no misuse line, and that a good call right after it works.
  Reply CallAndGoOn(const std::string& algorithm) {
    testing::internal::CaptureStderr();
    Reply reply = Call(algorithm);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.response_count, 1) << algorithm;
    EXPECT_EQ(reply.kind, Kind::kSuccess) << algorithm;
    EXPECT_FALSE(HasReplyMisuse(log)) << algorithm << ": " << log;
    const Reply after = Call("echo", "still here");
    EXPECT_EQ(after.response_count, 1) << algorithm;
    EXPECT_EQ(after.text(), "still here") << "after " << algorithm;
    return reply;
  }

  flutter_test_engine::TestEngine engine_;
  ScratchFolder folder_;
};

TEST_F(BadScriptTest, AProcessThatRaisesAnythingRepliesWithTheError) {
  const struct {
    const char* name;
    const char* script;
    const char* text;  // the reply begins with it
  } cases[] = {
      {"system_exit", "def process(s):\n    raise SystemExit(3)\n",
       "SystemExit: 3"},
      {"sys_exit", "import sys\ndef process(s):\n    sys.exit('bye ' + s)\n",
       "SystemExit: bye hi"},
      {"bare_system_exit", "def process(s):\n    raise SystemExit\n",
       "SystemExit"},
      {"keyboard_interrupt", "def process(s):\n    raise KeyboardInterrupt\n",
       "KeyboardInterrupt"},
      // Ctrl+C as the process gets it, in a script that imports the signal
      // module: the module installs Python's handler when it is imported
      // (korvel's start-up installs none), which turns the signal into an
      // exception instead of its default action, ending the app.
      {"sigint",
       "import signal\ndef process(s):\n    "
       "signal.raise_signal(signal.SIGINT)\n",
       "KeyboardInterrupt"},
      {"recursion", "def process(s):\n    return process(s)\n",
       "RecursionError: maximum recursion depth exceeded"},
      // Recursion inside the interpreter's C code rather than in frames.
      {"c_recursion",
       "import json\ndef process(s):\n"
       "    x = []\n"
       "    for _ in range(200000):\n"
       "        x = [x]\n"
       "    return json.dumps(x)\n",
       "RecursionError: maximum recursion depth exceeded"},
      // The error's own text cannot be had: still one reply.
      {"str_raises",
       "class E(Exception):\n"
       "    def __str__(self):\n"
       "        raise RuntimeError('no text')\n"
       "def process(s):\n    raise E()\n",
       "E: "},
      {"str_recurses",
       "class E(Exception):\n"
       "    def __str__(self):\n"
       "        return str(self)\n"
       "def process(s):\n    raise E()\n",
       "E: "},
      {"str_surrogate",
       "class E(Exception):\n"
       "    def __str__(self):\n"
       "        return 'bad \\udc80 text'\n"
       "def process(s):\n    raise E()\n",
       "E: bad \\udc80 text"},
  };
  for (const auto& c : cases) {
    folder_.Write(std::string(c.name) + "/main.py", c.script);
    const Reply reply = CallAndGoOn(c.name);
    EXPECT_TRUE(StartsWith(reply.text(), c.text))
        << c.name << ": " << reply.text().substr(0, 300);
  }
}

TEST_F(BadScriptTest, AResultThatIsNotTextIsRefusedWithItsType) {
  const struct {
    const char* name;
    const char* result;
    const char* type;
  } cases[] = {
      {"none", "None", "<class 'NoneType'>"},
      {"int", "42", "<class 'int'>"},
      {"float", "1.5", "<class 'float'>"},
      {"list", "[s]", "<class 'list'>"},
      // A str that UTF-8 cannot hold.
      {"lone_surrogate", "'a\\ud800b'", "<class 'str'>"},
  };
  for (const auto& c : cases) {
    folder_.Write(
        std::string(c.name) + "/main.py",
        std::string("def process(s):\n    return ") + c.result + "\n");
    const Reply reply = CallAndGoOn(c.name);
    EXPECT_EQ(reply.text(),
              std::string("Unable to cast Python instance of type ") + c.type +
                  " to C++ type '?' (#define "
                  "PYBIND11_DETAILED_ERROR_MESSAGES or compile in "
                  "debug mode for details)")
        << c.name;
  }
}

TEST_F(BadScriptTest, SubclassesOfTextAndBytesReplyWithTheirValue) {
  // What the object holds, not what its overridden methods would say.
  folder_.Write("str_subclass/main.py",
                "class Text(str):\n"
                "    def __str__(self): return 'other'\n"
                "    def encode(self, *a, **k): return b'other'\n"
                "    def __len__(self): return 0\n"
                "def process(s):\n    return Text('sub:' + s)\n");
  folder_.Write("bytes_subclass/main.py",
                "class Raw(bytes):\n"
                "    def __bytes__(self): return b'other'\n"
                "def process(s):\n    return Raw(b'raw\\xff' + s.encode())\n");
  EXPECT_EQ(CallAndGoOn("str_subclass").text(), "sub:hi");
  EXPECT_EQ(CallAndGoOn("bytes_subclass").text(), "raw\xffhi");
}

TEST_F(BadScriptTest, AModuleThatExitsWhileImportedRepliesEachTime) {
  const struct {
    const char* name;
    const char* raise;
    const char* text;
  } cases[] = {
      {"import_exit", "raise SystemExit('leaving at import')",
       "SystemExit: leaving at import"},
      {"import_interrupt", "raise KeyboardInterrupt('stop')",
       "KeyboardInterrupt: stop"},
  };
  for (const auto& c : cases) {
    folder_.Write(std::string(c.name) + "/main.py",
                  std::string(c.raise) + "\n" + kEcho);
    // A failed import leaves no half-made module behind: the next call runs
    // the module again and fails the same way.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const Reply reply = CallAndGoOn(c.name);
      EXPECT_TRUE(StartsWith(reply.text(), c.text))
          << c.name << " #" << attempt << ": " << reply.text();
    }
  }
}

volatile std::sig_atomic_t host_sigints = 0;
extern "C" void CountHostSigint(int) { host_sigints = host_sigints + 1; }

class SigintTest : public BadScriptTest {
 protected:
  // Run in a process of its own, which starts with SIGINT's default action
  // as a host does. Returns the exit status: 0, or which check failed.
  int SigintBetweenCalls() {
    std::signal(SIGINT, SIG_DFL);
    if (Call("echo", "before").text() != "before") return 1;
    struct sigaction action;
    if (sigaction(SIGINT, nullptr, &action) != 0 ||
        action.sa_handler != SIG_DFL) {
      std::fprintf(stderr, "the interpreter installed a SIGINT handler\n");
      return 2;
    }
    std::signal(SIGINT, &CountHostSigint);
    if (std::raise(SIGINT) != 0 || host_sigints != 1) return 3;
    const std::string after = Call("echo", "after").text();
    if (after != "after") {
      std::fprintf(stderr, "the call after the SIGINT: %s\n", after.c_str());
      return 4;
    }
    return 0;
  }
};

// The interpreter's start-up leaves SIGINT as it found it, and a SIGINT
// between calls goes to the host's own handler, failing no call. (Python's
// handler, installed at start-up before, noted it and failed the next call
// with KeyboardInterrupt.)
TEST_F(SigintTest, ASigintBetweenCallsIsTheHostsAndFailsNoCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(SigintBetweenCalls()), testing::ExitedWithCode(0), "");
}

// Reading a pipe as a script would wait for a writer for ever, reading a
// device like /dev/zero would not end until memory runs out: neither is
// read, and the reply comes at once.
TEST_F(BadScriptTest, AScriptThatIsNeitherFileNorFolderIsRefusedAtOnce) {
  const std::filesystem::path fifo = folder_.MakeFolder("odd") / "fifo.py";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", folder_.path() / "odd/zero.py");
  const std::filesystem::path package_init =
      folder_.MakeFolder("odd/pkg") / "__init__.py";
  ASSERT_EQ(mkfifo(package_init.c_str(), 0600), 0);
  // The bytecode cache of a source script, which its loader reads first.
  folder_.Write("odd/cached.py", kEcho);
  const std::filesystem::path cache =
      folder_.MakeFolder("odd/__pycache__") / "cached.cpython-313.pyc";
  ASSERT_EQ(mkfifo(cache.c_str(), 0600), 0);
  const std::string odd = folder_.str() + "/odd/";
  const struct {
    std::string script;
    std::string text;
  } cases[] = {
      {"fifo.py",
       "Python script is a pipe, not a file or a folder: " + odd + "fifo.py"},
      {"zero.py",
       "Python script is a character device, not a file or a folder: " + odd +
           "zero.py"},
      {"/dev/zero",
       "Python script is a character device, not a file or a folder: "
       "/dev/zero"},
      {"pkg", "ImportError: Cannot load 'pkg': '" + odd +
                  "pkg/__init__.py' is not a file"},
      {"cached.py", "ImportError: Cannot load 'cached': '" + odd +
                        "__pycache__/cached.cpython-313.pyc' is not a file"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    const Reply reply = Send(engine_, "pythonCall",
                             PythonCallArguments(folder_.str(), kRuntimeFolder,
                                                 "odd", c.script, ""));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.response_count, 1) << c.script;
    EXPECT_FALSE(HasReplyMisuse(log)) << log;
    EXPECT_TRUE(StartsWith(reply.text(), c.text)) << reply.text();
    EXPECT_EQ(Call("echo", "next").text(), "next") << "after " << c.script;
  }
}

TEST_F(BadScriptTest, AHugeResultArrivesWhole) {
  constexpr size_t kSize = size_t{300} << 20;
  folder_.Write("huge/main.py",
                "def process(s):\n    return 'x' * (300 << 20) + 'end'\n");
  const Reply reply = CallAndGoOn("huge");
  const std::string& text = std::get<std::string>(reply.value);
  ASSERT_EQ(text.size(), kSize + 3);
  EXPECT_EQ(text.find_first_not_of('x'), kSize);
  EXPECT_EQ(text.compare(kSize, 3, "end"), 0);
}

}  // namespace
}  // namespace korvel_test
