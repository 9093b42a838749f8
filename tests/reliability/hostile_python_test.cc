// What Python code that runs while korvel works on the interpreter's objects
// can do to them: entries of sys.path whose comparison changes sys.path, a
// sys.path that is no list or gone, a module table and suffix list replaced.
// Through the export and the test engine: each call gets one reply, and the
// calls after it are served.

#include <gtest/gtest.h>
#include <korvel/korvel_plugin_c_api.h>

#include <string>

#include "common/scratch_folder.h"
#include "plugin/channel_client.h"

namespace korvel_test {
namespace {

using Kind = Reply::Kind;

constexpr char kRuntimeFolder[] = "/opt/korvel-rt";
constexpr char kEcho[] = "def process(s):\n    return s\n";

// Plants an entry at the front of sys.path whose comparison (or hash) runs an
// action once, the first time korvel compares it; "restore" puts back the
// sys.path of before. The input is "<kind>:<action>".
constexpr char kPlanter[] = R"py(
import sys, threading

saved = None

def _clear_on_another_thread():
    # Waits with the GIL released while another thread empties the list.
    done = threading.Event()
    def clear():
        sys.path.clear()
        done.set()
    threading.Thread(target=clear).start()
    done.wait()

ACTIONS = {
    "clear": lambda entry: sys.path.clear(),
    "shrink": lambda entry: sys.path.__delitem__(slice(1, None)),
    "remove_self": lambda entry: sys.path.remove(entry),
    "grow": lambda entry: sys.path.extend(["/nonexistent/korvel"] * 10000),
    "replace": lambda entry: setattr(sys, "path", []),
    "gil": lambda entry: _clear_on_another_thread(),
}

class _Armed:
    def _fire(self):
        if self.action is not None:
            action, self.action = self.action, None
            if action == "raise":
                raise ValueError("hostile entry")
            ACTIONS[action](self)

class Entry(_Armed):
    def __init__(self, action):
        self.action = action
    def __eq__(self, other):
        self._fire()
        return False
    def __hash__(self):
        self._fire()
        return 0

class Text(str, _Armed):
    def __new__(cls, action):
        made = super().__new__(cls, "/nonexistent/hostile")
        made.action = action
        return made
    def __eq__(self, other):
        self._fire()
        return False
    __hash__ = str.__hash__

def process(s):
    global saved
    if s == "restore":
        sys.path = list(saved)
        return "restored"
    saved = list(sys.path)
    kind, action = s.split(":")
    sys.path.insert(0, (Entry if kind == "object" else Text)(action))
    return "planted"
)py";

class HostilePythonTest : public testing::Test {
 protected:
  HostilePythonTest() {
    KorvelPluginCApiRegisterWithRegistrar(engine_.registrar());
    folder_.Write("echo/main.py", kEcho);
    folder_.Write("planter/main.py", kPlanter);
  }

  Reply Call(const std::string& algorithm, const std::string& input,
             const std::string& script = "main.py") {
    return Send(engine_, "pythonCall",
                PythonCallArguments(folder_.str(), kRuntimeFolder, algorithm,
                                    script, input));
  }

  flutter_test_engine::TestEngine engine_;
  ScratchFolder folder_;
};

TEST_F(HostilePythonTest, SearchPathEntriesThatChangeTheListWhenCompared) {
  const struct {
    const char* action;
    bool fails;  // the call that compares the entry fails with its error
  } actions[] = {
      {"clear", false}, {"shrink", false},  {"remove_self", false},
      {"grow", false},  {"replace", false}, {"gil", false},
      {"raise", true},
  };
  for (const char* kind : {"object", "str"}) {
    for (const auto& a : actions) {
      const std::string name = std::string(kind) + ":" + a.action;
      SCOPED_TRACE(name);
      ASSERT_EQ(Call("planter", name).text(), "planted");
      // The echo script's folder is not at the front: korvel compares the
      // planted entry with it.
      testing::internal::CaptureStderr();
      const Reply compared = Call("echo", "after " + name);
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(compared.response_count, 1);
      EXPECT_EQ(compared.kind, Kind::kSuccess);
      if (a.fails) {
        EXPECT_EQ(compared.text().rfind("ValueError: hostile entry", 0), 0u)
            << compared.text();
      } else {
        EXPECT_EQ(compared.text(), "after " + name);
      }
      EXPECT_EQ(Call("echo", "again").text(), "again");
      ASSERT_EQ(Call("planter", "restore").text(), "restored");
      EXPECT_EQ(Call("echo", "restored").text(), "restored");
    }
  }
}

// What korvel reads from the interpreter while it loads a script: the
// module suffixes and the finders of sys.meta_path, changed by a script.
constexpr char kSaboteur[] = R"py(
import importlib.machinery as machinery, sys

class RaisingFinder:
    def find_spec(self, name, path=None, target=None):
        raise RuntimeError("finder fails")

class GrowingFinder:
    def find_spec(self, name, path=None, target=None):
        sys.meta_path.append(GrowingFinder())
        return None

saved = (list(machinery.EXTENSION_SUFFIXES), list(sys.meta_path),
         machinery.all_suffixes)

def process(s):
    if s == "repair":
        machinery.EXTENSION_SUFFIXES[:] = saved[0]
        sys.meta_path[:] = saved[1]
        machinery.all_suffixes = saved[2]
    elif s == "suffixes_gone":
        machinery.all_suffixes = lambda: None
    elif s == "suffix_not_text":
        machinery.EXTENSION_SUFFIXES.append(42)
    elif s == "suffix_with_nul":
        machinery.EXTENSION_SUFFIXES.insert(0, ".py\0")
    elif s == "finder_raises":
        sys.meta_path.insert(0, RaisingFinder())
    elif s == "finder_grows_the_list":
        sys.meta_path.insert(0, GrowingFinder())
    return s
)py";

TEST_F(HostilePythonTest,
       ChangedSuffixesAndFindersFailNoMoreThanTheLoadsTheyBreak) {
  folder_.Write("saboteur/main.py", kSaboteur);
  const struct {
    const char* change;
    const char* reply;  // of a call that loads a script afterwards
  } cases[] = {
      {"suffixes_gone", "TypeError: 'NoneType' object is not iterable"},
      {"suffix_not_text", "loaded"},
      {"suffix_with_nul", "loaded"},
      // A finder that fails keeps the module out of sys.modules only.
      {"finder_raises", "loaded"},
      {"finder_grows_the_list", "loaded"},
  };
  int fresh = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    ASSERT_EQ(Call("saboteur", c.change).text(), c.change);
    const std::string algorithm = "fresh" + std::to_string(fresh++);
    folder_.Write(algorithm + "/main.py",
                  "def process(s):\n    return 'loaded'\n");
    testing::internal::CaptureStderr();
    const Reply reply = Call(algorithm, "");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.response_count, 1);
    EXPECT_EQ(reply.text().rfind(c.reply, 0), 0u) << reply.text();
    ASSERT_EQ(Call("saboteur", "repair").text(), "repair");
    EXPECT_EQ(Call(algorithm, "").text(), "loaded");
  }
}

}  // namespace
}  // namespace korvel_test
