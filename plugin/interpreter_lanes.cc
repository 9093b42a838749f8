/*
 * Sends each call to the live lane of its algorithm, to a lane made for it, or to a waiting list
 * when the bound is reached. A manager thread, started the first time a call has to wait, ends the
 * idle lane that has gone longest without a new call and gives its place to the algorithm at the
 * front of the list. The wrapped reply of each call drives this: it lowers the lane's count, and
 * the answer that brings it to zero wakes the manager. mutex_ guards the lanes, the list, the
 * counts and the flags, and is released before a reply is sent. Once Shutdown has set stopping_,
 * new calls are only answered as cancelled.
 */
#include "plugin/interpreter_lanes.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "plugin/reply_texts.h"

namespace korvel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kNoLaneInvoke[] =
    "this bridge has no invoke for own interpreters";

// The interpreter handle of one lane, set by its start on the lane's thread
// and read by its interruptions from any thread.
struct LaneInterpreter {
  // Null until start stores a handle, and null again once finalize has taken it.
  std::atomic<void*> handle{nullptr};
};

// A deadline already past gives 0, not a negative wait. Fractions are cut off: 1.9 ms left gives 1
// ms.
std::chrono::milliseconds Remaining(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (now >= deadline) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
}

void AnswerCancelled(QueuedCall& call, const char* text) {
  Answer(call.reply, {CallEnding::Kind::kCancelled, text});
}

}  // namespace

size_t MaxLanesSetting() {
  const char* text = std::getenv(kMaxLanesVariable);
  if (text != nullptr) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // The whole text must be a number above 0: "4" gives 4, while "4x" and "0" fall through to the
    // processor count.
    if (end != text && *end == '\0' && value > 0) {
      return static_cast<size_t>(value);
    }
  }
  const unsigned processors = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count cannot be found.
  return processors > 0 ? processors : 1;
}

// Held by shared_ptr, so that a thread that copied the pointer under mutex_ can go on using the
// lane after it has left lanes_.
struct InterpreterLanes::Lane {
  std::string algorithm;
  std::shared_ptr<PythonThread> thread;
  // Calls queued and not answered yet. mutex_ of the lanes.
  size_t unanswered = 0;
  // The value of last_use_ when the lane was last given a call. Of two idle lanes with 3 and 5,
  // the one with 3 is ended first.
  unsigned long long last_use = 0;
};

// A bound of 0 is raised to 1: with 0 no lane could ever be made, and each call would wait until
// the shutdown.
InterpreterLanes::InterpreterLanes(const BridgeFunctions& main_bridge,
                                   const LaneBridgeFunctions& lane_bridge,
                                   MainStarter starter, size_t max_lanes)
    : main_bridge_(main_bridge),
      lane_bridge_(lane_bridge),
      starter_(std::move(starter)),
      max_lanes_(std::max<size_t>(max_lanes, 1)) {}

InterpreterLanes::~InterpreterLanes() {
  // Here only once the manager has let go of this object: it may be the
  // manager's own thread that destroys it.
  if (manager_.joinable()) manager_.detach();
}

std::shared_ptr<InterpreterLanes::Lane> InterpreterLanes::MakeLane(
    const std::string& algorithm) {
  // Shared by the functions below, which also copy the bridge functions and the starter. None of
  // them captures `this`, so the lane's thread may still call them when the lanes object is gone.
  auto interpreter = std::make_shared<LaneInterpreter>();
  BridgeFunctions bridge;
  const LaneBridgeFunctions functions = lane_bridge_;
  bridge.start = [interpreter, functions,
                  starter = starter_](const std::string& python_folder) {
    bridge::Outcome outcome = starter(python_folder);
    if (outcome.kind != bridge::OutcomeKind::kOutput) return outcome;
    interpreter->handle.store(functions.create(python_folder, outcome));
    return outcome;
  };
  bridge.run = [interpreter, functions](const bridge::Call& call,
                                        bridge::CallId id) {
    return functions.run(interpreter->handle.load(), call, id);
  };
  bridge.interrupt = [interpreter, functions](bridge::CallId id,
                                              const std::string& reason) {
    functions.interrupt(interpreter->handle.load(), id, reason);
  };
  bridge.finalize = [interpreter, functions] {
    // Taking the handle out with exchange means that `end` gets it once at most, even if finalize
    // runs again.
    void* handle = interpreter->handle.exchange(nullptr);
    if (handle != nullptr) functions.end(handle);
  };
  bridge.caller_holds_gil = main_bridge_.caller_holds_gil;
  bridge.invoke = [interpreter, functions](const bridge::InvokeCall& call,
                                           bridge::CallId id) {
    // `invoke` is optional and defaults to null, so its absence becomes a failure outcome instead
    // of a call through a null pointer.
    if (functions.invoke == nullptr) {
      bridge::InvokeOutcome outcome;
      outcome.kind = bridge::OutcomeKind::kFailure;
      outcome.code = bridge::kInvokeInternalErrorCode;
      outcome.text = kNoLaneInvoke;
      return outcome;
    }
    return functions.invoke(interpreter->handle.load(), call, id);
  };
  auto lane = std::make_shared<Lane>();
  lane->algorithm = algorithm;
  // No previous thread: the process's runtime is the main interpreter's,
  // which MainStarter waits for.
  lane->thread = PythonThread::Start(bridge, nullptr);
  lanes_.emplace(algorithm, lane);
  used_ = true;
  return lane;
}

void InterpreterLanes::QueueOnLane(const std::shared_ptr<Lane>& lane,
                                   QueuedCall call) {
  CallReply reply = std::move(call.reply);
  // Weak, since the call sits in the queue of the lane's own thread: a strong pointer to the lane
  // there would make the lane keep itself alive.
  std::weak_ptr<InterpreterLanes> lanes = weak_from_this();
  std::weak_ptr<Lane> weak_lane = lane;
  call.reply = [reply = std::move(reply), lanes,
                weak_lane](CallEnding ending) mutable {
    if (std::shared_ptr<InterpreterLanes> self = lanes.lock()) {
      bool idle = false;
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (std::shared_ptr<Lane> answered = weak_lane.lock()) {
          if (answered->unanswered > 0) --answered->unanswered;
          // Only the last answer counts as going idle: with two calls unanswered, the first answer
          // leaves 1 and wakes nobody, the second leaves 0.
          idle = answered->unanswered == 0 && !self->waiting_.empty();
        }
      }
      if (idle) self->changed_.notify_all();
    }
    if (reply) reply(std::move(ending));
  };
  {
    // Counted before the call is queued, because its reply may run at once on the lane's thread.
    // Counted afterwards, that reply would find 0 to lower, and the late increment would keep the
    // lane from ever being idle.
    std::lock_guard<std::mutex> lock(mutex_);
    ++lane->unanswered;
    lane->last_use = ++last_use_;
  }
  lane->thread->Queue(std::move(call));
}

void InterpreterLanes::Queue(const std::string& algorithm, QueuedCall call) {
  std::shared_ptr<Lane> lane;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) {
      lock.unlock();
      AnswerCancelled(call, kShutdownMessage);
      return;
    }
    auto found = lanes_.find(algorithm);
    // An algorithm with calls waiting gets no lane here even if there is room, else this call
    // would overtake them.
    const bool waits = std::any_of(
        waiting_.begin(), waiting_.end(),
        [&](const Waiting& entry) { return entry.algorithm == algorithm; });
    if (found != lanes_.end()) {
      lane = found->second;
    } else if (!waits && lanes_.size() + (retiring_ ? 1 : 0) < max_lanes_) {
      lane = MakeLane(algorithm);
    } else {
      // Behind the calls of its algorithm that wait already.
      waiting_.push_back(Waiting{algorithm, std::move(call)});
      StartManager();
      lock.unlock();
      changed_.notify_all();
      return;
    }
  }
  // Outside the block above, because QueueOnLane locks mutex_ itself.
  QueueOnLane(lane, std::move(call));
}

void InterpreterLanes::StartManager() {
  // The thread stays joinable after its function returns, so one manager at most is started for
  // this object.
  if (manager_.joinable()) return;
  manager_ = std::thread(
      [this, self = shared_from_this()]() mutable { ManagerMain(self); });
}

void InterpreterLanes::ManagerMain(std::shared_ptr<InterpreterLanes> self) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    std::shared_ptr<Lane> idle;
    // The predicate runs under mutex_ at each wake and leaves its choice in `idle`: the idle lane
    // with the smallest last_use, or null when there is only room for a new one.
    changed_.wait(lock, [&] {
      if (stopping_) return true;
      if (waiting_.empty()) return false;
      idle.reset();
      for (auto& [name, lane] : lanes_) {
        if (lane->unanswered == 0 &&
            (!idle || lane->last_use < idle->last_use)) {
          idle = lane;
        }
      }
      return idle != nullptr || lanes_.size() < max_lanes_;
    });
    if (stopping_) break;
    if (idle) {
      // Its interpreter ends on its own thread; module state goes with it.
      lanes_.erase(idle->algorithm);
      // While the lock is released below, this keeps the lane counted against the bound in Queue
      // and visible to Shutdown.
      retiring_ = idle;
      lock.unlock();
      idle->thread->Shutdown(kShutdownWait);
      lock.lock();
      retiring_.reset();
      // Shutdown may have run in the meantime, and a lane made now would not be among those it
      // ends.
      if (stopping_) break;
    }
    // The first algorithm that waits gets the lane, with all its calls in
    // their order.
    const std::string algorithm = waiting_.front().algorithm;
    std::vector<Waiting> calls;
    // With A1, B1, A2 waiting, A1 and A2 are taken in that order and B1 stays.
    for (auto entry = waiting_.begin(); entry != waiting_.end();) {
      if (entry->algorithm == algorithm) {
        calls.push_back(std::move(*entry));
        entry = waiting_.erase(entry);
      } else {
        ++entry;
      }
    }
    std::shared_ptr<Lane> lane;
    try {
      lane = MakeLane(algorithm);
    } catch (...) {
      lock.unlock();
      for (Waiting& waiting : calls) {
        AnswerCancelled(waiting.call, kShutdownMessage);
      }
      lock.lock();
      continue;
    }
    lock.unlock();
    for (Waiting& waiting : calls) {
      QueueOnLane(lane, std::move(waiting.call));
    }
    lock.lock();
  }
  // Set under mutex_, so that Shutdown cannot miss it between its test and its wait.
  manager_done_ = true;
  lock.unlock();
  manager_finished_.notify_all();
  // `self` goes last, perhaps with this object.
  self.reset();
}

size_t InterpreterLanes::Cancel(CallOwner owner, const char* text) {
  std::vector<QueuedCall> cancelled;
  std::vector<std::shared_ptr<Lane>> lanes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto entry = waiting_.begin(); entry != waiting_.end();) {
      if (entry->call.owner == owner) {
        cancelled.push_back(std::move(entry->call));
        entry = waiting_.erase(entry);
      } else {
        ++entry;
      }
    }
    // Copied so that the lanes are cancelled without mutex_, which the wrapped replies lock.
    for (auto& [name, lane] : lanes_) lanes.push_back(lane);
  }
  size_t count = cancelled.size();
  for (QueuedCall& call : cancelled) AnswerCancelled(call, text);
  for (const auto& lane : lanes) count += lane->thread->Cancel(owner, text);
  return count;
}

size_t InterpreterLanes::CancelCall(CallOwner owner, DartCallId dart_id) {
  std::optional<QueuedCall> cancelled;
  std::vector<std::shared_ptr<Lane>> lanes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto entry = std::find_if(
        waiting_.begin(), waiting_.end(), [&](const Waiting& waiting) {
          return waiting.call.owner == owner && waiting.call.dart_id == dart_id;
        });
    if (entry != waiting_.end()) {
      cancelled = std::move(entry->call);
      waiting_.erase(entry);
    } else {
      // Needed only when the call was not waiting, as a call is either in waiting_ or handed to a
      // lane.
      for (auto& [name, lane] : lanes_) lanes.push_back(lane);
    }
  }
  if (cancelled) {
    AnswerCancelled(*cancelled, kCancelledMessage);
    return 1;
  }
  for (const auto& lane : lanes) {
    if (lane->thread->CancelCall(owner, dart_id) > 0) return 1;
  }
  return 0;
}

bool InterpreterLanes::Shutdown(Clock::time_point deadline) {
  std::vector<QueuedCall> cancelled;
  std::vector<std::shared_ptr<Lane>> lanes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set in the same locked section that empties the list, so Queue cannot add a waiting call
    // afterwards.
    stopping_ = true;
    for (Waiting& entry : waiting_) cancelled.push_back(std::move(entry.call));
    waiting_.clear();
    for (auto& [name, lane] : lanes_) lanes.push_back(lane);
    lanes_.clear();
    if (retiring_) lanes.push_back(retiring_);
  }
  changed_.notify_all();
  for (QueuedCall& call : cancelled) AnswerCancelled(call, kShutdownMessage);
  // All at once: each lane's call is interrupted now, and each interpreter
  // ends on its own thread while the others end too.
  std::vector<std::thread> enders;
  auto ended = std::make_shared<std::atomic<size_t>>(0);
  for (const auto& lane : lanes) {
    try {
      enders.emplace_back([lane, ended, deadline] {
        // The time left is worked out when each ender starts, so all share one deadline: with 5 s
        // to go, an ender that starts 1 s late waits 4 s at most.
        if (lane->thread->Shutdown(Remaining(deadline))) ++*ended;
      });
    } catch (...) {
      // With no thread to be had, the lane is ended on this one, and the lanes after it start
      // later.
      if (lane->thread->Shutdown(Remaining(deadline))) ++*ended;
    }
  }
  for (std::thread& ender : enders) ender.join();
  bool manager_ended = true;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The manager may still be ending a lane, so it too must report that it is done before the
    // deadline.
    if (manager_.joinable()) {
      manager_ended = manager_finished_.wait_until(
          lock, deadline, [this] { return manager_done_; });
    }
  }
  return manager_ended && *ended == lanes.size();
}

bool InterpreterLanes::ShutdownIfSafe(std::chrono::milliseconds bound) {
  std::vector<std::shared_ptr<Lane>> lanes;
  {
    // At exit the lock may belong to a thread that will not release it, so a failed try counts as
    // not finished.
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    for (auto& [name, lane] : lanes_) lanes.push_back(lane);
    if (retiring_) return false;
  }
  bool all = true;
  for (const auto& lane : lanes) {
    // Called for each lane, even after an earlier one has not finished.
    lane->thread->ShutdownIfSafe(bound);
    all = all && lane->thread->finished();
  }
  return all;
}

// Stays true after the lanes have ended, since used_ is not set back.
bool InterpreterLanes::used() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return used_;
}

}  // namespace korvel
