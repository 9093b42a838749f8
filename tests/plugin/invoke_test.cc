// "pythonInvoke" end to end: codec values into the script and back, its
// failures as error replies with codes and details, and the limits, cancel
// and queue it shares with "pythonCall".

#include <gtest/gtest.h>
#include <korvel/korvel_plugin_c_api.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channel_client.h"
#include "common/scratch_folder.h"

namespace korvel_test {
namespace {

using flutter::EncodableList;
using Kind = Reply::Kind;

constexpr char kRuntimeFolder[] = "/opt/korvel-rt";

EncodableValue Text(const char* text) { return EncodableValue(text); }

EncodableValue InvokeArguments(const std::string& folder,
                               const std::string& algorithm,
                               const std::string& script, EncodableValue input,
                               int64_t timeout_ms = 0) {
  EncodableMap map{
      {Text("algorithmFolder"), EncodableValue(folder)},
      {Text("pythonFolder"), Text(kRuntimeFolder)},
      {Text("algorithmName"), EncodableValue(algorithm)},
      {Text("scriptName"), EncodableValue(script)},
      {Text("input"), std::move(input)},
  };
  if (timeout_ms != 0) map[Text("timeoutMs")] = EncodableValue(timeout_ms);
  return EncodableValue(std::move(map));
}

const EncodableValue* Entry(const EncodableValue& map, const char* key) {
  const auto* entries = std::get_if<EncodableMap>(&map);
  if (entries == nullptr) return nullptr;
  auto found = entries->find(Text(key));
  return found == entries->end() ? nullptr : &found->second;
}

std::string TextEntry(const EncodableValue& map, const char* key) {
  const EncodableValue* entry = Entry(map, key);
  const auto* text = entry ? std::get_if<std::string>(entry) : nullptr;
  return text ? *text : std::string("<none>");
}

// A list nested `depth` deep around an empty list.
EncodableValue Nested(size_t depth) {
  EncodableValue value{EncodableList{}};
  for (size_t i = 1; i < depth; ++i)
    value = EncodableValue(EncodableList{value});
  return value;
}

using Pending = flutter_test_engine::TestEngine::PendingDelivery;

class InvokeTest : public testing::Test {
 protected:
  InvokeTest() {
    KorvelPluginCApiRegisterWithRegistrar(engine_.registrar());
    folder_.Write("echo/main.py", "def process(value):\n    return value\n");
  }

  Reply Invoke(const std::string& algorithm, EncodableValue input,
               const std::string& script = "main.py") {
    return Send(
        engine_, "pythonInvoke",
        InvokeArguments(folder_.str(), algorithm, script, std::move(input)));
  }

  // Waits until a script has written `file`, for a minute at most (a script
  // that failed before it would leave the test waiting for ever); returns
  // whether it is there.
  static bool WaitForFile(const std::filesystem::path& file) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!std::filesystem::exists(file) &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::filesystem::exists(file);
  }

  // Writes "spin/main.py": `process(path)` writes the file `path`, spins
  // until interrupted and removes the file in its `finally`; `process(None)`
  // returns at once.
  void WriteSpinScript() {
    folder_.Write("spin/main.py",
                  "import pathlib\n"
                  "last = None\n"
                  "def process(v):\n"
                  "    global last\n"
                  "    if v is None:\n"
                  "        return None\n"
                  "    if v == 'last':\n"
                  "        return last\n"
                  "    try:\n"
                  "        pathlib.Path(v).write_text('x')\n"
                  "        while True:\n"
                  "            pass\n"
                  "    except BaseException as e:\n"
                  "        last = str(e)\n"
                  "        raise\n"
                  "    finally:\n"
                  "        pathlib.Path(v).unlink()\n");
  }

  // Posts a spinning invoke that writes `running`, and an echo queued behind
  // it.
  std::pair<Pending, Pending> PostSpinAndEcho(
      const std::filesystem::path& running) {
    Pending spinning = Post(engine_, "pythonInvoke",
                            InvokeArguments(folder_.str(), "spin", "main.py",
                                            EncodableValue(running.string())));
    Pending queued = Post(
        engine_, "pythonInvoke",
        InvokeArguments(folder_.str(), "echo", "main.py", EncodableValue(1)));
    return {spinning, queued};
  }

  flutter_test_engine::TestEngine engine_;
  ScratchFolder folder_;
};

// Every codec value goes in and comes back as it was, and the reply is the
// codec's own envelope byte for byte, whatever the padding before the input
// in its message (an entry of 0 to 7 bytes moves it).
TEST_F(InvokeTest, EveryCodecValueComesBackAsItWent) {
  std::vector<uint8_t> every_byte(256);
  for (int i = 0; i < 256; ++i) every_byte[i] = static_cast<uint8_t>(i);
  const EncodableValue values[] = {
      EncodableValue(),
      EncodableValue(true),
      EncodableValue(false),
      EncodableValue(0),
      EncodableValue(std::numeric_limits<int32_t>::min()),
      EncodableValue(std::numeric_limits<int32_t>::max()),
      EncodableValue(int64_t{std::numeric_limits<int32_t>::max()} + 1),
      EncodableValue(std::numeric_limits<int64_t>::min()),
      EncodableValue(std::numeric_limits<int64_t>::max()),
      EncodableValue(0.0),
      EncodableValue(-0.0),
      EncodableValue(1e308),
      EncodableValue(std::numeric_limits<double>::infinity()),
      EncodableValue(std::numeric_limits<double>::denorm_min()),
      Text(""),
      EncodableValue(
          std::string("a\0b\xC3\xBC\xE2\x82\xAC\xF0\x9D\x84\x9E", 13)),
      EncodableValue(std::string(70000, 'z')),
      EncodableValue(std::vector<uint8_t>{}),
      EncodableValue(every_byte),
      EncodableValue(std::vector<int32_t>{}),
      EncodableValue(
          std::vector<int32_t>{std::numeric_limits<int32_t>::min(), -1, 0, 7}),
      EncodableValue(
          std::vector<int64_t>{std::numeric_limits<int64_t>::min(), 3}),
      EncodableValue(std::vector<float>{1.5f, -0.0f, 3e38f}),
      EncodableValue(std::vector<double>{}),
      EncodableValue(std::vector<double>{0.1, -2.5, 1e-300}),
      EncodableValue(EncodableList{}),
      EncodableValue(EncodableMap{}),
      EncodableValue(EncodableList{
          EncodableValue(1), Text("x"), EncodableValue(std::vector<double>{1}),
          EncodableValue(EncodableList{EncodableValue(2.5), EncodableValue()}),
          EncodableValue(EncodableMap{
              {Text("k"), EncodableValue(std::vector<float>{2})},
              {EncodableValue(7), EncodableValue(std::vector<int64_t>{9})},
              {EncodableValue(2.5), EncodableValue(false)},
              {EncodableValue(std::vector<uint8_t>{1}), Text("bytes key")},
          })}),
      // As deep as the codec allows inside the arguments map.
      Nested(511),
  };
  const auto& codec = flutter::StandardMethodCodec::GetInstance();
  for (size_t pad = 0; pad < 8; ++pad) {
    for (const EncodableValue& value : values) {
      EncodableValue arguments =
          InvokeArguments(folder_.str(), "echo", "main.py", value);
      std::get<EncodableMap>(arguments)[Text("aa")] =
          EncodableValue(std::string(pad, 'p'));
      const auto delivery = engine_.DeliverAndWait(
          "korvel", EncodeCall("pythonInvoke", arguments), kReplyWait);
      const Reply reply = Decode(delivery);
      ASSERT_EQ(reply.kind, Kind::kSuccess) << reply.code << reply.message;
      EXPECT_EQ(reply.value, value);
      EXPECT_EQ(delivery.response, *codec.EncodeSuccessEnvelope(&value))
          << "pad " << pad;
      EXPECT_EQ(reply.response_count, 1);
    }
  }
}

// What each codec value is in Python.
TEST_F(InvokeTest, TheScriptGetsPythonsOwnTypes) {
  folder_.Write("kind/main.py",
                "def process(v):\n"
                "    if isinstance(v, memoryview):\n"
                "        return ['memoryview', v.format, v.readonly, list(v)]\n"
                "    if isinstance(v, dict):\n"
                "        return ['dict', sorted(map(repr, v.items()))]\n"
                "    return [type(v).__name__, repr(v)]\n");
  auto list = [](std::initializer_list<EncodableValue> items) {
    return EncodableValue(EncodableList(items));
  };
  const struct {
    EncodableValue input;
    EncodableValue seen;
  } cases[] = {
      {EncodableValue(), list({Text("NoneType"), Text("None")})},
      {EncodableValue(true), list({Text("bool"), Text("True")})},
      {EncodableValue(int64_t{1} << 40),
       list({Text("int"), Text("1099511627776")})},
      {EncodableValue(2.0), list({Text("float"), Text("2.0")})},
      {Text("\xC3\xBC"), list({Text("str"), Text("'\xC3\xBC'")})},
      {EncodableValue(std::vector<uint8_t>{0, 255}),
       list({Text("bytes"), Text("b'\\x00\\xff'")})},
      {EncodableValue(std::vector<int32_t>{-1, 2}),
       list({Text("memoryview"), Text("i"), EncodableValue(true),
             list({EncodableValue(-1), EncodableValue(2)})})},
      {EncodableValue(std::vector<int64_t>{int64_t{1} << 40}),
       list({Text("memoryview"), Text("q"), EncodableValue(true),
             list({EncodableValue(int64_t{1} << 40)})})},
      {EncodableValue(std::vector<float>{0.5f}),
       list({Text("memoryview"), Text("f"), EncodableValue(true),
             list({EncodableValue(0.5)})})},
      {EncodableValue(std::vector<double>{0.25}),
       list({Text("memoryview"), Text("d"), EncodableValue(true),
             list({EncodableValue(0.25)})})},
      {list({EncodableValue(1)}), list({Text("list"), Text("[1]")})},
      {EncodableValue(EncodableMap{{EncodableValue(1), Text("a")}}),
       list({Text("dict"), list({Text("(1, 'a')")})})},
  };
  for (const auto& c : cases) {
    const Reply reply = Invoke("kind", c.input);
    ASSERT_EQ(reply.kind, Kind::kSuccess) << reply.code << reply.message;
    EXPECT_EQ(reply.value, c.seen);
  }
}

// Python values beyond the ones that came in: tuples, bytearrays, buffers of
// a typed list's format (array, memoryview, of more than one dimension),
// int subclasses, and ints that need 64 bits.
TEST_F(InvokeTest, PythonValuesBecomeTheirCodecValues) {
  folder_.Write(
      "out/main.py",
      "import array, enum\n"
      "class Level(enum.IntEnum):\n"
      "    HIGH = 3\n"
      "OUT = {\n"
      "    'tuple': (1, (2,), ()),\n"
      "    'bytearray': bytearray(b'\\x00\\x01'),\n"
      "    'memoryview': memoryview(b'abc'),\n"
      "    'int32s': array.array('i', [-5, 6]),\n"
      "    'int64s': array.array('q', [-(2**63), 2**63 - 1]),\n"
      "    'float32s': array.array('f', [0.5, -1.0]),\n"
      "    'float64s': array.array('d', [0.1]),\n"
      "    'two-rows': memoryview(array.array('d', [1, 2, 3, 4])).cast('B')"
      ".cast('d', (2, 2)),\n"
      "    'empty-doubles': array.array('d'),\n"
      "    'enum': Level.HIGH,\n"
      "    'big': 2**40,\n"
      "    'negative-big': -(2**63),\n"
      "    'dict-subclass': type('D', (dict,), {})(a=1),\n"
      "}\n"
      "def process(key):\n"
      "    return OUT[key]\n");
  const struct {
    const char* key;
    EncodableValue value;
  } cases[] = {
      {"tuple",
       EncodableValue(EncodableList{
           EncodableValue(1), EncodableValue(EncodableList{EncodableValue(2)}),
           EncodableValue(EncodableList{})})},
      {"bytearray", EncodableValue(std::vector<uint8_t>{0, 1})},
      {"memoryview", EncodableValue(std::vector<uint8_t>{'a', 'b', 'c'})},
      {"int32s", EncodableValue(std::vector<int32_t>{-5, 6})},
      {"int64s", EncodableValue(std::vector<int64_t>{
                     std::numeric_limits<int64_t>::min(),
                     std::numeric_limits<int64_t>::max()})},
      {"float32s", EncodableValue(std::vector<float>{0.5f, -1.0f})},
      {"float64s", EncodableValue(std::vector<double>{0.1})},
      {"two-rows", EncodableValue(std::vector<double>{1, 2, 3, 4})},
      {"empty-doubles", EncodableValue(std::vector<double>{})},
      {"enum", EncodableValue(3)},
      {"big", EncodableValue(int64_t{1} << 40)},
      {"negative-big", EncodableValue(std::numeric_limits<int64_t>::min())},
      {"dict-subclass",
       EncodableValue(EncodableMap{{Text("a"), EncodableValue(1)}})},
  };
  for (const auto& c : cases) {
    const Reply reply = Invoke("out", Text(c.key));
    ASSERT_EQ(reply.kind, Kind::kSuccess)
        << c.key << ": " << reply.code << " " << reply.message;
    EXPECT_EQ(reply.value, c.value) << c.key;
  }
}

// A result korvel cannot send fails with the type and the place.
TEST_F(InvokeTest, AResultOfAnotherTypeNamesTheTypeAndWhereItWas) {
  folder_.Write("bad/main.py",
                "import array\n"
                "loop = []\n"
                "loop.append(loop)\n"
                "class Thing: pass\n"
                "OUT = {\n"
                "    'set': {1},\n"
                "    'nested': [0, 1, {'x': {2}}],\n"
                "    'int-key': {5: [object()]},\n"
                "    'huge': [2**64],\n"
                "    'tiny': -(2**63) - 1,\n"
                "    'unsigned': array.array('H', [1]),\n"
                "    'strided': memoryview(b'abcd')[::2],\n"
                "    'surrogate': '\\ud800',\n"
                "    'class': Thing(),\n"
                "    'loop': loop,\n"
                "}\n"
                "def process(key):\n"
                "    return OUT[key]\n");
  const struct {
    const char* key;
    const char* type;
    std::string where;
    const char* says;  // in the message
  } cases[] = {
      {"set", "set", "result", "set"},
      {"nested", "set", "result[2][\"x\"]", "set"},
      {"int-key", "object", "result[5][0]", "object"},
      {"huge", "int", "result[0]", "beyond 64 bits"},
      {"tiny", "int", "result", "beyond 64 bits"},
      {"unsigned", "array.array", "result", "format 'H'"},
      {"strided", "memoryview", "result", "C-contiguous"},
      {"surrogate", "str", "result", "surrogate"},
      {"class", "main.Thing", "result", "main.Thing"},
      {"loop", "list", "", "deeper than 512"},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    const Reply reply = Invoke("bad", Text(c.key));
    EXPECT_EQ(reply.kind, Kind::kError) << c.key;
    EXPECT_EQ(reply.code, "BAD_RESULT") << c.key;
    EXPECT_NE(reply.message.find(c.says), std::string::npos)
        << c.key << ": " << reply.message;
    EXPECT_EQ(TextEntry(reply.value, "type"), c.type) << c.key;
    if (!c.where.empty()) {
      EXPECT_EQ(TextEntry(reply.value, "where"), c.where) << c.key;
      EXPECT_NE(reply.message.find(" at " + c.where), std::string::npos)
          << reply.message;
    }
  }
  // The endless list's place is shown by its ends only.
  const Reply loop = Invoke("bad", Text("loop"));
  EXPECT_LT(TextEntry(loop.value, "where").size(), 200u);
  testing::internal::GetCapturedStderr();
}

TEST_F(InvokeTest, InputPythonCannotHoldIsBadInput) {
  const struct {
    EncodableValue key;
    const char* type;
  } cases[] = {
      {EncodableValue(EncodableList{EncodableValue(1)}), "list"},
      {EncodableValue(EncodableMap{}), "dict"},
      // A memoryview of doubles has no hash either.
      {EncodableValue(std::vector<double>{}), "memoryview"},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    const EncodableValue input(EncodableList{
        EncodableValue(EncodableMap{{c.key, EncodableValue(2)}})});
    const Reply reply = Invoke("echo", input);
    EXPECT_EQ(reply.code, "BAD_INPUT") << c.type;
    EXPECT_NE(reply.message.find(c.type), std::string::npos) << reply.message;
    EXPECT_EQ(TextEntry(reply.value, "where"), "input[0] (a key)");
  }
  testing::internal::GetCapturedStderr();
  // A bytes key is one Python hashes.
  const EncodableValue bytes_key(EncodableMap{
      {EncodableValue(std::vector<uint8_t>{1}), EncodableValue(2)}});
  EXPECT_EQ(Invoke("echo", bytes_key).value, bytes_key);
}

// The failures of a script, each with a code of its own; a script's
// exception with its type, message and frames.
TEST_F(InvokeTest, FailuresComeAsErrorsWithCodesAndDetails) {
  folder_.Write("raise/main.py",
                "def inner(v):\n"
                "    raise ValueError('bad ' + v)\n"
                "def process(v):\n"
                "    return inner(v)\n");
  folder_.Write("syntax/main.py", "def process(v)\n    return v\n");
  folder_.Write("none/main.py", "x = 1\n");
  folder_.Write("quiet/main.py", "def process(v):\n    raise KeyError()\n");
  testing::internal::CaptureStderr();
  const Reply raised = Invoke("raise", Text("luck"));
  const Reply missing = Invoke("echo", Text("x"), "absent.py");
  const Reply syntax = Invoke("syntax", Text("x"));
  const Reply none = Invoke("none", Text("x"));
  const Reply quiet = Invoke("quiet", Text("x"));
  testing::internal::GetCapturedStderr();

  EXPECT_EQ(raised.code, "PYTHON_ERROR");
  EXPECT_EQ(raised.message, "ValueError: bad luck");
  EXPECT_EQ(TextEntry(raised.value, "type"), "ValueError");
  EXPECT_EQ(TextEntry(raised.value, "message"), "bad luck");
  const EncodableValue* frames = Entry(raised.value, "traceback");
  ASSERT_NE(frames, nullptr);
  const auto& lines = std::get<EncodableList>(*frames);
  ASSERT_EQ(lines.size(), 2u);
  const std::string script = folder_.str() + "/raise/main.py";
  EXPECT_EQ(std::get<std::string>(lines[0]), script + "(2): inner");
  EXPECT_EQ(std::get<std::string>(lines[1]), script + "(4): process");

  EXPECT_EQ(missing.code, "SCRIPT_NOT_FOUND");
  EXPECT_EQ(missing.message,
            "Python script not found: " + folder_.str() + "/echo/absent.py");
  EXPECT_EQ(syntax.code, "SCRIPT_LOAD_FAILED");
  EXPECT_EQ(TextEntry(syntax.value, "type"), "SyntaxError");
  EXPECT_EQ(none.code, "PROCESS_NOT_FOUND");
  EXPECT_EQ(TextEntry(none.value, "type"), "AttributeError");
  // An exception without a message is its type alone.
  EXPECT_EQ(quiet.message, "KeyError");
  EXPECT_EQ(TextEntry(quiet.value, "message"), "");
}

// Failure details are bounded as failure texts are: an endless recursion
// keeps its edge frames, a huge message its beginning.
TEST_F(InvokeTest, FailureDetailsAreBounded) {
  folder_.Write("deep/main.py",
                "import sys\n"
                "def down(n):\n"
                "    return down(n + 1)\n"
                "def process(v):\n"
                "    if v == 'long':\n"
                "        raise RuntimeError('m' * 1000000)\n"
                "    return down(0)\n");
  testing::internal::CaptureStderr();
  const Reply deep = Invoke("deep", Text("deep"));
  const Reply long_message = Invoke("deep", Text("long"));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(deep.code, "PYTHON_ERROR");
  EXPECT_EQ(deep.message.rfind("RecursionError: ", 0), 0u);
  const auto& lines = std::get<EncodableList>(*Entry(deep.value, "traceback"));
  EXPECT_LT(lines.size(), 60u);
  bool counted = false;
  for (const EncodableValue& line : lines) {
    const std::string& text = std::get<std::string>(line);
    counted = counted || text.find("more times]") != std::string::npos;
  }
  EXPECT_TRUE(counted);
  EXPECT_LE(long_message.message.size(), 64u * 1024);
  EXPECT_LE(TextEntry(long_message.value, "message").size(), 64u * 1024);
  EXPECT_NE(long_message.message.find("cut"), std::string::npos);
}

TEST_F(InvokeTest, MalformedInvokesAreBadArguments) {
  EncodableValue good =
      InvokeArguments(folder_.str(), "echo", "main.py", EncodableValue(1));
  auto without = [&good](const char* key) {
    EncodableValue copy = good;
    std::get<EncodableMap>(copy).erase(Text(key));
    return copy;
  };
  auto with = [&good](const char* key, EncodableValue value) {
    EncodableValue copy = good;
    std::get<EncodableMap>(copy)[Text(key)] = std::move(value);
    return copy;
  };
  const std::optional<EncodableValue> cases[] = {
      std::nullopt,
      Text("x"),
      without("input"),
      without("scriptName"),
      with("algorithmName", EncodableValue(3)),
      with("scriptName", EncodableValue(std::string("main.py\0x", 9))),
      with("timeoutMs", EncodableValue(0)),
      with("timeoutMs", EncodableValue(1.5)),
  };
  for (const auto& arguments : cases) {
    const Reply reply = Send(engine_, "pythonInvoke", arguments);
    EXPECT_EQ(reply.kind, Kind::kError);
    EXPECT_EQ(reply.code, "BAD_ARGS");
    EXPECT_EQ(reply.response_count, 1);
  }
  // Other entries change nothing.
  EXPECT_EQ(Send(engine_, "pythonInvoke", with("extra", Nested(3))).value,
            EncodableValue(1));
  // Deeper than the codec allows: a message the codec does not decode, as
  // for any method.
  testing::internal::CaptureStderr();
  const Reply deep = Send(engine_, "pythonInvoke", with("input", Nested(512)));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(deep.kind, Kind::kNotImplemented);
}

// The queue, the limits and cancel are pythonCall's: the same thread, in
// order, the same codes.
TEST_F(InvokeTest, TimeoutCancelAndOrderAreThoseOfPythonCall) {
  const std::filesystem::path running = folder_.path() / "running";
  WriteSpinScript();
  // The interpreter started and the script imported first, without a limit:
  // on a loaded machine they could take longer than the one below, and an
  // interruption in the middle of an import leaves the modules it was
  // importing half made.
  EXPECT_EQ(Invoke("spin", EncodableValue()).value, EncodableValue());
  // A limit, then the next call runs.
  Reply timed = Send(engine_, "pythonInvoke",
                     InvokeArguments(folder_.str(), "spin", "main.py",
                                     EncodableValue(running.string()), 100));
  EXPECT_EQ(timed.code, "TIMEOUT");
  // Its texts name the method it came by.
  EXPECT_EQ(timed.message,
            "pythonInvoke: the call ran longer than its limit of 100 ms");
  // So does the korvel.Interrupted the script saw.
  EXPECT_EQ(Invoke("spin", Text("last")).value,
            Text("pythonInvoke: the call ran longer than its limit of 100 ms"));
  EXPECT_EQ(Invoke("echo", EncodableValue(5)).value, EncodableValue(5));

  // A cancel of the running call and of one queued behind it.
  const auto [spinning, queued] = PostSpinAndEcho(running);
  ASSERT_TRUE(WaitForFile(running));
  const Reply cancel = Send(engine_, "pythonCancel");
  EXPECT_EQ(cancel.value, EncodableValue(int64_t{2}));
  for (auto pending : {spinning, queued}) {
    const Reply cancelled = Await(engine_, pending);
    EXPECT_EQ(cancelled.code, "CANCELLED");
    EXPECT_EQ(cancelled.message, "pythonInvoke: cancelled by pythonCancel");
  }
  // The interrupted script ran its finally before the next call.
  const Reply after = Invoke("echo", Text("next"));
  EXPECT_EQ(after.value, Text("next"));
  EXPECT_FALSE(std::filesystem::exists(running));

  // pythonCall and pythonInvoke share one module and one queue, in order.
  folder_.Write("count/main.py",
                "n = 0\n"
                "def process(v):\n"
                "    global n\n"
                "    n += 1\n"
                "    return n if not isinstance(v, str) else str(n)\n");
  auto first = Post(engine_, "pythonCall",
                    PythonCallArguments(folder_.str(), kRuntimeFolder, "count",
                                        "main.py", "x"));
  auto second = Post(
      engine_, "pythonInvoke",
      InvokeArguments(folder_.str(), "count", "main.py", EncodableValue()));
  EXPECT_EQ(Await(engine_, first).text(), "1");
  EXPECT_EQ(Await(engine_, second).value, EncodableValue(2));
}

// The engine's shutdown answers a running and a queued invoke, as it does
// a pythonCall.
TEST_F(InvokeTest, ShutdownAnswersItsInvokes) {
  const std::filesystem::path running = folder_.path() / "running";
  WriteSpinScript();
  const auto [spinning, queued] = PostSpinAndEcho(running);
  ASSERT_TRUE(WaitForFile(running));
  engine_.ClearHostCalls();
  engine_.DestroyRegistrar();
  // Both answered before the tear-down returned, through the messenger the
  // engine made unavailable first, as the Windows engine does: the answers
  // reach nothing.
  const std::vector<std::string> calls = engine_.host_calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       "FlutterDesktopMessengerIsAvailable"),
            2);
  for (auto pending : {spinning, queued}) {
    EXPECT_EQ(
        engine_.Await(pending, std::chrono::milliseconds(0)).response_count, 0);
  }
}

}  // namespace
}  // namespace korvel_test
