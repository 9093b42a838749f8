// The plugin end to end: registered through its export with a test engine,
// driven by encoded messages on the channel "korvel".

#include <gtest/gtest.h>
#include <korvel/korvel_plugin_c_api.h>
#include <win32_stub_control.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "channel_client.h"
#include "common/scratch_folder.h"

namespace korvel_test {
namespace {

using Kind = Reply::Kind;

constexpr char kRuntimeFolder[] = "/opt/korvel-rt";

// The engine C API calls of one registration, in order: the client
// wrapper's registrar, then korvel's own handlers (its method channel and its
// event channel), with the one reference to the messenger that its replies
// and events share.
const std::vector<std::string> kRegistrationCalls = {
    "FlutterDesktopPluginRegistrarGetMessenger",
    "FlutterDesktopRegistrarGetTextureRegistrar",
    "FlutterDesktopPluginRegistrarGetView",
    "FlutterDesktopPluginRegistrarSetDestructionHandler",
    "FlutterDesktopPluginRegistrarGetMessenger",
    "FlutterDesktopMessengerAddRef",
    "FlutterDesktopMessengerSetCallback korvel",
    "FlutterDesktopMessengerSetCallback korvel/events",
};

class PluginTest : public testing::Test {
 protected:
  PluginTest() { KorvelPluginCApiRegisterWithRegistrar(engine_.registrar()); }

  Reply PythonCall(const std::string& algorithm, const std::string& script,
                   const std::string& input) {
    return Send(engine_, "pythonCall",
                PythonCallArguments(folder_.str(), kRuntimeFolder, algorithm,
                                    script, input));
  }

  flutter_test_engine::TestEngine engine_;
  ScratchFolder folder_;
};

TEST_F(PluginTest, VersionTextFollowsTheReportedVersion) {
  const struct {
    unsigned major, minor;
    const char* text;
  } cases[] = {
      {10, 0, "Windows 10+"}, {6, 3, "Windows 8"}, {6, 2, "Windows 8"},
      {6, 1, "Windows 7"},    {6, 0, "Windows "},
  };
  for (const auto& c : cases) {
    Win32StubSetVersion(c.major, c.minor, 0);
    const Reply reply = Send(engine_, "getPlatformVersion");
    EXPECT_EQ(reply.kind, Kind::kSuccess);
    EXPECT_EQ(reply.text(), c.text) << c.major << "." << c.minor;
  }
  Win32StubSetVersion(10, 0, 0);
}

TEST_F(PluginTest, VersionIgnoresWhateverArgumentsCome) {
  Win32StubSetVersion(6, 1, 0);
  for (const EncodableValue& arguments :
       {EncodableValue(), EncodableValue(7), EncodableValue("text"),
        EncodableValue(
            EncodableMap{{EncodableValue("k"), EncodableValue(1.5)}})}) {
    EXPECT_EQ(Send(engine_, "getPlatformVersion", arguments).text(),
              "Windows 7");
  }
  Win32StubSetVersion(10, 0, 0);
}

TEST_F(PluginTest, MethodNamesMatchByteForByte) {
  for (const std::string& name :
       {std::string("GetPlatformVersion"), std::string("getPlatformVersion "),
        std::string("getPlatformVersion\0", 19), std::string("pythoncall"),
        std::string("pythonCall "), std::string("pythonCall\0", 11),
        std::string(""), std::string("somethingElse")}) {
    const Reply reply = Send(engine_, name);
    EXPECT_EQ(reply.kind, Kind::kNotImplemented) << name;
    EXPECT_EQ(reply.response_count, 1) << name;
  }
}

TEST_F(PluginTest, PythonCallRepliesWithTheScriptsText) {
  folder_.Write("a1/main.py", "def process(s):\n    return s[::-1]\n");
  Reply reply = PythonCall("a1", "main.py", "stressed");
  EXPECT_EQ(reply.kind, Kind::kSuccess);
  EXPECT_EQ(reply.text(), "desserts");
  EXPECT_EQ(reply.response_count, 1);

  // Entries beyond the five, of any kind, change nothing.
  EncodableValue arguments = PythonCallArguments(folder_.str(), kRuntimeFolder,
                                                 "a1", "main.py", "abc");
  auto& map = std::get<EncodableMap>(arguments);
  map[EncodableValue("extra")] = EncodableValue(EncodableMap{});
  map[EncodableValue(42)] = EncodableValue(std::vector<double>{1.0, 2.0});
  EXPECT_EQ(Send(engine_, "pythonCall", arguments).text(), "cba");
  // An empty input reaches the script as an empty text.
  EXPECT_EQ(PythonCall("a1", "main.py", "").text(), "");
}

// The reply carries a result's bytes whole: NUL bytes anywhere, bytes that are
// not UTF-8, and a reply longer than 64 KiB (the codec's longer size form)
// whose last byte is a NUL.
TEST_F(PluginTest, BinaryResultsComeBackByteForByte) {
  folder_.Write("bin/main.py",
                "RESULTS = {\n"
                "    'nul': b'a\\x00b',\n"
                "    'ff': b'\\xff\\xfe\\x00\\xff',\n"
                "    'every-byte': bytes(range(256)),\n"
                "    'bytearray': bytearray(b'\\x00\\x00\\x01'),\n"
                "    'str-nul': 'x\\x00y\\x00',\n"
                "    'long-bytes': b'z' * 70000 + b'\\x00',\n"
                "    'long-str': '\\u00fc' * 40000 + '\\x00',\n"
                "}\n"
                "def process(s):\n"
                "    return RESULTS[s]\n");
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
  std::string long_str;
  for (int i = 0; i < 40000; ++i) long_str += "\xC3\xBC";
  const struct {
    const char* input;
    std::string bytes;
  } cases[] = {
      {"nul", std::string("a\0b", 3)},
      {"ff", std::string("\xFF\xFE\0\xFF", 4)},
      {"every-byte", every_byte},
      {"bytearray", std::string("\0\0\x01", 3)},
      {"str-nul", std::string("x\0y\0", 4)},
      {"long-bytes", std::string(70000, 'z') + std::string(1, '\0')},
      {"long-str", long_str + std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    const Reply reply = PythonCall("bin", "main.py", c.input);
    EXPECT_EQ(reply.response_count, 1) << c.input;
    EXPECT_EQ(reply.kind, Kind::kSuccess) << c.input;
    const auto* text = std::get_if<std::string>(&reply.value);
    ASSERT_NE(text, nullptr) << c.input;
    EXPECT_EQ(text->size(), c.bytes.size()) << c.input;
    EXPECT_TRUE(*text == c.bytes)
        << c.input;  // not printed: the bytes are binary
  }
}

// A well-formed call's reply is written straight from the output's bytes:
// it must be, byte for byte, the envelope the codec writes for that text, at
// each of the size field's widths, for every kind of output a script may
// return.
TEST_F(PluginTest, TheReplyIsTheCodecsEnvelopeByteForByte) {
  folder_.Write("a1/main.py",
                "def process(s):\n"
                "    kind, size = s.split(':')\n"
                "    text = ('\u00e9' if kind == 'wide' else 'a') * int(size)\n"
                "    if kind == 'bytes':\n"
                "        return text.encode()\n"
                "    if kind == 'bytearray':\n"
                "        return bytearray(text.encode())\n"
                "    return text\n");
  const auto& codec = flutter::StandardMethodCodec::GetInstance();
  const struct {
    const char* kind;
    size_t size;
    std::string expected;
  } cases[] = {
      {"str", 0, ""},
      {"str", 253, std::string(253, 'a')},
      {"str", 254, std::string(254, 'a')},
      {"str", 65535, std::string(65535, 'a')},
      {"str", 65536, std::string(65536, 'a')},
      {"wide", 127,
       [] {
         std::string text;
         for (int i = 0; i < 127; ++i) text += "\xc3\xa9";
         return text;
       }()},
      {"bytes", 300, std::string(300, 'a')},
      {"bytearray", 5, std::string(5, 'a')},
  };
  for (const auto& c : cases) {
    const std::string input =
        std::string(c.kind) + ":" + std::to_string(c.size);
    const flutter_test_engine::Delivery delivery = engine_.DeliverAndWait(
        "korvel",
        EncodeCall("pythonCall",
                   PythonCallArguments(folder_.str(), kRuntimeFolder, "a1",
                                       "main.py", input)),
        kReplyWait);
    const EncodableValue expected(c.expected);
    EXPECT_EQ(delivery.response, *codec.EncodeSuccessEnvelope(&expected))
        << input;
    EXPECT_EQ(delivery.response_count, 1) << input;
  }
}

TEST_F(PluginTest, AFailedScriptRunIsASuccessCarryingTheFailure) {
  folder_.Write("a1/main.py",
                "def process(s):\n    raise RuntimeError('no ' + s)\n");
  testing::internal::CaptureStderr();
  const Reply missing = PythonCall("a1", "absent.py", "x");
  const Reply raising = PythonCall("a1", "main.py", "luck");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(missing.kind, Kind::kSuccess);
  EXPECT_EQ(missing.text(),
            "Python script not found: " + folder_.str() + "/a1/absent.py");
  EXPECT_EQ(raising.kind, Kind::kSuccess);
  EXPECT_EQ(raising.text().rfind("RuntimeError: no luck", 0), 0u)
      << raising.text();
}

TEST_F(PluginTest, MalformedPythonCallsAreRefusedWithTheirReason) {
  const EncodableValue good =
      PythonCallArguments(folder_.str(), kRuntimeFolder, "a1", "main.py", "");
  auto without = [&good](const char* key) {
    EncodableValue copy = good;
    std::get<EncodableMap>(copy).erase(EncodableValue(key));
    return copy;
  };
  auto with = [&good](const char* key, EncodableValue value) {
    EncodableValue copy = good;
    std::get<EncodableMap>(copy)[EncodableValue(key)] = std::move(value);
    return copy;
  };
  const std::string map_needed = "pythonCall: the arguments must be a map";
  const struct {
    std::optional<EncodableValue> arguments;
    std::string message;  // the reply's message begins with it
  } cases[] = {
      {std::nullopt, map_needed},
      {EncodableValue("algorithmFolder"), map_needed},
      {EncodableValue(flutter::EncodableList{good}), map_needed},
      {without("algorithmFolder"),
       "pythonCall: \"algorithmFolder\" is missing"},
      {without("input"), "pythonCall: \"input\" is missing"},
      {with("scriptName", EncodableValue(3)),
       "pythonCall: \"scriptName\" must be a string"},
      {with("pythonFolder", EncodableValue()),
       "pythonCall: \"pythonFolder\" must be a string"},
      {with("input", EncodableValue(std::vector<uint8_t>{'h', 'i'})),
       "pythonCall: \"input\" must be a string"},
  };
  for (const auto& c : cases) {
    const Reply reply = Send(engine_, "pythonCall", c.arguments);
    EXPECT_EQ(reply.kind, Kind::kError) << c.message;
    EXPECT_EQ(reply.code, "BAD_ARGS");
    EXPECT_EQ(reply.message.rfind(c.message, 0), 0u) << reply.message;
    EXPECT_EQ(reply.response_count, 1);
  }
  // A key that is not a string value never matches, even with the same text.
  EncodableValue odd_key = without("algorithmName");
  std::get<EncodableMap>(odd_key)[EncodableValue(std::vector<uint8_t>{'a'})] =
      EncodableValue("a1");
  EXPECT_EQ(Send(engine_, "pythonCall", odd_key).message,
            "pythonCall: \"algorithmName\" is missing");
}

// A NUL ends a name for the system, so a text that names a file or folder
// with one in it would be checked only up to it and go onto sys.path whole,
// failing every later import of a module not loaded yet.
TEST_F(PluginTest, ANulInATextThatNamesAFileIsRefusedAndPoisonsNothing) {
  folder_.Write("a1/main.py",
                "import sys\n"
                "def process(s):\n"
                "    import fresh_helper\n"
                "    poisoned = [e for e in sys.path if isinstance(e, str) and "
                "'\\0' in e]\n"
                "    return fresh_helper.tag + s + str(len(poisoned))\n");
  folder_.Write("a1/fresh_helper.py", "tag = 'helper:'\n");
  folder_.Write("a1/x/main.py", "def process(s):\n    return 'x'\n");
  const struct {
    const char* key;
    std::string value;
  } cases[] = {
      {"algorithmFolder", folder_.str() + std::string("\0/elsewhere", 11)},
      {"algorithmFolder", std::string("\0", 1) + folder_.str()},
      {"pythonFolder", std::string("/opt/korvel-rt\0", 15)},
      {"algorithmName", std::string("a1\0", 3)},
      {"algorithmName", std::string("a1\0/x", 5)},
      {"scriptName", std::string("main.py\0.txt", 12)},
      {"scriptName", std::string("x/\0", 3)},
  };
  for (const auto& c : cases) {
    EncodableValue arguments = PythonCallArguments(
        folder_.str(), kRuntimeFolder, "a1", "main.py", "in");
    std::get<EncodableMap>(arguments)[EncodableValue(c.key)] =
        EncodableValue(c.value);
    const Reply reply = Send(engine_, "pythonCall", arguments);
    EXPECT_EQ(reply.kind, Kind::kError) << c.key;
    EXPECT_EQ(reply.code, "BAD_ARGS") << c.key;
    EXPECT_EQ(reply.message, std::string("pythonCall: \"") + c.key +
                                 "\" must not hold a NUL character");
    EXPECT_EQ(reply.response_count, 1);
  }
  // Nothing went onto sys.path, and an import of a module not loaded yet
  // works. The input may hold NUL bytes: they reach the script unchanged.
  EXPECT_EQ(PythonCall("a1", "main.py", std::string("\0in\0", 4)).text(),
            std::string("helper:\0in\0"
                        "0",
                        12));
}

TEST_F(PluginTest, AnUndecodableMessageIsNotImplementedAndNamesTheChannel) {
  for (const std::vector<uint8_t>& bytes :
       {std::vector<uint8_t>{}, std::vector<uint8_t>{0xFF},
        std::vector<uint8_t>{7, 200, 'p', 'y'}}) {
    testing::internal::CaptureStderr();
    const Reply reply = Decode(engine_.Deliver("korvel", bytes));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.kind, Kind::kNotImplemented);
    EXPECT_EQ(
        log,
        "Unable to construct method call from message on channel korvel\n");
  }
}

// Every reply, from the Python thread or from the platform thread, makes
// the engine calls a reply from any thread needs and no more: the messenger's
// reference is the plugin's, not taken and dropped per message.
TEST_F(PluginTest, EachReplyMakesOnlyTheEngineCallsItNeeds) {
  folder_.Write("a1/main.py", "def process(s):\n    return s\n");
  folder_.Write("bad/main.py", "def process(s):\n    raise ValueError(s)\n");
  const std::vector<std::string> reply_calls = {
      "FlutterDesktopMessengerLock", "FlutterDesktopMessengerIsAvailable",
      "FlutterDesktopMessengerSendResponse", "FlutterDesktopMessengerUnlock"};
  const struct {
    const char* what;
    std::function<Reply()> send;
  } cases[] = {
      {"success", [&] { return PythonCall("a1", "main.py", "x"); }},
      {"script failure", [&] { return PythonCall("bad", "main.py", "x"); }},
      {"refused call",
       [&] { return Send(engine_, "pythonCall", EncodableValue(1)); }},
      {"platform version", [&] { return Send(engine_, "getPlatformVersion"); }},
  };
  // The response reaches the test before the replying thread unlocks the
  // messenger: wait for the unlock, so that no call of one reply falls into
  // the next case's record.
  const auto wait_for_unlock = [this] {
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < give_up) {
      const std::vector<std::string> calls = engine_.host_calls();
      if (!calls.empty() && calls.back() == "FlutterDesktopMessengerUnlock") {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  ASSERT_EQ(PythonCall("a1", "main.py", "warm").text(), "warm");
  wait_for_unlock();
  for (const auto& c : cases) {
    engine_.ClearHostCalls();
    testing::internal::CaptureStderr();
    const Reply reply = c.send();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.response_count, 1) << c.what;
    wait_for_unlock();
    EXPECT_EQ(engine_.host_calls(), reply_calls) << c.what;
  }
}

TEST_F(PluginTest, AReplyForAnEngineNoLongerAvailableIsDropped) {
  engine_.SetAvailable(false);
  testing::internal::CaptureStderr();
  const Reply reply =
      Decode(engine_.Deliver("korvel", EncodeCall("getPlatformVersion", {})));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.response_count, 0);
  EXPECT_EQ(log, "");  // dropped silently: the plugin did reply
  engine_.SetAvailable(true);
  EXPECT_EQ(Send(engine_, "getPlatformVersion").response_count, 1);
}

TEST(PluginRegistrationTest, EachEngineHasItsOwnPluginAndChannel) {
  flutter_test_engine::TestEngine first;
  flutter_test_engine::TestEngine second;
  flutter_test_engine::TestEngine unregistered;
  KorvelPluginCApiRegisterWithRegistrar(first.registrar());
  KorvelPluginCApiRegisterWithRegistrar(second.registrar());
  EXPECT_EQ(Send(first, "getPlatformVersion").response_count, 1);
  EXPECT_EQ(Send(second, "getPlatformVersion").response_count, 1);
  EXPECT_FALSE(
      unregistered.Deliver("korvel", EncodeCall("getPlatformVersion", {}))
          .handled);

  first.DestroyRegistrar();
  EXPECT_FALSE(
      first.Deliver("korvel", EncodeCall("getPlatformVersion", {})).handled);
  EXPECT_EQ(Send(second, "getPlatformVersion").kind, Kind::kSuccess);
}

TEST(PluginRegistrationTest, HostCallsInOrderAndTwiceForOneHandle) {
  flutter_test_engine::TestEngine engine;
  KorvelPluginCApiRegisterWithRegistrar(engine.registrar());
  const std::vector<std::string>& once = kRegistrationCalls;
  EXPECT_EQ(engine.host_calls(), once);

  // Again for the same handle: a wrapper is built and dropped, the kept one
  // gets a second plugin whose handler replaces the first.
  engine.ClearHostCalls();
  KorvelPluginCApiRegisterWithRegistrar(engine.registrar());
  EXPECT_EQ(engine.host_calls(), once);
  const Reply reply = Send(engine, "getPlatformVersion");
  EXPECT_EQ(reply.response_count, 1);

  // Tear-down unregisters nothing with the host.
  engine.ClearHostCalls();
  testing::internal::CaptureStderr();
  engine.DestroyRegistrar();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  for (const std::string& call : engine.host_calls()) {
    EXPECT_EQ(call.find("FlutterDesktopMessengerSetCallback"),
              std::string::npos)
        << call;
  }
}

TEST(PluginRegistrationTest, ANullRegistrarIsIgnored) {
  flutter_test_engine::TestEngine engine;
  testing::internal::CaptureStderr();
  KorvelPluginCApiRegisterWithRegistrar(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // No host call: none reached the engine that exists (a call with the null
  // handle itself would have crashed the test engine), and nothing answers.
  EXPECT_EQ(engine.host_calls(), std::vector<std::string>{});
  EXPECT_FALSE(
      engine.Deliver("korvel", EncodeCall("getPlatformVersion", {})).handled);

  // A registration afterwards is a whole one.
  KorvelPluginCApiRegisterWithRegistrar(engine.registrar());
  EXPECT_EQ(engine.host_calls(), kRegistrationCalls);
  EXPECT_EQ(Send(engine, "getPlatformVersion").text(), "Windows 10+");

  // And a null one later leaves it alone.
  engine.ClearHostCalls();
  KorvelPluginCApiRegisterWithRegistrar(nullptr);
  EXPECT_EQ(engine.host_calls(), std::vector<std::string>{});
  const Reply reply = Send(engine, "getPlatformVersion");
  EXPECT_EQ(reply.response_count, 1);
  EXPECT_EQ(reply.text(), "Windows 10+");
}

// The last engine's shutdown finalises the interpreter; the next
// registration starts a fresh one, with fresh module state.
TEST(PluginRegistrationTest, ALaterRegistrationStartsAfresh) {
  ScratchFolder folder;
  folder.Write(
      "count/main.py",
      "n = 0\ndef process(s):\n    global n\n    n += 1\n    return str(n)\n");
  const EncodableValue arguments =
      PythonCallArguments(folder.str(), kRuntimeFolder, "count", "main.py", "");
  {
    flutter_test_engine::TestEngine engine;
    KorvelPluginCApiRegisterWithRegistrar(engine.registrar());
    EXPECT_EQ(Send(engine, "pythonCall", arguments).text(), "1");
    EXPECT_EQ(Send(engine, "pythonCall", arguments).text(), "2");
  }
  flutter_test_engine::TestEngine next;
  KorvelPluginCApiRegisterWithRegistrar(next.registrar());
  EXPECT_EQ(Send(next, "pythonCall", arguments).text(), "1");
}

}  // namespace
}  // namespace korvel_test
