/*
 * Runs tasks one at a time on a thread of its own. Closures from Post and Run, and engine tasks
 * from the static callback, go through Enqueue, which numbers them and wakes Loop. Loop waits
 * until the top task is due and runs it with mutex_ released, so a task can itself post more. The
 * queue and both flags are shared under mutex_.
 */
#include "platform_thread.h"

#include <chrono>
#include <utility>

namespace flutter_embedder_engine {

PlatformThread::PlatformThread(
    std::function<void(const FlutterTask&)> run_engine_task)
    : run_engine_task_(std::move(run_engine_task)) {
  description_.struct_size = sizeof(description_);
  description_.user_data = this;
  description_.runs_task_on_current_thread_callback = RunsTasksOnCurrentThread;
  description_.post_task_callback = PostEngineTask;
  // One thread, one identifier: the platform and UI runners are this one.
  description_.identifier = 1;
  thread_ = std::thread([this] { Loop(); });
}

PlatformThread::~PlatformThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so that Loop cannot check the flag, miss the notification and then wait
    // forever.
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void PlatformThread::Post(std::function<void()> task) {
  Task entry = {};
  entry.due = FlutterEngineGetCurrentTime();
  entry.closure = std::move(task);
  Enqueue(std::move(entry));
}

void PlatformThread::Run(const std::function<void()>& task) {
  std::mutex done_mutex;
  std::condition_variable done_changed;
  bool done = false;
  Post([&] {
    task();
    std::lock_guard<std::mutex> lock(done_mutex);
    done = true;
    // Notified with done_mutex held: Run cannot return and destroy these locals before this call
    // has finished.
    done_changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(done_mutex);
  done_changed.wait(lock, [&] { return done; });
}

void PlatformThread::DropEngineTasks() {
  std::lock_guard<std::mutex> lock(mutex_);
  engine_tasks_dropped_ = true;
  std::priority_queue<Task, std::vector<Task>, LaterFirst> kept;
  while (!tasks_.empty()) {
    if (tasks_.top().closure) kept.push(tasks_.top());
    tasks_.pop();
  }
  tasks_.swap(kept);
}

bool PlatformThread::IsCurrent() const {
  return std::this_thread::get_id() == thread_.get_id();
}

void PlatformThread::Enqueue(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only engine tasks have an empty closure, so closures are still accepted after
    // DropEngineTasks.
    if (!task.closure && engine_tasks_dropped_) return;
    task.order = posted_++;
    tasks_.push(std::move(task));
  }
  changed_.notify_all();
}

void PlatformThread::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (tasks_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const uint64_t now = FlutterEngineGetCurrentTime();
    if (tasks_.top().due > now) {
      // A task due at 5,000,000 when now is 3,000,000 waits at most 2 ms. An earlier task posted
      // meanwhile ends the wait, and the top is then read afresh.
      changed_.wait_for(lock, std::chrono::nanoseconds(tasks_.top().due - now));
      continue;
    }
    Task task = tasks_.top();
    tasks_.pop();
    lock.unlock();
    if (task.closure) {
      task.closure();
    } else {
      run_engine_task_(task.engine_task);
    }
    lock.lock();
  }
}

bool PlatformThread::RunsTasksOnCurrentThread(void* user_data) {
  return static_cast<PlatformThread*>(user_data)->IsCurrent();
}

void PlatformThread::PostEngineTask(FlutterTask task, uint64_t target_time,
                                    void* user_data) {
  Task entry = {};
  entry.due = target_time;
  entry.engine_task = task;
  static_cast<PlatformThread*>(user_data)->Enqueue(std::move(entry));
}

}  // namespace flutter_embedder_engine
