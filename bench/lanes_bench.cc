// korvel_lanes_bench: algorithms in interpreters of their own against the
// one shared interpreter, and against worker processes, measured in one run
// and reported as ratios.
//
//   build/bench/korvel_lanes_bench [--work=N] [--rounds=N]
//
// 1. N = 1, 2, 4, 8 and the processor count (the processors this process
//    may run on) CPU-bound pure-Python calls of N different algorithms,
//    posted at once, with "interpreter": "own" and in the shared queue; each
//    set's time against the same N calls made one after another (shared)
//    in the same round: the speed-up over sequential. Beside them the
//    yardstick of what this machine gives parallel work: the same `process`
//    in N python3.13 worker processes of the CPython korvel runs on, started
//    and warmed first, given their requests at once and timed from then to
//    the last reply; "own/proc" is the processes' time over the lanes'. The
//    median of the rounds.
// 2. The latency of a 16 B call to algorithm B while algorithm A computes
//    for about 2 s: A and B in lanes of their own, against A and B in the
//    shared queue.
// 3. Resident memory per lane: VmRSS before and after the first own calls
//    of 6 algorithms whose modules the shared interpreter has loaded, divided
//    by 6.

#include <korvel/korvel_plugin_c_api.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/scratch_folder.h"
#include "plugin/channel_client.h"
#include "process_memory.h"
#include "python_peers.h"

namespace korvel_bench {
namespace {

using Clock = std::chrono::steady_clock;
using korvel_test::Await;
using korvel_test::EncodableMap;
using korvel_test::EncodableValue;
using korvel_test::Post;
using korvel_test::Send;
using Pending = flutter_test_engine::TestEngine::PendingDelivery;

constexpr char kRuntimeFolder[] = "/opt/korvel-rt";

// "work:N" runs N rounds of a pure-Python loop; anything else comes back.
constexpr char kScript[] = R"py(
def work(n):
    total = 0
    for i in range(n):
        total = (total + i * i) % 1000003
    return total
def process(s):
    if s.startswith("work:"):
        return str(work(int(s[5:])))
    return s
)py";

double Seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The processors this process may run on (taskset narrows them), at least 1.
int Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

class Bench {
 public:
  Bench() {
    for (int i = 0; i < 16; ++i) {
      folder_.Write(Script(i), kScript);
    }
    KorvelPluginCApiRegisterWithRegistrar(engine_.registrar());
  }

  std::string Script(int algorithm) const {
    return "algo" + std::to_string(algorithm) + "/main.py";
  }

  // Starts `n` worker processes, one per algorithm, each warmed by a call.
  void StartWorkers(int n) {
    std::string reply;
    for (int i = static_cast<int>(workers_.size()); i < n; ++i) {
      workers_.push_back(std::make_unique<PipeWorker>(
          (folder_.path() / Script(i)).string(), environment_));
      workers_.back()->Call("warm", reply);
      if (reply != "warm") {
        std::fprintf(stderr, "korvel_lanes_bench: a worker said %s\n",
                     reply.c_str());
        std::exit(1);
      }
    }
  }

  EncodableValue Arguments(int algorithm, const std::string& input, bool own) {
    EncodableValue arguments = korvel_test::PythonCallArguments(
        folder_.str(), kRuntimeFolder, "algo" + std::to_string(algorithm),
        "main.py", input);
    if (own) {
      std::get<EncodableMap>(arguments)[EncodableValue("interpreter")] =
          EncodableValue("own");
    }
    return arguments;
  }
  std::string Call(int algorithm, const std::string& input, bool own) {
    return Send(engine_, "pythonCall", Arguments(algorithm, input, own)).text();
  }
  Pending PostCall(int algorithm, const std::string& input, bool own) {
    return Post(engine_, "pythonCall", Arguments(algorithm, input, own));
  }

  // The time of `n` calls of `input` to algorithms 0..n-1, posted at once.
  double AtOnce(int n, const std::string& input, bool own) {
    const Clock::time_point start = Clock::now();
    std::vector<Pending> pending;
    for (int i = 0; i < n; ++i) pending.push_back(PostCall(i, input, own));
    for (Pending call : pending) Await(engine_, call);
    return Seconds(Clock::now() - start);
  }
  // The time of `input` given to workers 0..n-1 at once, until the last
  // reply.
  double ProcessesAtOnce(int n, const std::string& input) {
    std::vector<std::string> replies(static_cast<size_t>(n));
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < n; ++i) workers_[i]->Send(input);
    for (int i = 0; i < n; ++i) workers_[i]->Receive(replies[i]);
    return Seconds(Clock::now() - start);
  }
  double OneAfterAnother(int n, const std::string& input) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < n; ++i) Call(i, input, false);
    return Seconds(Clock::now() - start);
  }

  // The median latency of 16 B calls to algorithm 9 while algorithm 8
  // computes `input`, both `own` or both shared.
  double LatencyBeside(const std::string& input, bool own) {
    const Pending long_call = PostCall(8, input, own);
    // Until the long call has surely begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<double> latencies;
    const std::string text(16, 'x');
    for (int i = 0; i < (own ? 20 : 1); ++i) {
      const Clock::time_point start = Clock::now();
      Call(9, text, own);
      latencies.push_back(Seconds(Clock::now() - start));
    }
    Await(engine_, long_call);
    return Median(latencies);
  }

  ScratchFolder folder_;
  flutter_test_engine::TestEngine engine_;
  PeerEnvironment environment_;
  std::vector<std::unique_ptr<PipeWorker>> workers_;
};

int Main(int argc, char** argv) {
  long work = 3000000;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("--work=", 0) == 0) {
      work = std::stol(argument.substr(7));
    } else if (argument.rfind("--rounds=", 0) == 0) {
      rounds = std::stoi(argument.substr(9));
    } else {
      std::fprintf(stderr,
                   "usage: korvel_lanes_bench [--work=N] [--rounds=N]\n");
      return 2;
    }
  }
  Bench bench;
  const std::string input = "work:" + std::to_string(work);
  const int processors = Processors();
  // Up to the processor count: lanes beyond it would share processors.
  std::vector<int> counts;
  for (int n : {1, 2, 4, 8, processors}) {
    if (n <= processors &&
        std::find(counts.begin(), counts.end(), n) == counts.end()) {
      counts.push_back(n);
    }
  }
  // Every module loaded and every lane made before anything is timed; the
  // first lanes' memory on the way, while all of them fit in the bound.
  const int warmed = std::max(10, processors);
  for (int i = 0; i < warmed; ++i) bench.Call(i, "warm", false);
  const int measured_lanes = std::min(6, processors);
  const long before = StatusKib("VmRSS");
  for (int i = 0; i < measured_lanes; ++i) bench.Call(i, "warm", true);
  const long after = StatusKib("VmRSS");
  for (int i = measured_lanes; i < warmed; ++i) bench.Call(i, "warm", true);
  bench.StartWorkers(counts.back());
  std::printf("korvel_lanes_bench: %d processors, %d rounds, work:%ld\n\n",
              processors, rounds, work);
  std::printf("%3s %8s %9s %8s %8s %9s %8s %8s %8s %9s\n", "N", "seq s",
              "shared s", "own s", "proc s", "shared x", "own x", "own x/N",
              "proc x", "own/proc");
  for (int n : counts) {
    std::vector<double> sequential, shared, own, processes, shared_ratio,
        own_ratio, processes_ratio, own_to_processes;
    for (int round = 0; round < rounds; ++round) {
      // Interleaved, so that the machine's drift weighs on all four alike.
      const double one_by_one = bench.OneAfterAnother(n, input);
      const double at_once_shared = bench.AtOnce(n, input, false);
      const double at_once_own = bench.AtOnce(n, input, true);
      const double at_once_processes = bench.ProcessesAtOnce(n, input);
      sequential.push_back(one_by_one);
      shared.push_back(at_once_shared);
      own.push_back(at_once_own);
      processes.push_back(at_once_processes);
      shared_ratio.push_back(one_by_one / at_once_shared);
      own_ratio.push_back(one_by_one / at_once_own);
      processes_ratio.push_back(one_by_one / at_once_processes);
      own_to_processes.push_back(at_once_processes / at_once_own);
    }
    std::printf("%3d %8.3f %9.3f %8.3f %8.3f %9.2f %8.2f %8.2f %8.2f %9.2f\n",
                n, Median(sequential), Median(shared), Median(own),
                Median(processes), Median(shared_ratio), Median(own_ratio),
                Median(own_ratio) / n, Median(processes_ratio),
                Median(own_to_processes));
  }
  // About 2 s of work: the calibration of this run.
  const double per_unit =
      Median(std::vector<double>{bench.OneAfterAnother(1, input),
                                 bench.OneAfterAnother(1, input),
                                 bench.OneAfterAnother(1, input)}) /
      static_cast<double>(work);
  const std::string two_seconds =
      "work:" + std::to_string(static_cast<long>(2.0 / per_unit));
  const double own_latency = bench.LatencyBeside(two_seconds, true);
  const double shared_latency = bench.LatencyBeside(two_seconds, false);
  std::printf(
      "\n16 B call to B while A computes 2 s: own lanes %.3f ms (median of "
      "20), shared queue %.1f ms (%.0f x)\n",
      own_latency * 1e3, shared_latency * 1e3, shared_latency / own_latency);

  std::printf("resident memory per lane: %.0f KiB (%ld KiB for %d lanes)\n",
              static_cast<double>(after - before) / measured_lanes,
              after - before, measured_lanes);
  return 0;
}

}  // namespace
}  // namespace korvel_bench

int main(int argc, char** argv) { return korvel_bench::Main(argc, argv); }
