// How often a large value is copied on its way through "pythonInvoke",
// counted by this program's own operator new: every C++ allocation of the
// plugin, the bridge and the test engine in this process comes through it.
// CPython allocates its objects itself: the input's bytes object, made from
// the queued copy, is not counted; the result is written from the object's
// own buffer straight into the envelope.

#include <gtest/gtest.h>
#include <korvel/korvel_plugin_c_api.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "channel_client.h"
#include "common/scratch_folder.h"

namespace {

constexpr size_t kLarge = size_t{32} << 20;
std::atomic<int> large_allocations{0};

void* Allocate(size_t size) {
  if (size >= kLarge) large_allocations.fetch_add(1);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t) noexcept { std::free(memory); }

namespace korvel_test {
namespace {

EncodableValue Arguments(const ScratchFolder& folder, const char* key,
                         EncodableValue input) {
  return EncodableValue(EncodableMap{
      {EncodableValue("algorithmFolder"), EncodableValue(folder.str())},
      {EncodableValue("pythonFolder"), EncodableValue("/opt/korvel-rt")},
      {EncodableValue("algorithmName"), EncodableValue("echo")},
      {EncodableValue("scriptName"), EncodableValue("main.py")},
      {EncodableValue(key), std::move(input)},
  });
}

// A 32 MiB Uint8List is copied once on its way in (into the queued call:
// the message's bytes are the engine's only while the handler runs) and once
// on its way out (the bridge writes the result into the reply's envelope,
// which the engine then records: its own copy). A "pythonCall" of a text of
// that size costs the same.
TEST(InvokeCopiesTest, A32MiBListIsCopiedOnceEachWay) {
  flutter_test_engine::TestEngine engine;
  KorvelPluginCApiRegisterWithRegistrar(engine.registrar());
  ScratchFolder folder;
  folder.Write("echo/main.py",
               "def process(v):\n"
               "    assert type(v) in (bytes, str) and len(v) == 32 << 20\n"
               "    return v\n");
  // The interpreter starts first, so that nothing of its start counts.
  Send(engine, "pythonCall",
       PythonCallArguments(folder.str(), "/opt/korvel-rt", "echo", "main.py",
                           std::string(kLarge, 'a')));

  const std::vector<uint8_t> invoke =
      EncodeCall("pythonInvoke",
                 Arguments(folder, "input",
                           EncodableValue(std::vector<uint8_t>(kLarge, 7))));
  large_allocations = 0;
  const auto delivery = engine.DeliverAndWait("korvel", invoke, kReplyWait);
  const int invoke_allocations = large_allocations.exchange(0);
  const Reply reply = Decode(delivery);
  ASSERT_EQ(reply.kind, Reply::Kind::kSuccess) << reply.code << reply.message;
  EXPECT_EQ(reply.value, EncodableValue(std::vector<uint8_t>(kLarge, 7)));

  const std::vector<uint8_t> call = EncodeCall(
      "pythonCall", PythonCallArguments(folder.str(), "/opt/korvel-rt", "echo",
                                        "main.py", std::string(kLarge, 'b')));
  large_allocations = 0;
  const auto call_delivery = engine.DeliverAndWait("korvel", call, kReplyWait);
  const int call_allocations = large_allocations.exchange(0);
  EXPECT_EQ(Decode(call_delivery).text().size(), kLarge);

  // The queued call's copy, the envelope, and the engine's record of it.
  EXPECT_EQ(invoke_allocations, 3);
  EXPECT_EQ(invoke_allocations, call_allocations);
}

}  // namespace
}  // namespace korvel_test
