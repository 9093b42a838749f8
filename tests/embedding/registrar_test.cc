// Registrar wrappers through the test engine: the process-wide table, the
// calls they make to the host, and the order of tear-down.

#include <flutter/encodable_value.h>
#include <flutter/method_channel.h>
#include <flutter/plugin_registrar.h>
#include <flutter/plugin_registrar_windows.h>
#include <flutter/standard_method_codec.h>
#include <flutter_test_engine.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host_calls.h"
#include "test_support.h"

namespace korvel_test {
namespace {

using flutter::EncodableValue;
using flutter_test_engine::TestEngine;

const Bytes kCall = {7, 1, 'm', 0};

// Appends to `events` when destroyed.
class DestructionSignal {
 public:
  DestructionSignal(std::vector<std::string>* events, std::string event)
      : events_(events), event_(std::move(event)) {}
  ~DestructionSignal() { events_->push_back(event_); }

 private:
  std::vector<std::string>* events_;
  std::string event_;
};

// A plugin that notes its calls and its destruction, and uses the messenger
// from its destructor to show that the messenger is still there.
class ProbePlugin : public flutter::Plugin {
 public:
  ProbePlugin(std::string name, std::vector<std::string>* events,
              flutter::BinaryMessenger* messenger)
      : name_(std::move(name)), events_(events), messenger_(messenger) {}
  ~ProbePlugin() override {
    events_->push_back(name_ + " destroyed");
    messenger_->SetMessageHandler("probe", nullptr);
  }

  void HandleMethodCall(
      const flutter::MethodCall<EncodableValue>& call,
      std::unique_ptr<flutter::MethodResult<EncodableValue>> result) {
    events_->push_back(name_ + " handled " + call.method_name());
    result->Success();
  }

 private:
  std::string name_;
  std::vector<std::string>* events_;
  flutter::BinaryMessenger* messenger_;
};

// Registers a ProbePlugin the way a plugin's registration function does: a
// channel that lives only for the registration, a handler that points to the
// plugin, the plugin handed to the registrar.
void RegisterProbe(flutter::PluginRegistrarWindows* registrar,
                   const std::string& name, std::vector<std::string>* events) {
  auto channel = std::make_unique<flutter::MethodChannel<EncodableValue>>(
      registrar->messenger(), "korvel",
      &flutter::StandardMethodCodec::GetInstance());
  auto plugin =
      std::make_unique<ProbePlugin>(name, events, registrar->messenger());
  auto signal =
      std::make_shared<DestructionSignal>(events, name + " handler destroyed");
  channel->SetMethodCallHandler(
      [plugin_pointer = plugin.get(), signal](const auto& call, auto result) {
        plugin_pointer->HandleMethodCall(call, std::move(result));
      });
  registrar->AddPlugin(std::move(plugin));
}

flutter::PluginRegistrarWindows* RegistrarFor(const TestEngine& engine) {
  return flutter::PluginRegistrarManager::GetInstance()
      ->GetRegistrar<flutter::PluginRegistrarWindows>(engine.registrar());
}

class RegistrarTest : public testing::Test {
 protected:
  void TearDown() override {
    flutter::PluginRegistrarManager::GetInstance()->Reset();
  }
};

TEST_F(RegistrarTest, RegistrationAsksTheHostInOrder) {
  // Before the engines: their tear-down still writes to it.
  std::vector<std::string> events;
  TestEngine engine;
  flutter::PluginRegistrarWindows* registrar = RegistrarFor(engine);
  EXPECT_EQ(engine.host_calls(),
            (std::vector<std::string>{kGetMessenger, kGetTextureRegistrar,
                                      kGetView, kSetDestructionHandler}));
  EXPECT_EQ(registrar->GetView(), nullptr);

  engine.ClearHostCalls();
  RegisterProbe(registrar, "plugin", &events);
  EXPECT_EQ(engine.host_calls(),
            std::vector<std::string>{std::string(kSetCallback) + " korvel"});
}

TEST_F(RegistrarTest, OneHandleKeepsItsFirstWrapperButIsAskedAgain) {
  TestEngine engine;
  flutter::PluginRegistrarWindows* first = RegistrarFor(engine);
  engine.ClearHostCalls();
  flutter::PluginRegistrarWindows* second = RegistrarFor(engine);
  EXPECT_EQ(first, second);
  EXPECT_EQ(engine.host_calls(),
            (std::vector<std::string>{kGetMessenger, kGetTextureRegistrar,
                                      kGetView, kSetDestructionHandler}));
}

TEST_F(RegistrarTest, ChannelHandlerOutlivesChannelUntilRemoved) {
  std::vector<std::string> events;
  TestEngine engine;
  flutter::PluginRegistrarWindows* registrar = RegistrarFor(engine);
  RegisterProbe(registrar, "plugin", &events);
  EXPECT_TRUE(engine.Deliver("korvel", kCall).handled);

  engine.ClearHostCalls();
  flutter::MethodChannel<EncodableValue>(
      registrar->messenger(), "korvel",
      &flutter::StandardMethodCodec::GetInstance())
      .SetMethodCallHandler(nullptr);
  EXPECT_EQ(engine.host_calls(),
            std::vector<std::string>{std::string(kSetCallback) +
                                     " korvel (cleared)"});
  EXPECT_FALSE(engine.Deliver("korvel", kCall).handled);
  EXPECT_EQ(events, (std::vector<std::string>{"plugin handled m",
                                              "plugin handler destroyed"}));
}

TEST_F(RegistrarTest, SecondRegistrationTakesTheChannelAndBothPluginsLive) {
  std::vector<std::string> events;
  TestEngine engine;
  RegisterProbe(RegistrarFor(engine), "first", &events);
  RegisterProbe(RegistrarFor(engine), "second", &events);
  // The first handler went when the second replaced it.
  EXPECT_EQ(events, std::vector<std::string>{"first handler destroyed"});

  EXPECT_EQ(engine.Deliver("korvel", kCall).response_count, 1);
  EXPECT_EQ(events.back(), "second handled m");

  events.clear();
  engine.DestroyRegistrar();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.back(), "second handler destroyed");
  EXPECT_EQ(std::count(events.begin(), events.end(), "first destroyed"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "second destroyed"), 1);
}

TEST_F(RegistrarTest, EnginesHaveTheirOwnWrappersAndHandlers) {
  std::vector<std::string> events;
  TestEngine one;
  TestEngine two;
  flutter::PluginRegistrarWindows* registrar_one = RegistrarFor(one);
  flutter::PluginRegistrarWindows* registrar_two = RegistrarFor(two);
  EXPECT_NE(registrar_one, registrar_two);
  RegisterProbe(registrar_one, "one", &events);
  RegisterProbe(registrar_two, "two", &events);

  one.Deliver("korvel", kCall);
  two.Deliver("korvel", kCall);
  two.DestroyRegistrar();
  one.Deliver("korvel", kCall);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "one handled m", "two handled m", "two destroyed",
                        "two handler destroyed", "one handled m"}));
}

TEST_F(RegistrarTest, TearDownDestroysPluginsThenHandlersAndClearsNothing) {
  std::vector<std::string> events;
  TestEngine engine;
  RegisterProbe(RegistrarFor(engine), "plugin", &events);
  engine.ClearHostCalls();

  engine.DestroyRegistrar();
  EXPECT_EQ(events, (std::vector<std::string>{"plugin destroyed",
                                              "plugin handler destroyed"}));
  // Only what the plugin's destructor did itself, through a live messenger.
  EXPECT_EQ(
      engine.host_calls(),
      std::vector<std::string>{std::string(kSetCallback) + " probe (cleared)"});
  EXPECT_EQ(engine.registrar(), nullptr);
  EXPECT_FALSE(engine.Deliver("korvel", kCall).handled);
}

// A plugin that keeps the result of the call it is given and answers it
// only when it is destroyed, as a plugin answers its outstanding calls at
// the engine's shutdown.
class AnswerAtTeardownPlugin : public flutter::Plugin {
 public:
  ~AnswerAtTeardownPlugin() override {
    if (held_) held_->Success(EncodableValue("at teardown"));
  }
  void Hold(std::unique_ptr<flutter::MethodResult<EncodableValue>> result) {
    held_ = std::move(result);
  }

 private:
  std::unique_ptr<flutter::MethodResult<EncodableValue>> held_;
};

TEST_F(RegistrarTest, TearDownMakesTheMessengerUnavailableBeforePluginsGo) {
  // As the Windows engine shuts down: the messenger is unavailable when the
  // registrar's destruction handler runs, so what a plugin answers from its
  // destructor reaches nothing.
  TestEngine engine;
  flutter::PluginRegistrarWindows* registrar = RegistrarFor(engine);
  auto plugin = std::make_unique<AnswerAtTeardownPlugin>();
  flutter::MethodChannel<EncodableValue>(
      registrar->messenger(), "korvel",
      &flutter::StandardMethodCodec::GetInstance())
      .SetMethodCallHandler(
          [plugin_pointer = plugin.get()](const auto&, auto result) {
            plugin_pointer->Hold(std::move(result));
          });
  registrar->AddPlugin(std::move(plugin));
  const TestEngine::PendingDelivery pending = engine.Post("korvel", kCall);
  engine.ClearHostCalls();

  engine.DestroyRegistrar();
  EXPECT_EQ(engine.Await(pending, std::chrono::milliseconds(0)).response_count,
            0);
  EXPECT_EQ(engine.late_responses(), 0);
  const std::vector<std::string> calls = engine.host_calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), kIsAvailable), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), kSendResponse), 0);
}

TEST_F(RegistrarTest, TearDownOfAnEngineWithoutRegistrarLeavesTheTableAlone) {
  std::vector<std::string> events;
  TestEngine registered;
  RegisterProbe(RegistrarFor(registered), "plugin", &events);
  { TestEngine unregistered; }
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(registered.Deliver("korvel", kCall).response_count, 1);
}

}  // namespace
}  // namespace korvel_test
