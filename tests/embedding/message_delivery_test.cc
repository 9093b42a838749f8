// One message's way from the engine to a method-call handler and its reply's
// way back, with what the wrapper reports when either goes wrong.

#include <flutter/binary_messenger.h>
#include <flutter/encodable_value.h>
#include <flutter/method_channel.h>
#include <flutter/plugin_registrar.h>
#include <flutter/plugin_registrar_windows.h>
#include <flutter/standard_method_codec.h>
#include <flutter_test_engine.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host_calls.h"
#include "test_support.h"

namespace korvel_test {
namespace {

using flutter::EncodableMap;
using flutter::EncodableValue;
using flutter::MethodCall;
using flutter::MethodResult;
using flutter_test_engine::Delivery;
using flutter_test_engine::TestEngine;

using Handler =
    std::function<void(const MethodCall<EncodableValue>&,
                       std::unique_ptr<MethodResult<EncodableValue>>)>;

// A call of method m with null arguments: 7 marks a string, 1 is its length, then comes the
// letter, and 0 is null.
const Bytes kCall = {7, 1, 'm', 0};

// These lines are compared whole, newline and channel name included, so a wrapper that words a
// report differently or prints it twice fails the tests.
constexpr char kUndecodableLine[] =
    "Unable to construct method call from message on channel korvel\n";
constexpr char kNoReplyLine[] =
    "Warning: Failed to respond to a message. This is a memory leak.\n";
constexpr char kDuplicateResultLine[] =
    "Error: Only one of Success, Error, or NotImplemented can be called, and "
    "it can be called exactly once. Ignoring duplicate result.\n";
constexpr char kDuplicateResponseLine[] =
    "Error: Response can be set only once. Ignoring duplicate response.\n";

// Joins one test engine to one registrar wrapper; a test installs a handler, delivers bytes and
// then checks the reply, standard error or the recorded host calls.
class MessageDeliveryTest : public testing::Test {
 protected:
  MessageDeliveryTest()
      : registrar_(flutter::PluginRegistrarManager::GetInstance()
                       ->GetRegistrar<flutter::PluginRegistrarWindows>(
                           engine_.registrar())) {}

  // The engine is a member and still lives here, so its registrar is torn down by hand. That
  // destroys the wrapper, and registrar_ must not be used afterwards; Reset then leaves the
  // process-wide table empty for the next test.
  void TearDown() override {
    engine_.DestroyRegistrar();
    flutter::PluginRegistrarManager::GetInstance()->Reset();
  }

  // The channel is a temporary that ends with the statement. The messenger keeps the handler under
  // the channel's name, and a later call replaces it, which the table-driven tests rely on in each
  // round.
  void SetHandler(Handler handler) {
    flutter::MethodChannel<EncodableValue>(
        registrar_->messenger(), "korvel",
        &flutter::StandardMethodCodec::GetInstance())
        .SetMethodCallHandler(std::move(handler));
  }

  // Delivers `message` on "korvel" and returns what went to standard error.
  Delivery DeliverCapturingStderr(const Bytes& message,
                                  std::string* stderr_text) {
    testing::internal::CaptureStderr();
    Delivery delivery = engine_.Deliver("korvel", message);
    *stderr_text = testing::internal::GetCapturedStderr();
    return delivery;
  }

  // Must be declared before registrar_, whose initializer asks engine_ for its handle.
  TestEngine engine_;
  flutter::PluginRegistrarWindows* registrar_;
};

TEST_F(MessageDeliveryTest, HandlerGetsTheDecodedCall) {
  std::string method;
  EncodableValue arguments;
  SetHandler([&](const auto& call, auto result) {
    method = call.method_name();
    arguments = *call.arguments();
    result->Success();
  });
  EncodableMap expected{{EncodableValue("input"), EncodableValue("x")}};
  // Reads as the 4-letter string call, then a map (13) of one entry: the 5-letter key input and
  // the 1-letter value x.
  engine_.Deliver("korvel", {7, 4, 'c', 'a', 'l', 'l', 13, 1, 7, 5, 'i', 'n',
                             'p', 'u', 't', 7, 1, 'x'});
  EXPECT_EQ(method, "call");
  EXPECT_EQ(arguments, EncodableValue(expected));
}

TEST_F(MessageDeliveryTest, UndecodableMessageIsAnsweredNotImplemented) {
  int handled = 0;
  SetHandler([&](const auto&, auto result) {
    ++handled;
    result->Success();
  });
  // In turn: nothing at all, an unknown type byte, a method name with no arguments after it, and
  // the int32 1 where the name should be.
  const Bytes messages[] = {{}, {0xFF}, {7, 1, 'm'}, {3, 1, 0, 0, 0, 0}};
  for (const Bytes& message : messages) {
    std::string stderr_text;
    Delivery delivery = DeliverCapturingStderr(message, &stderr_text);
    EXPECT_EQ(stderr_text, kUndecodableLine);
    // An empty response still counts as one; that is how "not implemented" differs from a message
    // nobody answered.
    EXPECT_EQ(delivery.response_count, 1);
    EXPECT_TRUE(delivery.response.empty());
  }
  EXPECT_EQ(handled, 0);
}

TEST_F(MessageDeliveryTest, EachOutcomeSendsItsEnvelope) {
  struct Case {
    const char* name;
    std::function<void(MethodResult<EncodableValue>&)> reply;
    // A success is 0 and its value; an error is 1, code, message and details. An empty message is
    // written as null, so error E with details true becomes 1, 7, 1, 'E', 0, 1.
    Bytes response;
  } cases[] = {
      {"success with a string",
       [](auto& result) { result.Success(EncodableValue("ok")); },
       {0, 7, 2, 'o', 'k'}},
      {"error with message",
       [](auto& result) { result.Error("E", "msg"); },
       {1, 7, 1, 'E', 7, 3, 'm', 's', 'g', 0}},
      {"error with empty message and details",
       [](auto& result) { result.Error("E", "", EncodableValue(true)); },
       {1, 7, 1, 'E', 0, 1}},
      {"not implemented", [](auto& result) { result.NotImplemented(); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetHandler([&c](const auto&, auto result) { c.reply(*result); });
    std::string stderr_text;
    Delivery delivery = DeliverCapturingStderr(kCall, &stderr_text);
    EXPECT_EQ(delivery.response_count, 1);
    EXPECT_EQ(delivery.response, c.response);
    EXPECT_EQ(stderr_text, "");
  }
}

TEST_F(MessageDeliveryTest, ReplyIsSentUnderTheMessengerLock) {
  SetHandler([](const auto&, auto result) { result->Success(); });
  engine_.ClearHostCalls();
  engine_.Deliver("korvel", kCall);
  // Availability is asked and the response sent under one lock, so the engine cannot go away
  // between the two; the reference taken first is released last.
  EXPECT_EQ(engine_.host_calls(),
            (std::vector<std::string>{kAddRef, kLock, kIsAvailable,
                                      kSendResponse, kUnlock, kRelease}));
}

TEST_F(MessageDeliveryTest, ReplyToAnUnavailableEngineIsDroppedSilently) {
  SetHandler([](const auto&, auto result) { result->Success(); });
  engine_.SetAvailable(false);
  engine_.ClearHostCalls();
  std::string stderr_text;
  Delivery delivery = DeliverCapturingStderr(kCall, &stderr_text);
  EXPECT_EQ(delivery.response_count, 0);
  EXPECT_EQ(stderr_text, "");
  EXPECT_EQ(engine_.host_calls(),
            (std::vector<std::string>{kAddRef, kLock, kIsAvailable, kUnlock,
                                      kRelease}));
}

TEST_F(MessageDeliveryTest, MisusedResultIsReportedAndFirstReplyStands) {
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<MethodResult<EncodableValue>>)> use;
    std::string stderr_text;
    int response_count;
    Bytes response;
  } cases[] = {
      {"no reply", [](auto) {}, kNoReplyLine, 0, {}},
      {"two successes",
       [](auto result) {
         // The value 1 must be the one that arrives: 0 for success, 3 for int32, then 1, 0, 0, 0
         // in little-endian order.
         result->Success(EncodableValue(int32_t{1}));
         result->Success(EncodableValue(int32_t{2}));
       },
       kDuplicateResultLine,
       1,
       {0, 3, 1, 0, 0, 0}},
      {"not implemented, then error",
       [](auto result) {
         result->NotImplemented();
         result->Error("E");
       },
       kDuplicateResultLine,
       1,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case takes ownership, so an unused result is destroyed inside the handler, while
    // standard error is still captured.
    SetHandler([&c](const auto&, auto result) { c.use(std::move(result)); });
    std::string stderr_text;
    Delivery delivery = DeliverCapturingStderr(kCall, &stderr_text);
    EXPECT_EQ(stderr_text, c.stderr_text);
    EXPECT_EQ(delivery.response_count, c.response_count);
    EXPECT_EQ(delivery.response, c.response);
  }
}

TEST_F(MessageDeliveryTest, SecondResponseForOneMessageIsReported) {
  // Uses the messenger directly, below the method codec, because a MethodResult would stop the
  // second reply itself with a different message.
  registrar_->messenger()->SetMessageHandler(
      "raw", [](const uint8_t*, size_t, flutter::BinaryReply reply) {
        const uint8_t first[] = {1};
        const uint8_t second[] = {2};
        // Copied before the first reply is sent: the duplicate is noticed only if both copies
        // share the record of having answered.
        flutter::BinaryReply copy = reply;
        reply(first, sizeof(first));
        copy(second, sizeof(second));
      });
  testing::internal::CaptureStderr();
  Delivery delivery = engine_.Deliver("raw", kCall);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kDuplicateResponseLine);
  EXPECT_EQ(delivery.response_count, 1);
  EXPECT_EQ(delivery.response, Bytes{1});
}

TEST_F(MessageDeliveryTest, ReplyKeepsTheMessengerAfterTheEngineIsGone) {
  // This test needs an engine it can destroy early, while the fixture's own lives on until
  // TearDown.
  auto engine = std::make_unique<TestEngine>();
  flutter::BinaryReply kept;
  flutter::PluginRegistrarManager::GetInstance()
      ->GetRegistrar<flutter::PluginRegistrarWindows>(engine->registrar())
      ->messenger()
      ->SetMessageHandler(
          "raw", [&kept](const uint8_t*, size_t, flutter::BinaryReply reply) {
            kept = std::move(reply);
          });
  EXPECT_EQ(engine->Deliver("raw", kCall).response_count, 0);
  engine.reset();

  testing::internal::CaptureStderr();
  const uint8_t late[] = {0, 0};
  kept(late, sizeof(late));
  // Drops the reply, and with it its hold on the messenger, before the capture ends, so a
  // complaint made on release would be seen too.
  kept = nullptr;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Replies from other threads, as korvel's Python thread sends them: each
// reaches its own message, several at once.
TEST_F(MessageDeliveryTest, RepliesFromOtherThreadsReachTheirMessages) {
  std::mutex mutex;
  std::vector<std::thread> repliers;
  SetHandler([&](const MethodCall<EncodableValue>& call,
                 std::unique_ptr<MethodResult<EncodableValue>> result) {
    const auto* number = std::get_if<int32_t>(call.arguments());
    // Falls back to -1 for arguments of another type; the reply is then -2, which no message
    // expects, as the expected values run from 0 to 126.
    const int32_t value = number ? *number : -1;
    std::shared_ptr<MethodResult<EncodableValue>> shared(std::move(result));
    std::lock_guard<std::mutex> lock(mutex);
    repliers.emplace_back(
        [shared, value] { shared->Success(EncodableValue(value * 2)); });
  });
  const auto& codec = flutter::StandardMethodCodec::GetInstance();
  std::vector<TestEngine::PendingDelivery> pending;
  // Every message carries its own number, so a reply that reaches the wrong one shows: number 5
  // must get 10.
  for (int32_t i = 0; i < 64; ++i) {
    MethodCall<EncodableValue> call("double",
                                    std::make_unique<EncodableValue>(i));
    pending.push_back(engine_.Post("korvel", *codec.EncodeMethodCall(call)));
  }
  for (int32_t i = 0; i < 64; ++i) {
    const Delivery delivery =
        engine_.Await(pending[i], std::chrono::seconds(30));
    ASSERT_EQ(delivery.response_count, 1) << i;
    const EncodableValue doubled(i * 2);
    EXPECT_EQ(delivery.response, *codec.EncodeSuccessEnvelope(&doubled)) << i;
  }
  for (std::thread& replier : repliers) replier.join();
  EXPECT_EQ(engine_.late_responses(), 0);
}

}  // namespace
}  // namespace korvel_test
