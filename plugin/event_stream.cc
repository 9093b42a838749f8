/*
 * Collects what running calls tell and sends it to Dart as merged events. Begin opens a call's
 * slot, Add fills it and sends at once if the call's interval has passed; otherwise the sender
 * thread sends it later, or Add itself waits when too many bytes are held. End sends the rest and
 * removes the slot. One mutex guards the slots and both flags and is held while an event goes out,
 * which keeps a call's events in order.
 */
#include "plugin/event_stream.h"

#include <flutter/encodable_value.h>
#include <flutter/standard_method_codec.h>

#include <string>
#include <utility>
#include <vector>

#include "plugin/channel_names.h"

namespace korvel {
namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

const flutter::StandardMethodCodec& Codec() {
  return flutter::StandardMethodCodec::GetInstance();
}

}  // namespace

struct EventStream::Pending {
  EncodableList lines;
  size_t line_bytes = 0;
  std::optional<EncodableValue> progress;
  // When the call's last event went; none before its first.
  std::optional<Clock::time_point> sent;

  bool empty() const { return lines.empty() && !progress; }
  // When the next event may go.
  Clock::time_point due() const {
    // The earliest time point makes a call's first event due at once; after one sent at 100 ms,
    // the next is due at 120 ms.
    return sent ? *sent + kEventInterval : Clock::time_point::min();
  }
};

EventStream::EventStream(std::shared_ptr<const EngineReplies> replies)
    : replies_(std::move(replies)) {}

EventStream::~EventStream() {
  {
    // Set under the lock, so that the sender cannot miss it between its test and its wait; the
    // join comes after the unlock because the sender needs the mutex to leave.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (sender_.joinable()) sender_.join();
}

void EventStream::HandleMessage(
    const uint8_t* message, size_t message_size,
    const FlutterDesktopMessageResponseHandle* handle) {
  std::unique_ptr<flutter::MethodCall<EncodableValue>> call =
      Codec().DecodeMethodCall(message, message_size);
  // A message that does not decode gives an empty name, which matches neither method.
  const std::string method = call ? call->method_name() : std::string();
  if (method != kListenEventsMethod && method != kCancelEventsMethod) {
    replies_->Respond(handle, nullptr, 0);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listening_ = method == kListenEventsMethod;
  }
  const std::unique_ptr<std::vector<uint8_t>> reply =
      Codec().EncodeSuccessEnvelope();
  replies_->Respond(handle, reply->data(), reply->size());
}

bool EventStream::Begin(DartCallId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_.emplace(id, std::make_unique<Pending>()).second;
}

void EventStream::Add(DartCallId id, const bridge::CallEvent& event) {
  try {
    std::unique_lock<std::mutex> lock(mutex_);
    auto found = calls_.find(id);
    if (found == calls_.end()) return;
    Pending& pending = *found->second;
    const auto text = [&event] {
      return EncodableValue(std::string(event.text));
    };
    if (event.kind == bridge::CallEvent::Kind::kProgress) {
      pending.progress = EncodableValue(EncodableMap{
          {EncodableValue(kProgressValueKey),
           event.has_value ? EncodableValue(event.value) : EncodableValue()},
          {EncodableValue(kProgressTextKey),
           event.has_text ? text() : EncodableValue()},
      });
    } else {
      pending.lines.emplace_back(EncodableMap{
          {EncodableValue(kOutputStreamKey),
           EncodableValue(event.kind == bridge::CallEvent::Kind::kStderr
                              ? kStderrStream
                              : kStdoutStream)},
          {EncodableValue(kOutputTextKey), text()},
      });
      // Progress adds nothing to this count, since a new one replaces the last.
      pending.line_bytes += event.text.size();
    }
    if (Clock::now() >= pending.due()) {
      SendLocked(id, pending);
      return;
    }
    if (pending.line_bytes <= kMaxPendingBytes) {
      // The notification makes the sender work out its deadline anew; it may be in a wait without
      // one.
      EnsureSender();
      lock.unlock();
      changed_.notify_all();
      return;
    }
    // Too much waits: the writer waits for the event that takes it, which
    // keeps both the rate and the memory bounded.
    const Clock::time_point due = pending.due();
    // The wait releases the mutex, so End may remove the slot meanwhile: `due` is a copy and the
    // call is looked up again. The sender may also have emptied it.
    changed_.wait_until(lock, due, [&] {
      return stopping_ || Clock::now() >= due || calls_.count(id) == 0;
    });
    found = calls_.find(id);
    if (found != calls_.end() && !found->second->empty()) {
      SendLocked(id, *found->second);
    }
  } catch (...) {
    // Out of memory: this event is lost.
  }
}

void EventStream::End(DartCallId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = calls_.find(id);
  if (found == calls_.end()) return;
  if (!found->second->empty()) SendLocked(id, *found->second);
  calls_.erase(found);
  // Wakes a writer waiting in Add for this call, which then finds it gone.
  changed_.notify_all();
}

void EventStream::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!listening_) return;
  listening_ = false;
  replies_->Send(kEventsChannelName, nullptr, 0);
}

void EventStream::SendLocked(DartCallId id, Pending& pending) {
  pending.sent = Clock::now();
  EncodableMap event{{EncodableValue(kCallIdKey), EncodableValue(id)}};
  if (!pending.lines.empty()) {
    event.emplace(EncodableValue(kOutputKey),
                  EncodableValue(std::move(pending.lines)));
  }
  if (pending.progress) {
    event.emplace(EncodableValue(kProgressKey), std::move(*pending.progress));
  }
  // A moved-from optional still holds a value, so without the reset empty() would stay false.
  pending.lines = EncodableList();
  pending.line_bytes = 0;
  pending.progress.reset();
  // Tested only after the emptying, so that nothing piles up while Dart does not listen.
  if (!listening_) return;
  const EncodableValue value(std::move(event));
  const std::unique_ptr<std::vector<uint8_t>> envelope =
      Codec().EncodeSuccessEnvelope(&value);
  replies_->Send(kEventsChannelName, envelope->data(), envelope->size());
}

void EventStream::EnsureSender() {
  // One thread serves all calls, and none may start once the destructor has begun to stop it.
  if (sender_.joinable() || stopping_) return;
  sender_ = std::thread([this] { SenderMain(); });
}

void EventStream::SenderMain() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    std::optional<Clock::time_point> next;
    const Clock::time_point now = Clock::now();
    // Each pass sends what is due and keeps the earliest deadline of the rest: at 100 ms, with
    // calls due at 95, 110 and 130, the first goes out and the wait ends at 110.
    for (auto& [id, pending] : calls_) {
      if (pending->empty()) continue;
      if (now >= pending->due()) {
        try {
          SendLocked(id, *pending);
        } catch (...) {
          // Out of memory: the waiting events are lost.
        }
        continue;
      }
      if (!next || pending->due() < *next) next = pending->due();
    }
    if (next) {
      changed_.wait_until(lock, *next);
    } else {
      changed_.wait(lock);
    }
  }
}

}  // namespace korvel
