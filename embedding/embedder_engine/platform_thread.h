#ifndef EMBEDDING_EMBEDDER_ENGINE_PLATFORM_THREAD_H_
#define EMBEDDING_EMBEDDER_ENGINE_PLATFORM_THREAD_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "embedder_api.h"

namespace flutter_embedder_engine {

// The engine's platform thread: a thread of its own with a queue of tasks,
// each due at a time of the engine's clock (FlutterEngineGetCurrentTime).
// The engine posts its tasks here through the task runner description
// `Description()`; the host posts its own closures. Tasks run one at a time
// in the order they fall due, equal times in the order they were posted.
class PlatformThread {
 public:
  // Starts the thread. Engine tasks are run with `RunEngineTask`, on this
  // thread.
  explicit PlatformThread(
      std::function<void(const FlutterTask&)> run_engine_task);
  // Stops: what is still queued is dropped, the thread joined. Not on this
  // thread.
  ~PlatformThread();

  PlatformThread(const PlatformThread&) = delete;
  PlatformThread& operator=(const PlatformThread&) = delete;

  // Runs `task` on the thread as soon as it is free. Any thread.
  void Post(std::function<void()> task);
  // Posts `task` and waits until it has run. Not on this thread.
  void Run(const std::function<void()>& task);
  // Drops every engine task still queued and takes no more: after the
  // engine's shutdown none may run. This thread.
  void DropEngineTasks();

  bool IsCurrent() const;

  // The description the engine is given for its platform (and UI) task
  // runner; valid for the life of this object.
  const FlutterTaskRunnerDescription* Description() const {
    return &description_;
  }

 private:
  struct Task {
    uint64_t due;
    uint64_t order;
    // Either an engine task or a closure of the host.
    FlutterTask engine_task;
    std::function<void()> closure;
  };
  struct LaterFirst {
    bool operator()(const Task& a, const Task& b) const {
      return a.due != b.due ? a.due > b.due : a.order > b.order;
    }
  };

  void Enqueue(Task task);
  void Loop();

  static bool RunsTasksOnCurrentThread(void* user_data);
  static void PostEngineTask(FlutterTask task, uint64_t target_time,
                             void* user_data);

  const std::function<void(const FlutterTask&)> run_engine_task_;
  FlutterTaskRunnerDescription description_ = {};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::priority_queue<Task, std::vector<Task>, LaterFirst> tasks_;
  uint64_t posted_ = 0;
  bool engine_tasks_dropped_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace flutter_embedder_engine

#endif  // EMBEDDING_EMBEDDER_ENGINE_PLATFORM_THREAD_H_
