// How often a large value is copied on its way through "pythonInvoke",
// counted by this program's own malloc, calloc and realloc (which glibc
// lets a program replace; they forward to glibc's own) and operator new:
// every allocation of the plugin, the bridge, CPython and the test engine in
// this process comes through them. A block that grows to the large size
// counts as one.

#include <gtest/gtest.h>
#include <korvel/korvel_plugin_c_api.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "channel_client.h"
#include "common/scratch_folder.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* memory, size_t size);
void __libc_free(void* memory);
size_t malloc_usable_size(void* memory);
}

namespace {

constexpr size_t kLarge = size_t{32} << 20;
std::atomic<int> large_allocations{0};

void Count(size_t size) {
  if (size >= kLarge) large_allocations.fetch_add(1);
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
  Count(size);
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  Count(count * size);
  return __libc_calloc(count, size);
}
void* realloc(void* memory, size_t size) {
  if (memory == nullptr || malloc_usable_size(memory) < kLarge) Count(size);
  return __libc_realloc(memory, size);
}
void free(void* memory) { __libc_free(memory); }
}

void* operator new(size_t size) {
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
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

// A 32 MiB Uint8List is copied once on its way in by korvel (into the
// queued call: the message's bytes are the engine's only while the handler
// runs), once by CPython (the `bytes` made from that copy), and once on its
// way out (the bridge writes the result into the reply's envelope, which the
// engine then records: its own copy). A "pythonCall" of a text of that size
// costs the same, its `str` in place of the `bytes`.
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

  // The queued call's copy, Python's object, the envelope, and the engine's
  // record of it.
  EXPECT_EQ(invoke_allocations, 4);
  EXPECT_EQ(invoke_allocations, call_allocations);
}

}  // namespace
}  // namespace korvel_test
