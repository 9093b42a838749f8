// What calls made with a "callId" tell on the channel "korvel/events", and
// "pythonCancel" of one call, through the export and the test engine.

#include <gtest/gtest.h>
#include <korvel/korvel_plugin_c_api.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channel_client.h"
#include "common/scratch_folder.h"

namespace korvel_test {
namespace {

using Kind = Reply::Kind;
using flutter::EncodableList;

// Sent as "pythonFolder" with each call made here.
constexpr char kRuntimeFolder[] = "/opt/korvel-rt";
// The tests send "listen" and "cancel" on this channel as method calls, and the plugin's events
// come back on the same name as messages of its own.
constexpr char kEvents[] = "korvel/events";

// Writes what the input asks for, between marks in files beside itself.
constexpr char kScript[] = R"py(
import os, sys, threading, time
import korvel
here = os.path.dirname(__file__)
def mark(name):
    open(os.path.join(here, name), "w").close()
def wait_for(name):
    while not os.path.exists(os.path.join(here, name)):
        time.sleep(0.001)
def late_writer(stream):
    wait_for("go")
    print("late", file=stream)
    korvel.progress(1.0)
    mark("done")
def process(s):
    if s == "story":
        print("a")
        korvel.progress(0.5, "half")
        sys.stderr.write("b\n")
        korvel.progress(None)
        print("c", end="")
        threading.Thread(target=late_writer, args=(sys.stdout,)).start()
    elif s == "lines":
        for i in range(10000):
            print(i)
    elif s == "hold":
        mark("holding")
        wait_for("release")
    elif s == "chatter":
        mark("holding")
        while True:
            print("x")
            korvel.progress(0.1)
    elif s == "long":
        print("\u00e9" * 20000 + "!")
    elif s == "bytes":
        sys.stdout.write(b"x")
    elif s == "thread":
        t = threading.Thread(target=lambda: (print("from a thread"), korvel.progress(0.75)))
        t.start()
        t.join()
    elif s.startswith("progress "):
        korvel.progress(float(s.split()[1]))
    elif s.startswith("count "):
        # Once both lanes' calls have begun: lines and progress of its own.
        mark("holding")
        wait_for("go")
        name = os.path.basename(here)
        n = int(s.split()[1])
        for i in range(n):
            print(name + str(i))
            korvel.progress((i + 1) / n, name)
    return s
)py";

// One event as the test reads it.
struct Event {
  // Stays 0 when the event has not been decoded; the tests use ids from 1 up, so a 0 can't pass
  // for one of theirs.
  int64_t call_id = 0;
  std::vector<std::string> lines;  // "stdout:text" or "stderr:text"
  // At most one entry for each event: the map with "value" and "text", still encoded. It is a
  // vector so that tests can append one event's progress to another's.
  std::vector<EncodableValue> progress;
  // Counted on the same scale as Reply::sequence, so an event and a reply can be compared to tell
  // which the plugin sent first.
  uint64_t sequence = 0;
};

// Gives a copy, and a null value for a missing key, so an absent "output" or "progress" reads the
// same as a null one.
EncodableValue At(const EncodableMap& map, const char* key) {
  auto found = map.find(EncodableValue(key));
  return found == map.end() ? EncodableValue() : found->second;
}

// The events sent so far; fails the test on a message that is not one.
std::vector<Event> EventsOf(flutter_test_engine::TestEngine& engine) {
  std::vector<Event> events;
  for (const auto& sent : engine.sent_messages()) {
    EXPECT_EQ(sent.channel, kEvents);
    Event event;
    event.sequence = sent.sequence;
    // Stays empty unless the success handler runs. A success with a null value still sets it, so
    // the two cases can be told apart.
    std::optional<EncodableValue> decoded;
    // Without handlers for error and not-implemented, such an envelope decodes without a word and
    // leaves `decoded` empty, which the check below catches.
    flutter::MethodResultFunctions<EncodableValue> result(
        [&decoded](const EncodableValue* v) {
          decoded = v ? *v : EncodableValue();
        },
        nullptr, nullptr);
    // The order counts: the empty message is ruled out before its data is read, and `decoded` is
    // looked at only after the decoding that fills it.
    if (sent.message.empty() ||
        !flutter::StandardMethodCodec::GetInstance()
             .DecodeAndProcessResponseEnvelope(sent.message.data(),
                                               sent.message.size(), &result) ||
        !decoded) {
      ADD_FAILURE() << "not a success envelope";
      // The bad message is left out of the result, so the returned vector can be shorter than the
      // list of sent messages.
      continue;
    }
    const auto& map = std::get<EncodableMap>(*decoded);
    // LongValue takes both integer widths of the standard codec, so the test doesn't depend on
    // whether the id came as 32 or 64 bits.
    event.call_id = At(map, "callId").LongValue();
    // Held in a local because At returns a copy: the pointer from get_if below must not outlive
    // it.
    const EncodableValue output = At(map, "output");
    if (const auto* lines = std::get_if<EncodableList>(&output)) {
      for (const auto& line : *lines) {
        const auto& entry = std::get<EncodableMap>(line);
        event.lines.push_back(std::get<std::string>(At(entry, "stream")) + ":" +
                              std::get<std::string>(At(entry, "text")));
      }
    }
    const EncodableValue progress = At(map, "progress");
    if (!progress.IsNull()) event.progress.push_back(progress);
    events.push_back(std::move(event));
  }
  return events;
}

// Polls every millisecond for up to kReplyWait. The fatal assertion leaves only this function, so
// after a timeout the calling test goes on, already marked as failed.
void WaitForFile(const std::filesystem::path& file) {
  const auto give_up = std::chrono::steady_clock::now() + kReplyWait;
  while (!std::filesystem::exists(file) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
}

// The reply's value is an int64_t count: 1 when the id named a queued or running call, 0 when it
// named none that was still open.
Reply CancelCall(flutter_test_engine::TestEngine& engine, int64_t id) {
  return Send(engine, "pythonCancel",
              EncodableValue(EncodableMap{
                  {EncodableValue("callId"), EncodableValue(id)}}));
}

// Gives each test a fresh engine with the plugin registered and a scratch folder holding the
// script as algorithm "a". No test starts with a listener: one that wants events calls Listen
// first.
class EventsTest : public testing::Test {
 protected:
  EventsTest() {
    KorvelPluginCApiRegisterWithRegistrar(engine_.registrar());
    folder_.Write("a/main.py", kScript);
  }

  // Sends the method without arguments and waits for the answer, so events can be expected from
  // any call made after it returns.
  Reply Listen(const char* method = "listen") {
    return Decode(
        engine_.DeliverAndWait(kEvents, EncodeCall(method, {}), kReplyWait));
  }

  // With `interpreter` "own", in the algorithm's own interpreter.
  EncodableValue Arguments(const std::string& input,
                           std::optional<int64_t> call_id, bool capture = true,
                           const char* interpreter = nullptr,
                           const char* algorithm = "a") {
    EncodableValue arguments = PythonCallArguments(
        folder_.str(), kRuntimeFolder, algorithm, "main.py", input);
    auto& map = std::get<EncodableMap>(arguments);
    // Without an id the key is left out altogether rather than sent as null.
    if (call_id) map[EncodableValue("callId")] = EncodableValue(*call_id);
    map[EncodableValue("captureOutput")] = EncodableValue(capture);
    // nullptr leaves the key out, which the tests use for the shared interpreter.
    if (interpreter != nullptr) {
      map[EncodableValue("interpreter")] = EncodableValue(interpreter);
    }
    return arguments;
  }

  // Blocks until the reply comes, so it suits only inputs that end by themselves; "hold" needs
  // Post, with a release or a cancel before Await.
  Reply Call(const std::string& input, std::optional<int64_t> call_id,
             bool capture = true, const char* interpreter = nullptr) {
    return Send(engine_, "pythonCall",
                Arguments(input, call_id, capture, interpreter));
  }

  // "story" by `method` in `interpreter`: its lines and progress come in
  // order before its reply, and what a thread of the script tells after it,
  // never.
  void ExpectTheStoryInOrder(const char* interpreter,
                             const char* method = "pythonCall") {
    // As with any fatal assertion in a helper, a failure here returns to the test body, which
    // carries on with its next statement.
    ASSERT_EQ(Listen().kind, Kind::kSuccess);
    const Reply reply =
        Send(engine_, method, Arguments("story", 42, true, interpreter));
    ASSERT_EQ(reply.text(), "story");
    // A thread of the script writes to the call's stdout, and tells
    // progress, after the call has ended.
    folder_.Write("a/go", "");
    // The script makes "done" after its late print and progress. Reading the events before that
    // could miss a late one and pass wrongly.
    WaitForFile(File("done"));

    std::vector<std::string> lines;
    std::vector<EncodableValue> progress;
    for (const Event& event : EventsOf(engine_)) {
      EXPECT_EQ(event.call_id, 42);
      // Strictly less: both numbers come from one count of what the plugin sent, so this holds
      // only if the event left before the reply.
      EXPECT_LT(event.sequence, reply.sequence);
      lines.insert(lines.end(), event.lines.begin(), event.lines.end());
      progress.insert(progress.end(), event.progress.begin(),
                      event.progress.end());
    }
    // "late" must be absent, and "c", printed without a newline, must still arrive as a line when
    // the call ends.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"stdout:a", "stderr:b", "stdout:c"}));
    // Merged progress keeps the latest; the first may have gone on its own.
    ASSERT_FALSE(progress.empty());
    // The script's last progress is None, so the newest entry has a null value and text however
    // the events were merged.
    const auto& last = std::get<EncodableMap>(progress.back());
    EXPECT_TRUE(At(last, "value").IsNull());
    EXPECT_TRUE(At(last, "text").IsNull());
    // Two outcomes are right: [0.5 "half", null] when the first progress went in an event of its
    // own, or just [null] when the second replaced it in time.
    if (progress.size() == 2) {
      const auto& first = std::get<EncodableMap>(progress.front());
      EXPECT_EQ(std::get<double>(At(first, "value")), 0.5);
      EXPECT_EQ(std::get<std::string>(At(first, "text")), "half");
    }
  }

  std::filesystem::path File(const char* name) {
    return folder_.path() / "a" / name;
  }

  flutter_test_engine::TestEngine engine_;
  ScratchFolder folder_;
};

TEST_F(EventsTest, ListenAndCancelAreAnsweredAsTheProtocolSays) {
  const Reply listen = Listen();
  EXPECT_EQ(listen.kind, Kind::kSuccess);
  EXPECT_TRUE(listen.value.IsNull());
  EXPECT_EQ(Listen("cancel").kind, Kind::kSuccess);
  EXPECT_EQ(Listen("other").kind, Kind::kNotImplemented);
  // Nobody listens: the call's events go nowhere, its reply comes.
  EXPECT_EQ(Call("story", 1).text(), "story");
  folder_.Write("a/go", "");
  WaitForFile(File("done"));
  // Checked after "done", so it covers the thread's late output as well as what the call itself
  // told.
  EXPECT_TRUE(engine_.sent_messages().empty());
}

TEST_F(EventsTest, ProgressAndOutputComeInOrderBeforeTheReplyAndNoneAfter) {
  ExpectTheStoryInOrder(nullptr);
}

TEST_F(EventsTest, AnOwnInterpretersCallTellsItsEventsAsTheSharedOnes) {
  ExpectTheStoryInOrder("own");
  // The shared interpreter's calls tell theirs as before beside it.
  ASSERT_EQ(Call("progress 0.25", 43).text(), "progress 0.25");
  // No wait is needed: call 43's events are sent before its reply, which has already come. The
  // list also still holds the events of call 42.
  const std::vector<Event> events = EventsOf(engine_);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().call_id, 43);
}

TEST_F(EventsTest, AnInvokeTellsItsEventsAsACall) {
  ExpectTheStoryInOrder(nullptr, "pythonInvoke");
}

TEST_F(EventsTest, AnInvokeInAnOwnInterpreterTellsItsEventsAsACall) {
  ExpectTheStoryInOrder("own", "pythonInvoke");
}

TEST_F(EventsTest, AnInvokesCallIdCancelsItAloneInEitherInterpreter) {
  // The cast gives both elements the type const char*; a bare nullptr beside a string literal
  // would leave the list's type undeducible.
  for (const char* interpreter : {static_cast<const char*>(nullptr), "own"}) {
    SCOPED_TRACE(interpreter != nullptr ? interpreter : "shared");
    const auto post = [&](const char* input, int64_t id) {
      return Post(engine_, "pythonInvoke",
                  Arguments(input, id, true, interpreter));
    };
    const auto running = post("hold", 10);
    WaitForFile(File("holding"));
    // Removed so that the second round waits for its own script's mark and not the one left by the
    // first.
    std::filesystem::remove(File("holding"));
    const auto queued = post("q", 11);
    // The refusal must come while "hold" still occupies the interpreter, so a repeated id is
    // answered at once and not queued behind the running call.
    const Reply twice = Await(engine_, post("x", 10));
    EXPECT_EQ(twice.code, "BAD_ARGS");
    EXPECT_EQ(twice.message,
              "pythonInvoke: \"callId\" 10 is in use by a call that has not "
              "ended");
    EXPECT_EQ(std::get<int64_t>(CancelCall(engine_, 11).value), 1);
    // Nothing ever releases "hold", so this answer shows that a queued call is cancelled without
    // waiting for the one ahead of it.
    const Reply cancelled = Await(engine_, queued);
    EXPECT_EQ(cancelled.code, "CANCELLED");
    EXPECT_EQ(cancelled.message, "pythonInvoke: cancelled by pythonCancel");
    EXPECT_EQ(std::get<int64_t>(CancelCall(engine_, 10).value), 1);
    EXPECT_EQ(Await(engine_, running).code, "CANCELLED");
    // Once its cancelled reply has come, id 10 no longer names an open call, so the count is 0.
    // That also leaves 10 and 11 free for the next round.
    EXPECT_EQ(std::get<int64_t>(CancelCall(engine_, 10).value), 0);
  }
}

// Two lanes tell their calls' events at the same time, each its own: the
// event state is each interpreter's.
TEST_F(EventsTest, TwoLanesEventsAtOnceAreNotMixedUp) {
  folder_.Write("b/main.py", kScript);
  ASSERT_EQ(Listen().kind, Kind::kSuccess);
  constexpr int kLines = 300;
  const std::string input = "count " + std::to_string(kLines);
  // Posted, not sent: each script stops at its "holding" mark until its "go" appears, so waiting
  // for the first reply here would hang.
  const auto a =
      Post(engine_, "pythonCall", Arguments(input, 1, true, "own", "a"));
  const auto b =
      Post(engine_, "pythonCall", Arguments(input, 2, true, "own", "b"));
  WaitForFile(File("holding"));
  // File() looks only in "a", so the path in "b" is built by hand. Both marks must exist before
  // either "go" is written, or one call could finish before the other starts.
  WaitForFile(folder_.path() / "b" / "holding");
  folder_.Write("a/go", "");
  folder_.Write("b/go", "");
  const Reply a_reply = Await(engine_, a);
  const Reply b_reply = Await(engine_, b);
  ASSERT_EQ(a_reply.text(), input);
  ASSERT_EQ(b_reply.text(), input);
  std::map<int64_t, std::vector<std::string>> lines;
  std::map<int64_t, EncodableValue> last_progress;
  for (const Event& event : EventsOf(engine_)) {
    // Each event is held against its own call's reply. The other lane's reply may well come
    // earlier, so comparing with that one would fail at random.
    EXPECT_LT(event.sequence,
              (event.call_id == 1 ? a_reply : b_reply).sequence);
    auto& call_lines = lines[event.call_id];
    call_lines.insert(call_lines.end(), event.lines.begin(), event.lines.end());
    for (const EncodableValue& progress : event.progress) {
      const auto& map = std::get<EncodableMap>(progress);
      // The script sends its folder's name as the progress text, so a progress told under the
      // other call's id shows up here.
      EXPECT_EQ(std::get<std::string>(At(map, "text")),
                event.call_id == 1 ? "a" : "b");
      // Later events overwrite earlier ones, leaving the final progress: (299 + 1) / 300 = 1.0.
      last_progress[event.call_id] = At(map, "value");
    }
  }
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& [id, name] : {std::pair<int64_t, std::string>{1, "a"},
                                 std::pair<int64_t, std::string>{2, "b"}}) {
    SCOPED_TRACE(name);
    // Fatal, because the loop below indexes up to kLines.
    ASSERT_EQ(lines[id].size(), size_t{kLines});
    for (int i = 0; i < kLines; ++i) {
      ASSERT_EQ(lines[id][i], "stdout:" + name + std::to_string(i));
    }
    EXPECT_EQ(last_progress[id], EncodableValue(1.0));
  }
}

TEST_F(EventsTest, OutputIsCapturedOnlyWhenAsked) {
  ASSERT_EQ(Listen().kind, Kind::kSuccess);
  ASSERT_EQ(Call("story", 5, /*capture=*/false).text(), "story");
  folder_.Write("a/go", "");
  WaitForFile(File("done"));
  for (const Event& event : EventsOf(engine_)) {
    EXPECT_TRUE(event.lines.empty());
    // With no output to carry, an event has a reason to exist only if it brings progress, so one
    // without any fails here.
    EXPECT_EQ(event.progress.size(), 1u);
  }
}

TEST_F(EventsTest, ManyLinesAreMergedAtTheRateBoundAndNoneIsLost) {
  ASSERT_EQ(Listen().kind, Kind::kSuccess);
  // A first call, which prints nothing, keeps any start-up cost out of the time measured below; a
  // longer time would loosen the bound on events.
  ASSERT_EQ(Call("warm", 1).text(), "warm");
  const auto start = std::chrono::steady_clock::now();
  const Reply reply = Call("lines", 2);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(reply.text(), "lines");
  std::vector<std::string> lines;
  size_t events = 0;
  for (const Event& event : EventsOf(engine_)) {
    ++events;
    EXPECT_LT(event.sequence, reply.sequence);
    lines.insert(lines.end(), event.lines.begin(), event.lines.end());
  }
  ASSERT_EQ(lines.size(), 10000u);
  // Checks order as well as content: after merging, line i must still be the i-th number printed.
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i], "stdout:" + std::to_string(i));
  }
  // One event per interval at most, and the one the end sends at once.
  const auto intervals = elapsed / std::chrono::milliseconds(20);
  // The division rounds down, so the 2 covers the begun interval and the final event. A call of 90
  // ms gives 90 / 20 = 4, and so allows 6 events.
  EXPECT_LE(events, static_cast<size_t>(intervals) + 2) << events;
}

TEST_F(EventsTest, LongLinesAreCutAtCharactersAndThreadsOfTheCallCount) {
  ASSERT_EQ(Listen().kind, Kind::kSuccess);
  ASSERT_EQ(Call("long", 1).text(), "long");
  ASSERT_EQ(Call("thread", 2).text(), "thread");
  std::string joined;
  size_t pieces = 0;
  std::vector<std::string> thread_lines;
  bool thread_progress = false;
  for (const Event& event : EventsOf(engine_)) {
    for (const std::string& line : event.lines) {
      if (event.call_id == 2) {
        thread_lines.push_back(line);
        continue;
      }
      // Strips the stream's prefix, so that the size limit and the joined text concern only what
      // the script printed.
      const std::string text = line.substr(std::string("stdout:").size());
      EXPECT_LE(text.size(), size_t{16 * 1024});
      joined += text;
      ++pieces;
    }
    if (event.call_id == 2 && !event.progress.empty()) thread_progress = true;
  }
  std::string expected;
  // The two UTF-8 bytes of the script's character, making 20000 * 2 + 1 = 40001 bytes with the
  // "!". At 16384 bytes a piece that is 16384 + 16384 + 7233, hence the 3 pieces below.
  for (int i = 0; i < 20000; ++i) expected += "\xc3\xa9";
  EXPECT_EQ(joined, expected + "!");
  EXPECT_EQ(pieces, 3u);
  EXPECT_EQ(thread_lines, std::vector<std::string>{"stdout:from a thread"});
  EXPECT_TRUE(thread_progress);
}

TEST_F(EventsTest, BadProgressFailsTheCallAsAnyScriptError) {
  // Keeps what is written to standard error out of the test's output; the text is dropped.
  // GoogleTest allows one capture at a time, so each must be ended before the next begins.
  testing::internal::CaptureStderr();
  // text() reads the reply's value whatever its kind, so this checks the error's wording, not
  // whether the reply was a success or an error.
  EXPECT_NE(Call("bytes", 4)
                .text()
                .find("TypeError: write() argument must be "
                      "str, not bytes"),
            std::string::npos);
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  // 2 lies outside the range that progress accepts, so korvel.progress raises inside the script.
  EXPECT_NE(Call("progress 2", 3).text().find("ValueError"), std::string::npos);
  testing::internal::GetCapturedStderr();
  // Without a call id it does nothing, and tells nothing.
  ASSERT_EQ(Listen().kind, Kind::kSuccess);
  EXPECT_EQ(Call("progress 0.5", std::nullopt).text(), "progress 0.5");
  EXPECT_TRUE(engine_.sent_messages().empty());
}

TEST_F(EventsTest, CallIdsAndCancelArgumentsAreChecked) {
  // No listener is set up: ids are tracked, and repeats refused, whether or not anyone listens for
  // events.
  const auto hold = Post(engine_, "pythonCall", Arguments("hold", 9));
  WaitForFile(File("holding"));
  const Reply twice = Call("x", 9);
  EXPECT_EQ(twice.kind, Kind::kError);
  EXPECT_EQ(twice.code, "BAD_ARGS");
  // Built without an id, then given one as a string, to show that the type is checked and "9" is
  // not converted.
  EncodableValue bad = Arguments("x", std::nullopt);
  std::get<EncodableMap>(bad)[EncodableValue("callId")] = EncodableValue("9");
  EXPECT_EQ(Send(engine_, "pythonCall", bad).code, "BAD_ARGS");
  EXPECT_EQ(Send(engine_, "pythonCancel",
                 EncodableValue(EncodableMap{
                     {EncodableValue("callId"), EncodableValue("9")}}))
                .code,
            "BAD_ARGS");
  // Must come after the checks above, which need id 9 still in use.
  folder_.Write("a/release", "");
  EXPECT_EQ(Await(engine_, hold).text(), "hold");
  // Ended, its number is free again.
  EXPECT_EQ(Call("x", 9).text(), "x");
}

TEST_F(EventsTest, CancelOfOneCallEndsOnlyThatCall) {
  // Runs to its end so that id 1 can serve below as a call that has ended.
  ASSERT_EQ(Call("warm", 1).text(), "warm");
  const auto running = Post(engine_, "pythonCall", Arguments("hold", 10));
  WaitForFile(File("holding"));
  const auto queued = Post(engine_, "pythonCall", Arguments("q", 11));
  const auto other = Post(engine_, "pythonCall", Arguments("o", 12));
  // The rows run in order against the same calls. 11 is cancelled first and then tried again for a
  // 0, and 10 comes after both, so the interpreter stays busy while 11 is still queued.
  const struct {
    const char* what;
    int64_t id;
    int64_t answered;
  } cases[] = {
      {"queued", 11, 1},  {"queued, again", 11, 0}, {"never made", 99, 0},
      {"running", 10, 1}, {"ended", 1, 0},
  };
  for (const auto& c : cases) {
    const Reply reply = CancelCall(engine_, c.id);
    EXPECT_EQ(reply.kind, Kind::kSuccess) << c.what;
    EXPECT_EQ(std::get<int64_t>(reply.value), c.answered) << c.what;
  }
  // "hold" is never released, so only the cancel of 10 can let it end and free the interpreter for
  // 12.
  EXPECT_EQ(Await(engine_, queued).code, "CANCELLED");
  EXPECT_EQ(Await(engine_, running).code, "CANCELLED");
  // The call behind them runs once the interrupted one has stopped.
  EXPECT_EQ(Await(engine_, other).text(), "o");
}

// The script loops for ever, printing and telling progress, so only the shutdown can end it. The
// test would hang if destroying the registrar waited for the script without stopping it.
TEST(EventsShutdownTest, AChatteringCallWithAListenerEndsWithTheEngine) {
  flutter_test_engine::TestEngine engine;
  ScratchFolder folder;
  folder.Write("a/main.py", kScript);
  KorvelPluginCApiRegisterWithRegistrar(engine.registrar());
  ASSERT_EQ(Decode(engine.DeliverAndWait(kEvents, EncodeCall("listen", {}),
                                         kReplyWait))
                .kind,
            Kind::kSuccess);
  EncodableValue arguments = PythonCallArguments(folder.str(), kRuntimeFolder,
                                                 "a", "main.py", "chatter");
  // The braces make it a 64-bit value, the same type the fixture sends; a plain 3 would be encoded
  // as 32 bits.
  std::get<EncodableMap>(arguments)[EncodableValue("callId")] =
      EncodableValue(int64_t{3});
  std::get<EncodableMap>(arguments)[EncodableValue("captureOutput")] =
      EncodableValue(true);
  const auto chatter = Post(engine, "pythonCall", arguments);
  WaitForFile(folder.path() / "a" / "holding");
  // Some events have gone while the engine was there.
  const auto give_up = std::chrono::steady_clock::now() + kReplyWait;
  // Running out of time isn't reported here; the check that `events` is not empty, after the
  // shutdown, fails instead.
  while (engine.sent_messages().empty() &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The shutdown answers the chattering call (to an engine no longer
  // there: the reply is dropped), and waits for the Python thread's end.
  engine.DestroyRegistrar();
  // A wait of zero only looks at what has already arrived: by now the count is final, and the
  // dropped reply leaves it at 0.
  EXPECT_EQ(engine.Await(chatter, std::chrono::milliseconds(0)).response_count,
            0);
  // The Python thread has finished with the registrar's end: what was
  // sent is all that ever will be, each an event of the call.
  const std::vector<Event> events = EventsOf(engine);
  ASSERT_FALSE(events.empty());
  for (const Event& event : events) EXPECT_EQ(event.call_id, 3);
  // EventsOf skips messages it can't decode, and the list is read again here, so equal sizes mean
  // that each message was an event and none was added in between.
  EXPECT_EQ(engine.sent_messages().size(), events.size());
}

}  // namespace
}  // namespace korvel_test
