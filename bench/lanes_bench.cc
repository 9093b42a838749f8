// korvel_lanes_bench: algorithms in interpreters of their own against the
// one shared interpreter, measured in one run and reported as ratios.
//
//   build/bench/korvel_lanes_bench [--work=N] [--rounds=N]
//
// 1. N = 1, 2, 4, 8 and the processor count CPU-bound pure-Python calls of
//    N different algorithms,
//    posted at once, with "interpreter": "own" and in the shared queue; each
//    set's time against the same N calls made one after another (shared)
//    in the same round: the speed-up over sequential. The median of the
//    rounds.
// 2. The latency of a 16 B call to algorithm B while algorithm A computes
//    for about 2 s: A and B in lanes of their own, against A and B in the
//    shared queue.
// 3. Resident memory per lane: VmRSS before and after the first own calls
//    of 6 algorithms whose modules the shared interpreter has loaded, divided
//    by 6.

#include <korvel/korvel_plugin_c_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/scratch_folder.h"
#include "plugin/channel_client.h"
#include "process_memory.h"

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

class Bench {
 public:
  Bench() {
    for (int i = 0; i < 16; ++i) {
      folder_.Write("algo" + std::to_string(i) + "/main.py", kScript);
    }
    KorvelPluginCApiRegisterWithRegistrar(engine_.registrar());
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
  const int processors =
      std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  // Up to the processor count, which is also the default bound on lanes.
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
  std::printf("korvel_lanes_bench: %d processors, %d rounds, work:%ld\n\n",
              processors, rounds, work);
  std::printf("%3s %10s %10s %10s %12s %12s %10s\n", "N", "seq s", "shared s",
              "own s", "shared x", "own x", "own x/N");
  for (int n : counts) {
    std::vector<double> sequential, shared, own, shared_ratio, own_ratio;
    for (int round = 0; round < rounds; ++round) {
      // Interleaved, so that the machine's drift weighs on all three alike.
      const double one_by_one = bench.OneAfterAnother(n, input);
      const double at_once_shared = bench.AtOnce(n, input, false);
      const double at_once_own = bench.AtOnce(n, input, true);
      sequential.push_back(one_by_one);
      shared.push_back(at_once_shared);
      own.push_back(at_once_own);
      shared_ratio.push_back(one_by_one / at_once_shared);
      own_ratio.push_back(one_by_one / at_once_own);
    }
    std::printf("%3d %10.3f %10.3f %10.3f %12.2f %12.2f %10.2f\n", n,
                Median(sequential), Median(shared), Median(own),
                Median(shared_ratio), Median(own_ratio), Median(own_ratio) / n);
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
