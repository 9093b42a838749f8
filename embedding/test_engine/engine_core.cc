/*
 * Holds one engine's state and the record of calls, messages and responses made on it, guarded by
 * mutex_ and read back as copies. A response handle is opened, may receive responses and is then
 * closed, which removes its entry. Sent messages and first responses draw on one counter, so their
 * numbers give a common order. The messenger has its own locks and count, because it can outlive
 * the engine.
 */
#include "engine_core.h"

#include <utility>

namespace flutter_test_engine {

EngineCore::EngineCore()
    : registrar_{this},
      texture_registrar_{this},
      messenger_(new FlutterDesktopMessenger()) {
  // The messenger's count starts at 1, which is the engine's own reference; the destructor gives
  // it back.
  messenger_->engine = this;
}

EngineCore::~EngineCore() {
  {
    // Waits for a reply that is being sent under the lock.
    std::lock_guard<std::mutex> messenger_lock(messenger_->lock);
    // Second in order, since a thread that holds the messenger's lock still needs the engine mutex
    // to send its reply.
    std::lock_guard<std::mutex> engine_lock(messenger_->engine_mutex);
    messenger_->engine = nullptr;
  }
  // Outside the block, as this may free the messenger and with it the mutexes that the guards have
  // yet to unlock.
  ReleaseMessenger(messenger_);
}

void EngineCore::RecordHostCall(std::string call) {
  std::lock_guard<std::mutex> lock(mutex_);
  host_calls_.push_back(std::move(call));
}

std::vector<std::string> EngineCore::host_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return host_calls_;
}

void EngineCore::ClearHostCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  host_calls_.clear();
}

void EngineCore::SetCallback(const std::string& channel, Callback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (callback.function == nullptr) {
    callbacks_.erase(channel);
  } else {
    callbacks_[channel] = callback;
  }
}

EngineCore::Callback EngineCore::GetCallback(const std::string& channel) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = callbacks_.find(channel);
  // Returned by value, so the caller can invoke it without mutex_ held.
  return entry == callbacks_.end() ? Callback() : entry->second;
}

void EngineCore::ClearCallbacks() {
  std::lock_guard<std::mutex> lock(mutex_);
  callbacks_.clear();
}

void EngineCore::SetDestructionHandler(
    FlutterDesktopOnPluginRegistrarDestroyed handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  destruction_handler_ = handler;
}

FlutterDesktopOnPluginRegistrarDestroyed EngineCore::destruction_handler()
    const {
  std::lock_guard<std::mutex> lock(mutex_);
  return destruction_handler_;
}

void EngineCore::SetAvailable(bool available) {
  std::lock_guard<std::mutex> lock(mutex_);
  available_ = available;
}

bool EngineCore::available() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return available_;
}

const FlutterDesktopMessageResponseHandle* EngineCore::OpenResponseHandle() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts up before use, so the first handle is 1 and not null, which would mean that no reply is
  // expected.
  uintptr_t serial = ++last_response_serial_;
  // Inserts an empty entry; without it a response would be counted as late.
  open_responses_[serial];
  return reinterpret_cast<const FlutterDesktopMessageResponseHandle*>(serial);
}

void EngineCore::RecordResponse(
    const FlutterDesktopMessageResponseHandle* handle, const uint8_t* data,
    size_t data_size) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = open_responses_.find(reinterpret_cast<uintptr_t>(handle));
  if (entry == open_responses_.end()) {
    ++late_responses_;
    return;
  }
  Responses& responses = entry->second;
  ++responses.count;
  // Only the first response is kept: after 3 bytes and then 5, count is 2 and `first` holds the 3.
  // If the first came while unavailable, count is 1, the sequence stays 0, and a later response
  // does not take its place.
  if (responses.count == 1 && available_) {
    responses.first_sequence = ++last_sequence_;
  }
  if (responses.count == 1 && available_ && data != nullptr) {
    responses.first.assign(data, data + data_size);
  }
  responded_.notify_all();
}

EngineCore::Responses EngineCore::WaitAndCloseResponseHandle(
    const FlutterDesktopMessageResponseHandle* handle,
    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto key = reinterpret_cast<uintptr_t>(handle);
  // The wait releases mutex_, so RecordResponse can get in. It also ends when the entry has been
  // closed elsewhere, hence the new lookup below. On a timeout the result has count 0.
  responded_.wait_for(lock, timeout, [this, key] {
    auto entry = open_responses_.find(key);
    return entry == open_responses_.end() || entry->second.count > 0;
  });
  auto entry = open_responses_.find(key);
  if (entry == open_responses_.end()) return Responses();
  Responses responses = std::move(entry->second);
  open_responses_.erase(entry);
  return responses;
}

bool EngineCore::RecordSent(const char* channel, const uint8_t* data,
                            size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!available_) {
    ++dropped_messages_;
    return false;
  }
  SentMessage sent;
  sent.channel = channel != nullptr ? channel : "";
  if (data != nullptr) sent.message.assign(data, data + size);
  // A message, a response and another message get 1, 2 and 3. Dropped messages take no number.
  sent.sequence = ++last_sequence_;
  sent_.push_back(std::move(sent));
  return true;
}

std::vector<EngineCore::SentMessage> EngineCore::sent_messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

int EngineCore::dropped_messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_messages_;
}

int EngineCore::late_responses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return late_responses_;
}

EngineCore::Responses EngineCore::CloseResponseHandle(
    const FlutterDesktopMessageResponseHandle* handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = open_responses_.find(reinterpret_cast<uintptr_t>(handle));
  // The handle must still be open here; WaitAndCloseResponseHandle accepts one that is not.
  Responses responses = std::move(entry->second);
  open_responses_.erase(entry);
  return responses;
}

void ReleaseMessenger(FlutterDesktopMessengerRef messenger) {
  // fetch_sub returns the count before the subtraction: from 2 the messenger stays, from 1 it is
  // freed, and only one thread can see that 1.
  if (messenger->reference_count.fetch_sub(1) == 1) {
    delete messenger;
  }
}

}  // namespace flutter_test_engine
