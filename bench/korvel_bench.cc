// korvel_bench: one "pythonCall" along every road an app has, measured side
// by side in one run and reported as ratios (absolute times drift on shared
// machines; ratios taken in the same run hold).
//
//   build/bench/korvel_bench            the whole run, two minutes or so
//   build/bench/korvel_bench --help     what it measures and its options

#include <benchmark/benchmark.h>
#include <flutter/encodable_value.h>
#include <flutter/standard_method_codec.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "plugin/heap_bytes.h"
#include "plugin/python_call_arguments.h"
#include "plugin/python_call_message.h"
#include "process_memory.h"
#include "python_peers.h"
#include "roads.h"

namespace korvel_bench {
namespace {

// Main prints this text as it stands. The defaults it quotes are typed in by hand, so a change to
// a default in Options has to be made here as well. The three options that start a child run are
// left out, since they are passed by this program to itself.
constexpr char kUsage[] = R"(usage: korvel_bench [OPTIONS] [--benchmark_...]

Measures one warm "pythonCall" along each road, for the scripts identity
(return s) and upper (return s.upper()), with 16 B, 1 KiB, 1 MiB and 32 MiB of
ASCII and 1 MiB of mixed UTF-8:
  korvel   an encoded message through the test engine to the exported plugin,
           queued for korvel's Python thread, the reply envelope back from it:
           one call outstanding at a time
  korvel1000 (16 B only) the same with 1000 calls outstanding: 1000 sent,
           then their replies awaited; its time is per call
  floor    the same message to a hand-written handler on the same engine:
           standard codec decode, the two existence tests, text to str, one
           call of process, UTF-8 into the reply value, encode, respond
  strict   the stricter floor, the least any plugin must do: the five
           strings read by hand from the message bytes, the floor's
           existence tests and Python calls, the envelope written by hand
           with the result's UTF-8 copied into it once
  threaded the non-blocking floor: the delivering thread copies the message
           into a mutex and condition variable queue; one worker thread with
           its own Python thread state reads the texts in place, runs the
           existence tests and the call, writes the envelope once and
           responds; the caller waits for the reply as korvel's does
  spinning the same, its worker looking for the next call for korvel's idle
           spin (50 us) before it sleeps, as korvel's Python thread does
  threaded1000 (16 B only) the threaded floor with 1000 calls outstanding
  relative, relative1000 (16 B only) korvel and korvel1000 with
           "algorithmFolder" relative to the working folder
  bare     text to str, one call of process, the result's UTF-8
  pipe     one long-lived python3.13 worker, length-prefixed frames on pipes
  process  a fresh python3.13 per call, text on stdin, result on stdout
Every road's output is checked before anything is timed. The repetitions of
all roads run interleaved in random order, and a road's time is the one that
a tenth of its repetitions stayed under. Interleaved with them, the decoding
of the call and the encoding of the reply alone, for each text: the client
wrapper's codec (decode with ReadPythonCallArguments; the output copied into
a string value and encoded; the floor's way, and korvel's before its direct
road) against the direct reading and writing of the message bytes, which
korvel's road now takes. Then, each in a process of its
own: korvel's median call time (beside the floor's, for the drift of the
machine) and resident memory after 1e3 to 1e6 calls of 16 B alternating the
two scripts; the algorithm-count scaling (after 1, 100 and 1,000 distinct
algorithms: a call to the newest, a call to the oldest, and an import of a
module found nowhere, which walks all of sys.path as the first import of a
module not yet loaded does); and the peak resident memory of one 32 MiB
round trip through korvel and through the two floors. Prints Google
Benchmark's statistics, then the tables and the targets.

Options:
  --repetitions=N    repetitions of each road (default 40)
  --min-time=S       least seconds of a repetition (default 0.02; the process
                     road runs a fixed number of calls)
  --growth-calls=N   calls of the growth run (default 1000000; a power of ten)
  --system-malloc    leave glibc's malloc as it is: large blocks are mapped
                     and unmapped on every call, and page faults then weigh
                     more than the work (by default freed memory is kept for
                     reuse, in one arena for all threads, in this process and
                     in the peers; the peak memory
                     runs always use glibc's own way, where resident memory
                     follows what is live)
  --skip-growth      no growth run
  --skip-peak        no peak memory runs
  --skip-scaling     no algorithm-count scaling run
  --scaling-steps=N  calls of each kind timed at each algorithm count
                     (default 301)
  --profile=ROAD/SCRIPT/TEXT
                     only run --profile-calls=N (default 100000) calls of one
                     in-process road (korvel, relative, floor, strict,
                     threaded, spinning or bare, or korvel1000 and
                     threaded1000 in batches of 1000), e.g.
                     korvel/identity/16B, for perf or
                     callgrind (ProfileLoop is the function to collect)
  --help             this text
Google Benchmark's own options (--benchmark_filter=REGEX, ...) apply to the
per-call part; a row whose roads were filtered out shows "-".
)";

// Sets the order of the scripts in the tables and of the peak runs. Both names must be scripts
// that AlgorithmFolder writes in its constructor, because Main starts a pipe worker on each.
constexpr const char* kAlgorithms[] = {kIdentity, kUpper};
// With two iterations a repetition this makes 20 interpreter starts per case, whatever
// --repetitions says. Ten samples also mean that CollectingReporter::Fast picks the quickest one
// for this road.
constexpr int kProcessRepetitions = 10;

// The parsed command line. Main picks one mode from it: a non-empty growth_child, peak_child or
// profile, or a set scaling_child, replaces the whole run with that single job.
struct Options {
  int repetitions = 40;
  double min_time = 0.02;
  // GrowthChild reports at 1000, 10000 and so on up to this number. Below 1000 there is no point
  // to report, and Main then stops with an error.
  long growth_calls = 1000000;
  bool keep_freed_memory = true;
  bool growth = true;
  bool peak = true;
  bool scaling = true;
  // Also the length of the sample vectors in ScalingChild, so it has to be at least 1 for MedianOf
  // to have an element to return. An odd number gives a true middle value.
  int scaling_steps = 301;
  std::string profile;
  long profile_calls = 100000;
  // The number of calls, still as text; Main converts it when it enters the growth mode.
  std::string growth_child;
  // Road and script joined by a colon, as in "korvel:identity"; MeasurePeak writes it and Main
  // splits it.
  std::string peak_child;
  bool scaling_child = false;
};

// One script with one text, and what is needed to call and check it, made before timing so that no
// road pays for encoding. The registered benchmarks keep plain pointers to their Case, so Main
// holds each in a unique_ptr, where it stays put while the vector grows, and keeps them until the
// run is over.
struct Case {
  std::string algorithm;
  TextCase text;
  std::string input;
  std::string expected;
  std::vector<uint8_t> message;
  // The same call with a relative "algorithmFolder".
  std::vector<uint8_t> relative_message;
};

// Builds the key that joins the two halves of the program: a road is registered under it, and the
// tables look its samples up by it, for example "korvel/identity/16B". A spelling that differs
// between the two shows as "-" in the table, not as an error.
std::string Name(const char* road, const Case& c) {
  return std::string(road) + "/" + c.algorithm + "/" + c.text.label;
}

// The exception travels up to main, which prints the text to stderr and exits with 1. This serves
// the child modes too, as they run through the same main.
void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// The input, the expected text and the two messages each hold the full text, so a 32 MiB case
// takes some 128 MiB, and the two scripts together twice that.
Case MakeCase(const AlgorithmFolder& folder, const std::string& algorithm,
              const TextCase& text) {
  Case c;
  c.algorithm = algorithm;
  c.text = text;
  c.input = MakeText(text.size, text.mixed_utf8);
  c.expected = Expected(algorithm, c.input);
  c.message = EncodePythonCall(folder, algorithm, c.input);
  c.relative_message = EncodeRelativePythonCall(folder, algorithm, c.input);
  return c;
}

// --- the per-call part -----------------------------------------------------

struct Peers {
  // Declared before the workers, so it is destroyed after them.
  PeerEnvironment environment;
  // One running worker per script, keyed by the script's name. The roads look it up with at, which
  // throws for a script that was given no worker.
  std::map<std::string, std::unique_ptr<PipeWorker>> workers;
};

// Checks that every road gives the expected text before anything is timed.
void CheckRoads(Engine& engine, const AlgorithmFolder& folder,
                const std::vector<std::unique_ptr<Case>>& cases, Peers& peers) {
  // A wrong reply stops the program here, so no time is printed for a road that does other work
  // than the rest. The pass also sends every message once before the clock starts, which leaves
  // the first-call costs out of the samples.
  for (const auto& c : cases) {
    bool success = false;
    // DecodeReply also returns text for a failure, so the flag is tested beside the text. The
    // order matters: && finishes the call that sets the flag before it reads it.
    Check(DecodeReply(engine.Korvel(c->message), &success) == c->expected &&
              success,
          Name("korvel", *c) + " gave a wrong reply");
    Check(DecodeReply(engine.Floor(c->message), &success) == c->expected &&
              success,
          Name("floor", *c) + " gave a wrong reply");
    Check(DecodeReply(engine.Strict(c->message), &success) == c->expected &&
              success,
          Name("strict", *c) + " gave a wrong reply");
    Check(DecodeReply(engine.Korvel(c->relative_message), &success) ==
                  c->expected &&
              success,
          Name("relative", *c) + " gave a wrong reply");
    Check(DecodeReply(engine.Threaded(c->message), &success) == c->expected &&
              success,
          Name("threaded", *c) + " gave a wrong reply");
    Check(DecodeReply(engine.Spinning(c->message), &success) == c->expected &&
              success,
          Name("spinning", *c) + " gave a wrong reply");
    std::string out;
    {
      // The bare road calls Python on this very thread and so needs the interpreter lock. The
      // braces give it back before the next case, whose roads run Python on other threads.
      GilHold gil;
      BareCall(engine.process(c->algorithm), c->input, &out);
    }
    Check(out == c->expected, Name("bare", *c) + " gave a wrong reply");
    peers.workers.at(c->algorithm)->Call(c->input, out);
    Check(out == c->expected, Name("pipe", *c) + " gave a wrong reply");
    // Starts a new interpreter for each case, ten in all, which makes this the slow step of the
    // check for the small texts.
    Check(RunProcessPerCall(folder.script_path(c->algorithm), c->input,
                            peers.environment) == c->expected,
          Name("process", *c) + " gave a wrong reply");
  }
}

// Registers a road with the settings common to them all and returns it, so that the caller can add
// how long a repetition lasts: a least time for most, a fixed count for the process road.
benchmark::internal::Benchmark* Road(const std::string& name,
                                     std::function<void(benchmark::State&)> run,
                                     int repetitions) {
  // Wall time is used because much of the work happens on another thread or in another process,
  // where the caller's CPU time would not show it. The microseconds affect the console alone; the
  // reporter stores seconds.
  return benchmark::RegisterBenchmark(name.c_str(), std::move(run))
      ->Repetitions(repetitions)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
}

// Nothing runs here: the lambdas are stored and called later from RunSpecifiedBenchmarks. They
// hold the engine by reference and the cases, workers and environment by pointer, so Main has to
// keep those alive until that call returns.
void RegisterRoads(Engine& engine, const AlgorithmFolder& folder,
                   const std::vector<std::unique_ptr<Case>>& cases,
                   Peers& peers, const Options& options) {
  for (const auto& owned : cases) {
    const Case* c = owned.get();
    // The message was encoded in MakeCase, so the loop times one round trip through the engine.
    // DoNotOptimize keeps the compiler from dropping a reply that nothing reads; the roads below
    // follow the same pattern.
    Road(
        Name("korvel", *c),
        [&engine, c](benchmark::State& state) {
          for (auto _ : state) {
            benchmark::DoNotOptimize(engine.Korvel(c->message));
          }
        },
        options.repetitions)
        ->MinTime(options.min_time);
    Road(
        Name("floor", *c),
        [&engine, c](benchmark::State& state) {
          for (auto _ : state) {
            benchmark::DoNotOptimize(engine.Floor(c->message));
          }
        },
        options.repetitions)
        ->MinTime(options.min_time);
    Road(
        Name("strict", *c),
        [&engine, c](benchmark::State& state) {
          for (auto _ : state) {
            benchmark::DoNotOptimize(engine.Strict(c->message));
          }
        },
        options.repetitions)
        ->MinTime(options.min_time);
    Road(
        Name("threaded", *c),
        [&engine, c](benchmark::State& state) {
          for (auto _ : state) {
            benchmark::DoNotOptimize(engine.Threaded(c->message));
          }
        },
        options.repetitions)
        ->MinTime(options.min_time);
    Road(
        Name("spinning", *c),
        [&engine, c](benchmark::State& state) {
          for (auto _ : state) {
            benchmark::DoNotOptimize(engine.Spinning(c->message));
          }
        },
        options.repetitions)
        ->MinTime(options.min_time);
    Road(
        Name("bare", *c),
        [&engine, c](benchmark::State& state) {
          PyObject* process = engine.process(c->algorithm);
          // The lock is taken once for the whole loop, so its cost is not in the samples.
          // ProfileLoop takes it anew for each call instead.
          GilHold gil;
          for (auto _ : state) {
            benchmark::DoNotOptimize(BareCall(process, c->input));
          }
        },
        options.repetitions)
        ->MinTime(options.min_time);
    // The worker was started by Main, so the samples hold the exchange over the pipes but not the
    // start of the interpreter.
    PipeWorker* worker = peers.workers.at(c->algorithm).get();
    Road(
        Name("pipe", *c),
        [worker, c](benchmark::State& state) {
          // Kept outside the loop so that one string serves all the calls of a repetition.
          std::string out;
          for (auto _ : state) {
            worker->Call(c->input, out);
            benchmark::DoNotOptimize(out.data());
          }
        },
        options.repetitions)
        ->MinTime(options.min_time);
    // A python3.13 start costs some 20 ms: a fixed few calls suffice.
    const std::string script = folder.script_path(c->algorithm);
    // The lambda outlives this pass of the loop, so it copies the script path, a local string, and
    // takes a pointer to the environment, which lives in peers.
    const PeerEnvironment* environment = &peers.environment;
    // Gets a fixed number of iterations where the other roads get a least time, so --min-time has
    // no effect on it.
    Road(
        Name("process", *c),
        [script, c, environment](benchmark::State& state) {
          for (auto _ : state) {
            benchmark::DoNotOptimize(
                RunProcessPerCall(script, c->input, *environment));
          }
        },
        kProcessRepetitions)
        ->Iterations(2);
  }
}

// --- the codec alone ------------------------------------------------------

constexpr const char* kCodecRows[] = {"decode-wrapper", "decode-direct",
                                      "encode-wrapper", "encode-direct"};

// The codec's work does not depend on the script: identity's cases only.
bool IsCodecCase(const Case& c) { return c.algorithm == kIdentity; }

// Checks that the direct reading and writing agree with the wrapper's on
// every case before anything is timed.
void CheckCodecRows(const std::vector<std::unique_ptr<Case>>& cases) {
  // The direct functions are compared with the codec itself, not with stored bytes, so these rows
  // time two ways to the same result. The check covers the five identity cases, which are also the
  // ones registered.
  const auto& codec = flutter::StandardMethodCodec::GetInstance();
  for (const auto& c : cases) {
    if (!IsCodecCase(*c)) continue;
    const auto direct =
        korvel::ReadPythonCallMessage(c->message.data(), c->message.size());
    // The result is tested before it is used, so a message the direct reader refuses ends in the
    // error text, not in a read through an empty result.
    Check(direct && direct->input == c->input,
          Name("decode-direct", *c) + " did not read the input");
    const flutter::EncodableValue value(c->expected);
    korvel::HeapBytes envelope;
    const bool written =
        korvel::WriteTextSuccessEnvelope(c->expected, envelope);
    const auto expected = codec.EncodeSuccessEnvelope(&value);
    // This form of std::equal takes both ends, so envelopes of different length count as unequal
    // too. Testing the return value first keeps an envelope that was not written from being
    // compared.
    Check(written &&
              std::equal(envelope.data(), envelope.data() + envelope.size(),
                         expected->begin(), expected->end()),
          Name("encode-direct", *c) + " wrote other bytes than the codec");
  }
}

// The wrapper's rows do what korvel does today: decode the call into an
// EncodableMap, find the five texts in it, destroy it; copy the output text
// (standing in for Python's UTF-8) into a string value and encode it. The
// direct rows read the same texts as views into the message, and write the
// envelope straight from the text.
void RegisterCodecRows(const std::vector<std::unique_ptr<Case>>& cases,
                       const Options& options) {
  // GetInstance returns a reference to a shared instance, so the lambdas can copy a plain pointer
  // to it and use it long after this function has returned.
  const auto* codec = &flutter::StandardMethodCodec::GetInstance();
  for (const auto& owned : cases) {
    const Case* c = owned.get();
    if (!IsCodecCase(*c)) continue;
    // The decoded call and the texts go out of scope inside the loop, so freeing them is part of
    // the time, as it is for a real call.
    Road(
        Name("decode-wrapper", *c),
        [codec, c](benchmark::State& state) {
          for (auto _ : state) {
            const auto call = codec->DecodeMethodCall(c->message);
            auto texts = korvel::ReadPythonCallArguments(call->arguments());
            benchmark::DoNotOptimize(texts);
          }
        },
        options.repetitions)
        ->MinTime(options.min_time);
    Road(
        Name("decode-direct", *c),
        [c](benchmark::State& state) {
          for (auto _ : state) {
            auto texts = korvel::ReadPythonCallMessage(c->message.data(),
                                                       c->message.size());
            benchmark::DoNotOptimize(texts);
          }
        },
        options.repetitions)
        ->MinTime(options.min_time);
    Road(
        Name("encode-wrapper", *c),
        [codec, c](benchmark::State& state) {
          // The text is taken as a pointer and a length, the form in which Python hands out UTF-8,
          // so that building the string inside the loop is the copy this row means to time.
          const char* utf8 = c->expected.data();
          const size_t size = c->expected.size();
          for (auto _ : state) {
            const flutter::EncodableValue value(std::string(utf8, size));
            const auto envelope = codec->EncodeSuccessEnvelope(&value);
            benchmark::DoNotOptimize(envelope->data());
          }
        },
        options.repetitions)
        ->MinTime(options.min_time);
    Road(
        Name("encode-direct", *c),
        [c](benchmark::State& state) {
          const std::string_view text = c->expected;
          for (auto _ : state) {
            // A new block each time, as the wrapper's road makes one.
            korvel::HeapBytes envelope;
            // The return value can be left unread: CheckCodecRows has already seen this same text
            // written successfully.
            korvel::WriteTextSuccessEnvelope(text, envelope);
            benchmark::DoNotOptimize(envelope.data());
          }
        },
        options.repetitions)
        ->MinTime(options.min_time);
  }
}

// The outstanding-calls road: each iteration sends kOutstanding calls and
// then awaits their replies in order, so that the Python thread always has
// work queued. Its samples are per batch; per call is a kOutstanding-th.
constexpr int kOutstanding = 1000;

// Registers four roads for each of the two 16 B cases. Three send batches; "relative" sends one
// call at a time and sits here because it, too, is measured for 16 B alone. The tables that use
// these roads skip the other sizes, or show "-" for them.
void RegisterOutstandingRoads(Engine& engine,
                              const std::vector<std::unique_ptr<Case>>& cases,
                              const Options& options) {
  for (const auto& owned : cases) {
    const Case* c = owned.get();
    if (c->text.size != 16) continue;
    Road(
        Name("korvel1000", *c),
        [&engine, c](benchmark::State& state) {
          // Allocated once per repetition and overwritten by each batch, so the loop does not pay
          // for the vector.
          std::vector<flutter_test_engine::TestEngine::PendingDelivery> sent(
              kOutstanding);
          for (auto _ : state) {
            // The whole batch goes out before the first reply is awaited; awaiting inside this
            // loop would bring it back to one call outstanding.
            for (auto& pending : sent) pending = engine.PostKorvel(c->message);
            for (auto pending : sent) {
              benchmark::DoNotOptimize(engine.AwaitKorvel(pending));
            }
          }
          // This feeds the items per second on the console and nothing else. The stored samples
          // stay per batch, so a reader of them has to divide by kOutstanding, as PrintThreadTable
          // does.
          state.SetItemsProcessed(state.iterations() * kOutstanding);
        },
        options.repetitions)
        ->MinTime(options.min_time);
    Road(
        Name("relative", *c),
        [&engine, c](benchmark::State& state) {
          for (auto _ : state) {
            benchmark::DoNotOptimize(engine.Korvel(c->relative_message));
          }
        },
        options.repetitions)
        ->MinTime(options.min_time);
    // Compared with korvel1000, whose batches have the same size, so the ratio needs no division
    // by the number of calls.
    Road(
        Name("relative1000", *c),
        [&engine, c](benchmark::State& state) {
          std::vector<flutter_test_engine::TestEngine::PendingDelivery> sent(
              kOutstanding);
          for (auto _ : state) {
            for (auto& pending : sent) {
              pending = engine.PostKorvel(c->relative_message);
            }
            for (auto pending : sent) {
              benchmark::DoNotOptimize(engine.AwaitKorvel(pending));
            }
          }
          state.SetItemsProcessed(state.iterations() * kOutstanding);
        },
        options.repetitions)
        ->MinTime(options.min_time);
    // The worker thread's handler is reached by its channel name, and its replies are collected
    // with Await where korvel's use AwaitKorvel.
    Road(
        Name("threaded1000", *c),
        [&engine, c](benchmark::State& state) {
          std::vector<flutter_test_engine::TestEngine::PendingDelivery> sent(
              kOutstanding);
          for (auto _ : state) {
            for (auto& pending : sent) {
              pending = engine.Post("threaded", c->message);
            }
            for (auto pending : sent) {
              benchmark::DoNotOptimize(engine.Await(pending));
            }
          }
          state.SetItemsProcessed(state.iterations() * kOutstanding);
        },
        options.repetitions)
        ->MinTime(options.min_time);
  }
}

// --- "pythonInvoke" against text ------------------------------------------

// 1 MiB of doubles (131072) once as a Float64List through "pythonInvoke" to
// a script that returns its memoryview, and once as their decimal text
// through "pythonCall": to a script that returns the text (the transport
// alone), and to one that parses the numbers and writes them back (what a
// script that works with them pays).
constexpr size_t kInvokeDoubles = (size_t{1} << 20) / sizeof(double);
// This and the next name become folders beside the two standard scripts, so they must differ from
// those and from the names ScalingAlgorithm makes.
constexpr char kInvokeEcho[] = "invoke_echo";
constexpr char kTextNumbers[] = "text_numbers";

// The encoded calls of the three roads. RegisterInvokeRoads stores pointers to these members, so
// the struct has to stay where it is until the benchmarks have run.
struct InvokeMessages {
  std::vector<uint8_t> invoke;
  std::vector<uint8_t> text;
  std::vector<uint8_t> numbers;
};

// Writes the two extra scripts, then builds the three messages from the same numbers. The scripts
// have to be on disk before CheckInvokeRoads sends the first call to them.
InvokeMessages MakeInvokeMessages(const AlgorithmFolder& folder) {
  folder.Add(kInvokeEcho, "def process(v):\n    return v\n");
  folder.Add(kTextNumbers,
             "def process(s):\n"
             "    return ','.join(map(repr, map(float, s.split(','))))\n");
  std::vector<double> doubles(kInvokeDoubles);
  std::string text;
  for (size_t i = 0; i < doubles.size(); ++i) {
    // The factor and the offset give most values a long fraction: the list starts at 0.5, then
    // about 1.500001. Whole numbers would make the text short and its parsing cheap, and so
    // flatter the text roads.
    doubles[i] = static_cast<double>(i) * 1.000001 + 0.5;
    char number[32];
    // 17 significant digits are enough to bring back the exact double. With the point and the
    // comma a number takes up to 19 bytes, against 8 in the Float64List, and the buffer of 32
    // leaves room to spare.
    std::snprintf(number, sizeof(number), "%.17g", doubles[i]);
    // The comma goes before each number but the first. One at the end would give the script's
    // split an empty last piece, which Python's float refuses.
    if (i > 0) text += ',';
    text += number;
  }
  using flutter::EncodableValue;
  // The vector of doubles becomes a Float64List in the codec. The keys are the ones the text call
  // uses as well; what differs is the method name and the type of "input".
  flutter::EncodableMap arguments{
      {EncodableValue("algorithmFolder"), EncodableValue(folder.root())},
      {EncodableValue("pythonFolder"), EncodableValue(folder.python_folder())},
      {EncodableValue("algorithmName"), EncodableValue(kInvokeEcho)},
      {EncodableValue("scriptName"), EncodableValue(kScriptName)},
      {EncodableValue("input"), EncodableValue(doubles)},
  };
  flutter::MethodCall<EncodableValue> call(
      "pythonInvoke", std::make_unique<EncodableValue>(arguments));
  InvokeMessages messages;
  messages.invoke =
      *flutter::StandardMethodCodec::GetInstance().EncodeMethodCall(call);
  // Identity returns the text untouched, which leaves the cost of carrying it; the next message
  // sends the same text to the script that parses it, so the difference between the two is the
  // parsing and writing back.
  messages.text = EncodePythonCall(folder, kIdentity, text);
  messages.numbers = EncodePythonCall(folder, kTextNumbers, text);
  return messages;
}

void CheckInvokeRoads(Engine& engine, const InvokeMessages& messages) {
  // For 131072 doubles the reply has to be 8 + 1048576 = 1048584 bytes long. The length is tested
  // first, so the two header bytes are read from a reply that has them.
  const std::vector<uint8_t> reply = engine.Korvel(messages.invoke);
  // A success envelope holding a Float64List of the same size: the byte 0,
  // the type 11, the size's 5 bytes, padding to 8, the doubles.
  Check(reply.size() == 8 + kInvokeDoubles * sizeof(double) && reply[0] == 0 &&
            reply[1] == 11,
        "the pythonInvoke road gave a wrong reply");
  bool success = false;
  // The returned text is not compared with the one sent: Python's repr writes the shortest digits
  // that bring the number back, where the input has up to 17, so equal numbers can differ as text.
  DecodeReply(engine.Korvel(messages.numbers), &success);
  Check(success, "the parsing pythonCall road failed");
}

void RegisterInvokeRoads(Engine& engine, const InvokeMessages& messages,
                         const Options& options) {
  // The names are written out in full because these roads have no Case to build them from.
  // PrintInvokeTable asks for the same three strings.
  const std::pair<const char*, const std::vector<uint8_t>*> roads[] = {
      {"invoke/f64-1MiB", &messages.invoke},
      {"call-text/f64-1MiB", &messages.text},
      {"call-parse/f64-1MiB", &messages.numbers},
  };
  for (const auto& [name, message] : roads) {
    // The lambda copies the pointer, so it does not depend on the local array, but it does depend
    // on the messages it points to.
    Road(
        name,
        [&engine, message](benchmark::State& state) {
          for (auto _ : state)
            benchmark::DoNotOptimize(engine.Korvel(*message));
        },
        options.repetitions)
        ->MinTime(options.min_time);
  }
}

// Keeps the seconds per call of each repetition, and shows only the
// statistics of the repetitions on the console (interleaved, the single
// repetitions come in random order).
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // The divisor for the share of samples that counts as fast: 10 means a tenth. The table headings
  // say "a tenth" in words and would have to follow a change.
  static constexpr size_t kFastShare = 10;

  // Sorts what the library reports into three: statistics go to the console, failed repetitions go
  // to the console and into errors_, and good repetitions go into samples_ without being shown.
  // The samples are what the tables are made from.
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) {
        shown.push_back(run);
      } else if (run.error_occurred) {
        // Main prints these once more after the tables and turns them into exit code 1.
        errors_.push_back(run.benchmark_name() + ": " + run.error_message);
        shown.push_back(run);
      } else if (run.iterations > 0) {
        // function_name is the name as registered, without the parts the library appends for least
        // time or repetitions, so it equals what Name builds. The accumulated time is the total in
        // seconds over all iterations, hence the division.
        samples_[run.run_name.function_name].push_back(
            run.real_accumulated_time / static_cast<double>(run.iterations));
      }
    }
    // With interleaving, many reports hold a single good repetition and nothing to show; the base
    // class is then not called.
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  // The seconds per call that a tenth of the repetitions took at most (the
  // fourth fastest of 40), or a negative number when not measured. Noise on
  // a shared machine only adds time, and comes and goes in spells that can
  // cover most of a run: the median then measures the spells, the fast end
  // the work.
  double Fast(const std::string& name) const {
    const auto found = samples_.find(name);
    // A road that was filtered out or failed throughout has no entry. The callers test for a value
    // above zero before they set a target, and Ratio and Time turn the negative number into "-".
    if (found == samples_.end()) return -1;
    std::vector<double> values = found->second;
    std::sort(values.begin(), values.end());
    // A tenth of the count, rounded up, so that it is at least 1 for the one or more samples an
    // entry holds: 40 samples give rank 4 and so index 3, 10 give the first, and 11 give the
    // second.
    const size_t rank = (values.size() + kFastShare - 1) / kFastShare;
    return values[rank - 1];
  }

  const std::vector<std::string>& errors() const { return errors_; }

 private:
  std::map<std::string, std::vector<double>> samples_;
  std::vector<std::string> errors_;
};

// --- one road alone, for a profiler ----------------------------------------

// Runs `calls` calls of one in-process road and nothing else but the set-up,
// so that a profile collected in this function shows that road's cost.
[[gnu::noinline]] void ProfileLoop(Engine& engine, const Case& c,
                                   const std::string& road, long calls) {
  // Looked up once, ahead of the loops, so that the lookup does not weigh on each call; the bare
  // road alone uses it.
  PyObject* process = engine.process(c.algorithm);
  if (road == "korvel1000" || road == "threaded1000") {
    // As the outstanding roads: batches sent, then their replies awaited.
    std::vector<flutter_test_engine::TestEngine::PendingDelivery> sent(
        kOutstanding);
    // Works in whole batches, so the count is rounded up: 1500 calls asked for make two batches,
    // 2000 calls.
    for (long done = 0; done < calls; done += kOutstanding) {
      for (auto& pending : sent) {
        pending = road == "korvel1000" ? engine.PostKorvel(c.message)
                                       : engine.Post("threaded", c.message);
      }
      for (auto pending : sent) {
        benchmark::DoNotOptimize(road == "korvel1000"
                                     ? engine.AwaitKorvel(pending)
                                     : engine.Await(pending));
      }
    }
    return;
  }
  for (long i = 0; i < calls; ++i) {
    if (road == "korvel") {
      benchmark::DoNotOptimize(engine.Korvel(c.message));
    } else if (road == "floor") {
      benchmark::DoNotOptimize(engine.Floor(c.message));
    } else if (road == "strict") {
      benchmark::DoNotOptimize(engine.Strict(c.message));
    } else if (road == "relative") {
      benchmark::DoNotOptimize(engine.Korvel(c.relative_message));
    } else if (road == "threaded") {
      benchmark::DoNotOptimize(engine.Threaded(c.message));
    } else if (road == "spinning") {
      benchmark::DoNotOptimize(engine.Spinning(c.message));
    } else {
      // What is left here is "bare", because Profile has refused the names it does not know. The
      // lock is taken and returned around each call.
      GilHold gil;
      benchmark::DoNotOptimize(BareCall(process, c.input));
    }
  }
}

// Splits the name at its first two slashes, checks the parts before any engine is started, and
// then runs the loop. For "korvel/identity/16B" the slashes are at 6 and 15, so the script is the
// 8 characters from 7 and the text is the rest.
void Profile(const std::string& name, long calls) {
  const size_t first = name.find('/');
  // Without any slash, first is npos and first + 1 wraps round to 0, so this search finds nothing
  // either and the check below reports it.
  const size_t second = name.find('/', first + 1);
  Check(second != std::string::npos, "--profile wants ROAD/SCRIPT/TEXT");
  const std::string road = name.substr(0, first);
  const std::string algorithm = name.substr(first + 1, second - first - 1);
  const std::string label = name.substr(second + 1);
  // ProfileLoop has no error branch and takes an unknown name for "bare", so a road added there
  // has to be added to this list too, and the other way round.
  Check(road == "korvel" || road == "relative" || road == "floor" ||
            road == "strict" || road == "threaded" || road == "spinning" ||
            road == "bare" || road == "korvel1000" || road == "threaded1000",
        "--profile takes the roads korvel, relative, floor, strict, threaded, "
        "spinning, bare, korvel1000 and threaded1000");
  Check(algorithm == kIdentity || algorithm == kUpper,
        "no script " + algorithm);
  const auto& texts = TextCases();
  // The label is compared as text with the table's, so --profile accepts exactly the labels the
  // tables print.
  const auto text =
      std::find_if(texts.begin(), texts.end(),
                   [&](const TextCase& t) { return label == t.label; });
  Check(text != texts.end(), "no text " + label);
  // Declared before the engine, so the engine is destroyed first and the scripts are still on disk
  // while it shuts down.
  AlgorithmFolder folder;
  Engine engine(folder);
  ProfileLoop(engine, MakeCase(folder, algorithm, *text), road, calls);
}

// --- growth, in a process of its own ---------------------------------------

// Calls of each road timed at a point of the growth run.
constexpr int kGrowthWindow = 5001;

// Puts the middle element in its place without sorting the rest: index 2500 of 5001, or 150 of
// 301. It needs at least one value, and it leaves the vector in another order, which suits the
// callers because they refill it before the next use.
double MedianOf(std::vector<double>& values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2,
                   values.end());
  return values[values.size() / 2];
}

// Prints "calls korvel_median floor_median rss_kib" after 1e3, 1e4, ...
// korvel calls, alternating the two scripts. The window after each point
// times korvel calls and floor calls in turn; the floor, which keeps no
// state, shows how much of a change is the machine's.
void GrowthChild(long total_calls) {
  AlgorithmFolder folder;
  Engine engine(folder);
  const std::string input = MakeText(16, false);
  // Indexed by the call count modulo 2, so even counts go to identity and odd ones to upper.
  const std::vector<uint8_t> messages[] = {
      EncodePythonCall(folder, kIdentity, input),
      EncodePythonCall(folder, kUpper, input)};
  long calls = 1;  // the engine's first call
  std::vector<double> korvel(kGrowthWindow);
  std::vector<double> floor(kGrowthWindow);
  using Clock = std::chrono::steady_clock;
  for (long point = 1000; point <= total_calls; point *= 10) {
    // The calls of a window count towards the next point: the first window ends at 6001 calls, so
    // 3999 more lead up to the point at 10000. The floor's calls are not counted.
    while (calls < point) {
      benchmark::DoNotOptimize(engine.Korvel(messages[calls++ % 2]));
    }
    for (int i = 0; i < kGrowthWindow; ++i) {
      // Chosen before the clock starts and used for both roads, so the two times of a pass belong
      // to the same message.
      const std::vector<uint8_t>& message = messages[calls++ % 2];
      const auto start = Clock::now();
      benchmark::DoNotOptimize(engine.Korvel(message));
      // One reading ends korvel's time and starts the floor's, which keeps the two as close
      // together as they can be.
      const auto middle = Clock::now();
      benchmark::DoNotOptimize(engine.Floor(message));
      const auto end = Clock::now();
      korvel[i] = std::chrono::duration<double>(middle - start).count();
      floor[i] = std::chrono::duration<double>(end - middle).count();
    }
    // The parent reads these four fields back in ParseGrowth, so their order and number must match
    // there. Nine significant digits keep the medians, in seconds, fine enough for the ratios.
    std::printf("%ld %.9g %.9g %ld\n", point, MedianOf(korvel), MedianOf(floor),
                StatusKib("VmRSS"));
    // Standard output is buffered in blocks when it is not a terminal; the flush passes each point
    // on as soon as it is measured.
    std::fflush(stdout);
  }
}

// One line from the growth child: the two medians in seconds, and the resident memory in KiB.
struct GrowthPoint {
  long calls;
  double korvel;
  double floor;
  long rss_kib;
};

// Reads records until one is incomplete, and drops that one. Text without a full record gives an
// empty vector, which Main treats as a failed run.
std::vector<GrowthPoint> ParseGrowth(const std::string& text) {
  std::vector<GrowthPoint> points;
  std::istringstream in(text);
  GrowthPoint point;
  while (in >> point.calls >> point.korvel >> point.floor >> point.rss_kib) {
    points.push_back(point);
  }
  return points;
}

// --- peak memory, one process per road and script --------------------------

// Prints "peak_kib before_kib" for one 32 MiB round trip through `road`.
void PeakChild(const std::string& road, const std::string& algorithm) {
  // Runs without KeepFreedMemory, since Main enters this mode before it calls that. The order of
  // the steps below is what makes the numbers mean something: warm up, build the message, note the
  // memory, reset the peak, call, read the peak.
  AlgorithmFolder folder;
  Engine engine(folder);
  // All roads warm up alike, so that only the round trip differs.
  const std::vector<uint8_t> small =
      EncodePythonCall(folder, algorithm, MakeText(16, false));
  benchmark::DoNotOptimize(engine.Korvel(small));
  benchmark::DoNotOptimize(engine.Floor(small));
  benchmark::DoNotOptimize(engine.Strict(small));
  // Built before the first reading, so the message is part of both numbers and the difference
  // between them is what the round trip added.
  const std::vector<uint8_t> message =
      EncodePythonCall(folder, algorithm, MakeText(32 << 20, false));
  const long before = StatusKib("VmRSS");
  // VmHWM is the highest value the process has reached. Without the reset it could still show the
  // encoding of the message, when the text and its copies were in memory together.
  Check(ResetPeak(), "cannot reset the peak resident size");
  // A name other than korvel or strict means the floor here.
  const std::vector<uint8_t> reply = road == "korvel"   ? engine.Korvel(message)
                                     : road == "strict" ? engine.Strict(message)
                                                        : engine.Floor(message);
  // Read before the reply is checked, because decoding it and building the expected text take
  // several more blocks of 32 MiB.
  const long peak = StatusKib("VmHWM");
  bool success = false;
  Check(DecodeReply(reply, &success) ==
                Expected(algorithm, MakeText(32 << 20, false)) &&
            success,
        "the 32 MiB round trip through " + road + " failed");
  std::printf("%ld %ld\n", peak, before);
}

// Both start at -1, so that MeasurePeak can tell a missing number from a measured one.
struct Peak {
  long peak_kib = -1;
  long before_kib = -1;
};

// Starts this program again for one road and one script, since memory kept from an earlier road
// would blur the peak of the next.
Peak MeasurePeak(const std::string& road, const std::string& algorithm) {
  std::istringstream in(RunSelf("--peak-child=" + road + ":" + algorithm));
  Peak peak;
  in >> peak.peak_kib >> peak.before_kib;
  // A number that could not be read is left at zero or below, so this also catches a child that
  // printed nothing or just half a line.
  Check(peak.peak_kib > 0 && peak.before_kib > 0,
        "no peak from the " + road + " run");
  return peak;
}

// --- algorithm-count scaling, in a process of its own ---------------------

constexpr int kScalingCounts[] = {1, 100, 1000};
// Pairs of one floor and one korvel call made before the first point, so both roads start equally
// warm.
constexpr int kScalingWarmCalls = 5000;

// Every algorithm of the scaling run: returns its text, and first tries to
// import the module named after "import " when the text starts so.
constexpr char kScalingSource[] = R"py(import importlib

def process(text):
    if text.startswith("import "):
        try:
            importlib.import_module(text[7:])
        except ImportError:
            pass
    return text
)py";

// Turns the position in the calls vector into a folder name: 0 gives "a0000" and 999 gives
// "a0999". The buffer holds the longest name an int can give, and the script behind each name has
// the same source.
std::string ScalingAlgorithm(int index) {
  char name[16];
  std::snprintf(name, sizeof(name), "a%04d", index);
  return name;
}

// Prints "algorithms oldest newest import floor" (medians in seconds) after
// 1, 100 and 1,000 distinct algorithms have been called, each once, in
// order (the engine's first call, to identity, comes before them). Each
// timed step calls the floor, which keeps no state, as the machine's
// yardstick; then the algorithm called longest ago (round robin: the
// oldest); the floor again, and the same algorithm once more, now the
// newest: each timed korvel call follows a floor call, since a call right
// after another korvel call finds more of its work in the caches. Then, as
// many times, the newest algorithm imports a module that exists nowhere,
// which looks in every entry of sys.path as the first import of a module not
// loaded yet does.
void ScalingChild(int steps) {
  AlgorithmFolder folder;
  Engine engine(folder);
  const std::string text = MakeText(16, false);
  const std::vector<uint8_t> floor_message =
      EncodePythonCall(folder, kIdentity, text);
  // One message per algorithm made so far, so its size is also the number of algorithms and an
  // index is an algorithm's number.
  std::vector<std::vector<uint8_t>> calls;
  // Filled anew at each count; MedianOf may therefore reorder them after a point is measured.
  std::vector<double> oldest(steps), newest(steps), import(steps), floor(steps);
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
  };
  // Runs on through all the counts, so no module name is asked for twice and an import cannot
  // profit from an earlier one of the same name.
  long absent = 0;
  // Warm, so that the first point is not the one that pays for the start.
  const std::vector<uint8_t> warm_call =
      EncodePythonCall(folder, kIdentity, text);
  for (int i = 0; i < kScalingWarmCalls; ++i) {
    benchmark::DoNotOptimize(engine.Floor(floor_message));
    benchmark::DoNotOptimize(engine.Korvel(warm_call));
  }
  for (int count : kScalingCounts) {
    // Adds just what is missing: 1 algorithm, then 99 more, then 900 more. Each is called once as
    // it is made, so that the timed steps find it loaded and the calls are in order of age.
    while (static_cast<int>(calls.size()) < count) {
      const std::string algorithm =
          ScalingAlgorithm(static_cast<int>(calls.size()));
      folder.Add(algorithm, kScalingSource);
      calls.push_back(EncodePythonCall(folder, algorithm, text));
      bool success = false;
      Check(
          DecodeReply(engine.Korvel(calls.back()), &success) == text && success,
          "the scaling algorithm " + algorithm + " failed");
    }
    // calls[next] is the oldest from here on, round robin.
    size_t next = 0;
    for (int i = 0; i < steps; ++i) {
      // Five readings bound four calls. The span from t2 to t3, the second floor call, is not
      // stored; it is there to put the same kind of call in front of the newest as in front of the
      // oldest.
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(engine.Floor(floor_message));
      const auto t1 = Clock::now();
      benchmark::DoNotOptimize(engine.Korvel(calls[next]));
      const auto t2 = Clock::now();
      benchmark::DoNotOptimize(engine.Floor(floor_message));
      const auto t3 = Clock::now();
      // The same message as two calls before, so by now its algorithm is the one korvel ran last.
      // At a count of 1 the oldest and the newest are one and the same.
      benchmark::DoNotOptimize(engine.Korvel(calls[next]));
      const auto t4 = Clock::now();
      floor[i] = seconds(t0, t1);
      oldest[i] = seconds(t1, t2);
      newest[i] = seconds(t3, t4);
      // Moves on to the one that has now waited longest. After 301 steps over 100 algorithms, next
      // is 1, and the last one called was number 0, which is what the formula for newest_algorithm
      // gives: (1 + 99) % 100.
      next = (next + 1) % calls.size();
    }
    // The imports apart: their work leaves little of the others' in the
    // caches. Each goes to the algorithm called last.
    const std::string newest_algorithm = ScalingAlgorithm(
        static_cast<int>((next + calls.size() - 1) % calls.size()));
    for (int i = 0; i < steps; ++i) {
      // Built before the clock starts, so making the name and encoding the call are not timed. The
      // text has to begin with "import " and its space, seven characters, because the script cuts
      // off exactly that many.
      const std::vector<uint8_t> import_call =
          EncodePythonCall(folder, newest_algorithm,
                           "import korvel_absent_" + std::to_string(absent++));
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(engine.Korvel(import_call));
      import[i] = seconds(t0, Clock::now());
    }
    // The five fields that ParseScaling reads, in its order.
    std::printf("%d %.9g %.9g %.9g %.9g\n", count, MedianOf(oldest),
                MedianOf(newest), MedianOf(import), MedianOf(floor));
    std::fflush(stdout);
  }
}

// One line from the scaling child; the four times are medians in seconds.
struct ScalingPoint {
  int algorithms;
  double oldest;
  double newest;
  double import;
  double floor;
};

// As ParseGrowth, an incomplete record ends the reading. Main compares the number of points with
// kScalingCounts, so a child that stopped half-way is noticed.
std::vector<ScalingPoint> ParseScaling(const std::string& text) {
  std::vector<ScalingPoint> points;
  std::istringstream in(text);
  ScalingPoint point;
  while (in >> point.algorithms >> point.oldest >> point.newest >>
         point.import >> point.floor) {
    points.push_back(point);
  }
  return points;
}

// --- the tables ------------------------------------------------------------

std::string Ratio(double numerator, double denominator) {
  // Covers the negative number that stands for a road not measured, and keeps a zero out of the
  // division.
  if (numerator <= 0 || denominator <= 0) return "-";
  char text[32];
  const double ratio = numerator / denominator;
  // Large ratios lose their decimals: 2345.6 is shown as 2346, and 1.234 as 1.23. The target lines
  // also format their limits this way, by dividing them by 1.
  std::snprintf(text, sizeof(text), ratio >= 100 ? "%.0f" : "%.2f", ratio);
  return text;
}

// Chooses the unit at one millisecond: 0.00025 gives "250.00 us" and 0.0123 gives "12.30 ms". Zero
// and negative values become "-".
std::string Time(double seconds) {
  if (seconds <= 0) return "-";
  char text[32];
  if (seconds < 1e-3) {
    std::snprintf(text, sizeof(text), "%.2f us", seconds * 1e6);
  } else {
    std::snprintf(text, sizeof(text), "%.2f ms", seconds * 1e3);
  }
  return text;
}

// As Time, but in nanoseconds below a microsecond.
std::string FineTime(double seconds) {
  // The rest goes to Time, the "-" for a missing value included. 2.5e-7 seconds stay here and give
  // "250.0 ns".
  if (seconds <= 0 || seconds >= 1e-6) return Time(seconds);
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f ns", seconds * 1e9);
  return text;
}

// Negative values pass through as they are, which the differences in the growth table need, since
// memory can also shrink. 1536 KiB gives "1.5".
std::string Mib(long kib) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", kib / 1024.0);
  return text;
}

// Collects the verdicts while the tables are printed, so that they come out together at the end in
// the order they were added. A missed target is reported and does not change the exit code.
class Targets {
 public:
  void Add(bool met, const std::string& text) {
    // Both words are padded to eight characters, so the texts line up.
    lines_.push_back(std::string(met ? "met     " : "MISSED  ") + text);
  }
  void Print() const {
    std::printf("\nTargets\n");
    for (const std::string& line : lines_) std::printf("  %s\n", line.c_str());
  }

 private:
  std::vector<std::string> lines_;
};

// Prints the times, then their ratios, and sets the targets from the same numbers. A road left out
// by a filter shows "-" in both tables and gets no target.
void PrintCallTables(const CollectingReporter& reporter,
                     const std::vector<std::unique_ptr<Case>>& cases,
                     Targets& targets) {
  std::printf(
      "\nPer call: the time a tenth of the repetitions took at most\n"
      "| script   | text      | korvel    | floor     | strict    | bare      "
      "| pipe      | process   |\n"
      "|----------|-----------|-----------|-----------|-----------|-----------"
      "|-----------|-----------|\n");
  for (const auto& c : cases) {
    std::printf("| %-8s | %-9s | %9s | %9s | %9s | %9s | %9s | %9s |\n",
                c->algorithm.c_str(), c->text.label,
                Time(reporter.Fast(Name("korvel", *c))).c_str(),
                Time(reporter.Fast(Name("floor", *c))).c_str(),
                Time(reporter.Fast(Name("strict", *c))).c_str(),
                Time(reporter.Fast(Name("bare", *c))).c_str(),
                Time(reporter.Fast(Name("pipe", *c))).c_str(),
                Time(reporter.Fast(Name("process", *c))).c_str());
  }
  std::printf(
      "\nRatios of those times (korvel/x: korvel's cost in x's; "
      "x/korvel: how many times faster korvel is; pipe/floor: the same "
      "for the floor)\n"
      "| script   | text      | korvel/floor | korvel/strict | floor/strict "
      "| korvel/bare | pipe/korvel | process/korvel | pipe/floor |\n"
      "|----------|-----------|--------------|---------------|--------------"
      "|-------------|-------------|----------------|------------|\n");
  for (const auto& c : cases) {
    const double korvel = reporter.Fast(Name("korvel", *c));
    const double floor = reporter.Fast(Name("floor", *c));
    const double strict = reporter.Fast(Name("strict", *c));
    const double bare = reporter.Fast(Name("bare", *c));
    const double pipe = reporter.Fast(Name("pipe", *c));
    const double process = reporter.Fast(Name("process", *c));
    std::printf(
        "| %-8s | %-9s | %12s | %13s | %12s | %11s | %11s | %14s | %10s |\n",
        c->algorithm.c_str(), c->text.label, Ratio(korvel, floor).c_str(),
        Ratio(korvel, strict).c_str(), Ratio(floor, strict).c_str(),
        Ratio(korvel, bare).c_str(), Ratio(pipe, korvel).c_str(),
        Ratio(process, korvel).c_str(), Ratio(pipe, floor).c_str());
    const std::string where = c->algorithm + " " + c->text.label;
    // True for 16 B and 1 KiB, where the fixed cost of a call outweighs the copying of the text;
    // the limits differ accordingly.
    const bool small = c->text.size <= 1024;
    // A missing time is -1, which would pass the comparison below as a very fast one, so both
    // values have to be positive first. The other targets are guarded likewise.
    if (korvel > 0 && floor > 0) {
      // For example, with a floor of 4 us a small text may take korvel 5 us, and with a floor of
      // 10 ms a large one may take 11.5 ms.
      const double limit = small ? 1.25 : 1.15;
      targets.Add(korvel <= limit * floor, where + ": korvel/floor " +
                                               Ratio(korvel, floor) +
                                               " <= " + Ratio(limit, 1));
    }
    if (korvel > 0 && strict > 0) {
      // The strict floor's limit is the same for small texts and tighter, 1.1, for the large ones.
      const double limit = small ? 1.25 : 1.1;
      targets.Add(korvel <= limit * strict, where + ": korvel/strict " +
                                                Ratio(korvel, strict) +
                                                " <= " + Ratio(limit, 1));
    }
    // Set for the 32 MiB text alone, where the time goes into the text and not into the hand-over
    // between threads.
    if (korvel > 0 && bare > 0 && c->text.size == (32 << 20)) {
      targets.Add(korvel <= 2.5 * bare,
                  where + ": korvel/bare " + Ratio(korvel, bare) + " <= 2.50");
    }
    if (korvel > 0 && pipe > 0) {
      // Here the larger value is the better one: the pipe has to take at least four times korvel's
      // time for small texts, and at least as long for the others.
      targets.Add(pipe >= (small ? 4 : 1) * korvel,
                  where + ": pipe/korvel " + Ratio(pipe, korvel) +
                      (small ? " >= 4" : " > 1"));
    }
    // Starting an interpreter costs milliseconds: 20 ms against a call of 5 us is a ratio of 4000,
    // which meets the 2000 asked for.
    if (korvel > 0 && process > 0 && c->text.size == 16) {
      targets.Add(
          process >= 2000 * korvel,
          where + ": process/korvel " + Ratio(process, korvel) + " >= 2000");
    }
  }
}

void PrintCodecTable(const CollectingReporter& reporter,
                     const std::vector<std::unique_ptr<Case>>& cases) {
  std::printf(
      "\nThe call's decoding and the reply's encoding alone: the client "
      "wrapper's codec against the direct reading and writing of the bytes "
      "(wrapper/direct: how many times the direct way is faster)\n"
      "| text      | decode wrapper | decode direct | wrapper/direct "
      "| encode wrapper | encode direct | wrapper/direct |\n"
      "|-----------|----------------|---------------|----------------"
      "|----------------|---------------|----------------|\n");
  for (const auto& c : cases) {
    if (!IsCodecCase(*c)) continue;
    // Filled in the order of kCodecRows, and the columns below pick by number: 0 and 1 are the two
    // decoders, 2 and 3 the two encoders. A change to that list has to be followed here.
    double times[std::size(kCodecRows)];
    for (size_t i = 0; i < std::size(kCodecRows); ++i) {
      times[i] = reporter.Fast(Name(kCodecRows[i], *c));
    }
    // FineTime is used because a direct read can take less than a microsecond, where two decimals
    // of a microsecond say little.
    std::printf("| %-9s | %14s | %13s | %14s | %14s | %13s | %14s |\n",
                c->text.label, FineTime(times[0]).c_str(),
                FineTime(times[1]).c_str(), Ratio(times[0], times[1]).c_str(),
                FineTime(times[2]).c_str(), FineTime(times[3]).c_str(),
                Ratio(times[2], times[3]).c_str());
  }
}

// The Python thread's road against the synchronous one (the floor, which
// answers on the delivering thread): latency with one call outstanding,
// throughput with kOutstanding.
void PrintThreadTable(const CollectingReporter& reporter,
                      const std::vector<std::unique_ptr<Case>>& cases,
                      Targets& targets) {
  std::printf(
      "\nThe Python thread's road against the synchronous floor, 16 B\n"
      "| script   | floor     | korvel, 1 out | korvel - floor | korvel, %d out"
      " per call | calls/s: %d out / floor |\n"
      "|----------|-----------|---------------|----------------|---------------"
      "-------|-----------------------|\n",
      kOutstanding, kOutstanding);
  for (const auto& c : cases) {
    if (c->text.size != 16) continue;
    const double floor = reporter.Fast(Name("floor", *c));
    const double one = reporter.Fast(Name("korvel", *c));
    const double batch = reporter.Fast(Name("korvel1000", *c));
    // The samples of korvel1000 are per batch: 4.5 ms become 4.5 us per call. A missing batch
    // stays negative, so that it is shown as "-".
    const double many = batch > 0 ? batch / kOutstanding : -1;
    // What the way over the other thread adds to a call. It is worked out when both times are
    // there; a negative value is printed as "-".
    const double extra = one > 0 && floor > 0 ? one - floor : -1;
    std::printf("| %-8s | %9s | %13s | %14s | %20s | %21s |\n",
                c->algorithm.c_str(), Time(floor).c_str(), Time(one).c_str(),
                Time(extra).c_str(), Time(many).c_str(),
                Ratio(floor, many).c_str());
    if (one > 0 && floor > 0) {
      // 15e-6 is in seconds, like the samples. A floor of 4 us therefore allows korvel 19 us with
      // one call outstanding.
      targets.Add(one <= floor + 15e-6, c->algorithm +
                                            " 16 B: korvel, one outstanding, "
                                            "- floor = " +
                                            Time(extra) + " <= 15 us");
    }
    if (many > 0 && floor > 0) {
      // Calls per second are the inverse of the time per call, so korvel's rate divided by the
      // floor's is floor / many: 4 us against 4.5 us gives 0.89, which passes.
      targets.Add(
          floor / many >= 0.8,
          c->algorithm + " 16 B: calls/s with " + std::to_string(kOutstanding) +
              " outstanding / floor's = " + Ratio(floor, many) + " >= 0.80");
    }
  }
}

// korvel against the non-blocking floors, which hand each call to a worker
// thread as korvel does: one call outstanding against the spinning floor
// (the same idle spin as korvel's) and the threaded one, and calls per
// second with kOutstanding against the threaded floor's.
void PrintWorkerFloorTable(const CollectingReporter& reporter,
                           const std::vector<std::unique_ptr<Case>>& cases,
                           Targets& targets) {
  std::printf(
      "\nkorvel against the non-blocking floors (a worker thread each)\n"
      "| script   | text      | korvel    | spinning  | threaded  "
      "| korvel/spinning | korvel/threaded | calls/s %d out: korvel/threaded "
      "|\n"
      "|----------|-----------|-----------|-----------|-----------"
      "|-----------------|-----------------|--------------------------------"
      "|\n",
      kOutstanding);
  for (const auto& c : cases) {
    const double korvel = reporter.Fast(Name("korvel", *c));
    const double spinning = reporter.Fast(Name("spinning", *c));
    const double threaded = reporter.Fast(Name("threaded", *c));
    const double batch = reporter.Fast(Name("korvel1000", *c));
    const double floor_batch = reporter.Fast(Name("threaded1000", *c));
    // Both batches hold the same number of calls, so the inverse ratio of their times is the ratio
    // of the calls per second, and above 1 means that korvel gets through more.
    const std::string throughput =
        c->text.size == 16 ? Ratio(floor_batch, batch) : std::string("-");
    std::printf("| %-8s | %-9s | %9s | %9s | %9s | %15s | %15s | %30s |\n",
                c->algorithm.c_str(), c->text.label, Time(korvel).c_str(),
                Time(spinning).c_str(), Time(threaded).c_str(),
                Ratio(korvel, spinning).c_str(),
                Ratio(korvel, threaded).c_str(), throughput.c_str());
    const std::string where = c->algorithm + " " + c->text.label;
    // The mixed text keeps its row in the table but sets no target here.
    if (korvel > 0 && spinning > 0 && !c->text.mixed_utf8) {
      targets.Add(
          korvel <= 1.1 * spinning,
          where + ": korvel/spinning " + Ratio(korvel, spinning) + " <= 1.10");
    }
    // The batched roads have samples for 16 B alone. This target has no margin: korvel's batch may
    // take no longer than the threaded floor's.
    if (batch > 0 && floor_batch > 0 && c->text.size == 16) {
      targets.Add(floor_batch >= batch,
                  where + ": calls/s with " + std::to_string(kOutstanding) +
                      " outstanding, korvel/threaded " +
                      Ratio(floor_batch, batch) + " >= 1.00");
    }
  }
}

void PrintInvokeTable(const CollectingReporter& reporter) {
  // The three names have to be spelled as in RegisterInvokeRoads. This table informs and sets no
  // target, which is why it takes no Targets.
  const double invoke = reporter.Fast("invoke/f64-1MiB");
  const double text = reporter.Fast("call-text/f64-1MiB");
  const double parse = reporter.Fast("call-parse/f64-1MiB");
  std::printf(
      "\n1 MiB of doubles: a Float64List through pythonInvoke, their text "
      "through pythonCall\n"
      "| invoke    | text      | text/invoke | text parsed | parsed/invoke |\n"
      "|-----------|-----------|-------------|-------------|---------------|\n"
      "| %9s | %9s | %11s | %11s | %13s |\n",
      Time(invoke).c_str(), Time(text).c_str(), Ratio(text, invoke).c_str(),
      Time(parse).c_str(), Ratio(parse, invoke).c_str());
}

// A relative "algorithmFolder" against an absolute one, 16 B.
void PrintRelativeTable(const CollectingReporter& reporter,
                        const std::vector<std::unique_ptr<Case>>& cases,
                        Targets& targets) {
  std::printf(
      "\nA relative algorithmFolder against an absolute one, 16 B\n"
      "| script   | 1 out: relative/absolute | %d out: relative/absolute |\n"
      "|----------|--------------------------|-----------------------------|\n",
      kOutstanding);
  for (const auto& c : cases) {
    if (c->text.size != 16) continue;
    // Both pairs compare like with like, single calls with single calls and batches with batches,
    // so the samples can be divided as they are.
    const double one = reporter.Fast(Name("relative", *c));
    const double absolute = reporter.Fast(Name("korvel", *c));
    const double many = reporter.Fast(Name("relative1000", *c));
    const double absolute_many = reporter.Fast(Name("korvel1000", *c));
    std::printf("| %-8s | %24s | %27s |\n", c->algorithm.c_str(),
                Ratio(one, absolute).c_str(),
                Ratio(many, absolute_many).c_str());
    // The batch alone carries a target. With calls queued up the wait between threads weighs
    // little, so the cost of resolving the path is easier to see.
    if (many > 0 && absolute_many > 0) {
      targets.Add(many <= 1.05 * absolute_many,
                  c->algorithm + " 16 B: relative/absolute folder with " +
                      std::to_string(kOutstanding) + " outstanding " +
                      Ratio(many, absolute_many) + " <= 1.05");
    }
  }
}

void PrintGrowth(const std::vector<GrowthPoint>& points, Targets& targets) {
  // Empty when --skip-growth was given. The return has to come before front and back, which need
  // at least one point.
  if (points.empty()) return;
  std::printf(
      "\nGrowth: korvel, 16 B, alternating identity and upper; medians of "
      "%d calls after each point, the floor's timed in turn with them\n"
      "| after calls | korvel    | korvel/first | floor     | floor/first "
      "| RSS MiB | RSS - first MiB |\n"
      "|-------------|-----------|--------------|-----------|-------------"
      "|---------|-----------------|\n",
      kGrowthWindow);
  // The yardstick for the rows: its own row shows ratios of 1.00 and a difference of 0.0.
  const GrowthPoint& first = points.front();
  for (const GrowthPoint& point : points) {
    std::printf(
        "| %11ld | %9s | %12s | %9s | %11s | %7s | %15s |\n", point.calls,
        Time(point.korvel).c_str(), Ratio(point.korvel, first.korvel).c_str(),
        Time(point.floor).c_str(), Ratio(point.floor, first.floor).c_str(),
        Mib(point.rss_kib).c_str(), Mib(point.rss_kib - first.rss_kib).c_str());
  }
  const GrowthPoint& last = points.back();
  // Compares the last point with the first; with --growth-calls=1000 they are the same point and
  // the target is met. The floor's ratio is printed beside it to show how far the machine itself
  // drifted, but takes no part in the verdict.
  targets.Add(last.korvel <= 1.1 * first.korvel,
              "growth: median after " + std::to_string(last.calls) +
                  " calls / after " + std::to_string(first.calls) + " " +
                  Ratio(last.korvel, first.korvel) + " <= 1.10 (the floor's " +
                  Ratio(last.floor, first.floor) + ")");
  // 2048 KiB are the 2 MiB of the text. A rise from 51200 to 52800 KiB is 1600 KiB, shown as 1.6,
  // and passes.
  targets.Add(last.rss_kib - first.rss_kib <= 2048,
              "growth: RSS after " + std::to_string(last.calls) +
                  " calls - after " + std::to_string(first.calls) + " " +
                  Mib(last.rss_kib - first.rss_kib) + " MiB <= 2 MiB");
}

void PrintScaling(const std::vector<ScalingPoint>& points, Targets& targets) {
  // Empty when --skip-scaling was given; front and back below rely on at least one point.
  if (points.empty()) return;
  std::printf(
      "\nAlgorithm count: korvel, 16 B, after N distinct algorithms; medians "
      "of the timed steps (oldest: the algorithm called longest ago; newest: "
      "the one called last; import: a module found nowhere), the floor's "
      "timed in turn with them\n"
      "| algorithms | oldest    | newest    | oldest/newest | import    "
      "| import/first | floor     | floor/first |\n"
      "|------------|-----------|-----------|---------------|-----------"
      "|--------------|-----------|-------------|\n");
  const ScalingPoint& first = points.front();
  for (const ScalingPoint& point : points) {
    std::printf(
        "| %10d | %9s | %9s | %13s | %9s | %12s | %9s | %11s |\n",
        point.algorithms, Time(point.oldest).c_str(),
        Time(point.newest).c_str(), Ratio(point.oldest, point.newest).c_str(),
        Time(point.import).c_str(), Ratio(point.import, first.import).c_str(),
        Time(point.floor).c_str(), Ratio(point.floor, first.floor).c_str());
  }
  const ScalingPoint& last = points.back();
  const std::string after =
      " after " + std::to_string(last.algorithms) + " algorithms ";
  // An import may take up to twice as long after the last count as after the first. That catches a
  // sys.path that grows with the algorithms, since a module found nowhere makes Python look at
  // every entry.
  targets.Add(last.import <= 2 * first.import,
              "scaling: import" + after + "/ after " +
                  std::to_string(first.algorithms) + " " +
                  Ratio(last.import, first.import) + " <= 2.00");
  // Both times come from the last point, so the drift of the machine between the points does not
  // enter this ratio.
  targets.Add(last.oldest <= 1.5 * last.newest,
              "scaling: oldest/newest" + after +
                  Ratio(last.oldest, last.newest) + " <= 1.50");
}

void PrintPeaks(Targets& targets) {
  std::printf(
      "\nPeak resident memory of one 32 MiB round trip, each in a process of "
      "its own (glibc's own malloc; the rise is over the resident memory "
      "with the encoded message ready)\n"
      "| script   | korvel MiB | floor MiB | strict MiB | korvel/floor "
      "| korvel/strict | korvel rise MiB | floor rise MiB | strict rise MiB |\n"
      "|----------|------------|-----------|------------|--------------"
      "|---------------|-----------------|----------------|-----------------|"
      "\n");
  // Makes six child runs, three roads for each script, one after another, so none of them shares
  // the machine with another.
  for (const char* algorithm : kAlgorithms) {
    const Peak korvel = MeasurePeak("korvel", algorithm);
    const Peak floor = MeasurePeak("floor", algorithm);
    const Peak strict = MeasurePeak("strict", algorithm);
    // The peaks are in KiB and Ratio divides them directly, since the unit cancels out; Mib
    // converts the values that are shown, and the rises are peak minus the memory before the call.
    std::printf(
        "| %-8s | %10s | %9s | %10s | %12s | %13s | %15s | %14s | %15s |\n",
        algorithm, Mib(korvel.peak_kib).c_str(), Mib(floor.peak_kib).c_str(),
        Mib(strict.peak_kib).c_str(),
        Ratio(korvel.peak_kib, floor.peak_kib).c_str(),
        Ratio(korvel.peak_kib, strict.peak_kib).c_str(),
        Mib(korvel.peak_kib - korvel.before_kib).c_str(),
        Mib(floor.peak_kib - floor.before_kib).c_str(),
        Mib(strict.peak_kib - strict.before_kib).c_str());
    // The floor holds the texts the codec's road holds, as korvel did
    // before its direct road.
    targets.Add(korvel.peak_kib <= 0.8 * floor.peak_kib,
                std::string("peak: ") + algorithm + " 32MiB korvel/floor " +
                    Ratio(korvel.peak_kib, floor.peak_kib) + " <= 0.80");
  }
}

// --- the whole run ---------------------------------------------------------

bool TakeValue(const std::string& arg, const char* option, std::string& value) {
  // The "=" belongs to the prefix, which keeps "--profile" from claiming "--profile-calls=5". It
  // also means that an option given without "=" is not recognised here.
  const std::string prefix = std::string(option) + "=";
  // Searching backwards from position 0 can match at the start and nowhere else, so this is a test
  // for the prefix. On false, value is left as it was.
  if (arg.rfind(prefix, 0) != 0) return false;
  value = arg.substr(prefix.size());
  return true;
}

// Reads korvel_bench's own options and leaves the rest in `rest`.
Options ParseOptions(int argc, char** argv, std::vector<char*>& rest) {
  Options options;
  // The program's name stays first, where benchmark::Initialize expects it. The entries are argv's
  // own pointers, so nothing is copied or freed.
  rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string value;
    if (TakeValue(arg, "--repetitions", value)) {
      // A value that is not a number makes std::stoi throw, and main reports that and exits with
      // 1; the other numeric options behave the same way.
      options.repetitions = std::stoi(value);
    } else if (TakeValue(arg, "--min-time", value)) {
      options.min_time = std::stod(value);
    } else if (TakeValue(arg, "--growth-calls", value)) {
      options.growth_calls = std::stol(value);
    } else if (TakeValue(arg, "--profile", value)) {
      options.profile = value;
    } else if (TakeValue(arg, "--profile-calls", value)) {
      options.profile_calls = std::stol(value);
    } else if (TakeValue(arg, "--growth-child", value)) {
      options.growth_child = value;
    } else if (TakeValue(arg, "--peak-child", value)) {
      options.peak_child = value;
    } else if (arg == "--system-malloc") {
      options.keep_freed_memory = false;
    } else if (arg == "--skip-growth") {
      options.growth = false;
    } else if (arg == "--skip-peak") {
      options.peak = false;
    } else if (arg == "--skip-scaling") {
      options.scaling = false;
    } else if (TakeValue(arg, "--scaling-steps", value)) {
      options.scaling_steps = std::stoi(value);
    } else if (arg == "--scaling-child") {
      options.scaling_child = true;
    } else {
      // Unknown arguments are not an error yet: Main looks for --help among them, and Google
      // Benchmark takes its own options and reports what is left over.
      rest.push_back(argv[i]);
    }
  }
  return options;
}

// Works through the modes in a fixed order: help, peak child, then the allocator setting, then the
// growth, scaling and profile modes, and last the whole run. Each mode returns, so a process does
// one of them.
int Main(int argc, char** argv) {
  std::vector<char*> rest;
  const Options options = ParseOptions(argc, argv, rest);
  for (const char* arg : rest) {
    if (std::string(arg) == "--help" || std::string(arg) == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  // Has to stay ahead of KeepFreedMemory: with freed memory kept for reuse, the peak would include
  // blocks that are no longer in use.
  if (!options.peak_child.empty()) {
    // glibc's own malloc, so that resident memory follows what is live.
    const size_t colon = options.peak_child.find(':');
    PeakChild(options.peak_child.substr(0, colon),
              options.peak_child.substr(colon + 1));
    return 0;
  }
  // Comes before the first engine is made, and before the growth and scaling modes, so that these
  // children run with the same allocator setting as their parent.
  if (options.keep_freed_memory) KeepFreedMemory();
  if (!options.growth_child.empty()) {
    GrowthChild(std::stol(options.growth_child));
    return 0;
  }
  if (options.scaling_child) {
    ScalingChild(options.scaling_steps);
    return 0;
  }
  if (!options.profile.empty()) {
    Profile(options.profile, options.profile_calls);
    return 0;
  }

  // Interleaving is the default here; --benchmark_enable_random_interleaving=
  // false (given later, so it wins) turns it off.
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  // Initialize wants writable char pointers, so the option lives in a local string that stays in
  // scope until the run is over. It goes in right after the program's name.
  rest.insert(rest.begin() + 1, interleave.data());
  int rest_count = static_cast<int>(rest.size());
  // Removes the options it knows from the array and lowers the count, so what remains for the next
  // call is what nobody recognised.
  benchmark::Initialize(&rest_count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) {
    return 2;
  }

  const double load_before = LoadAverage();
  // The order of these locals matters: they are destroyed in reverse, so the cases and the peers
  // go first, then the engine, and the folder with the scripts last.
  AlgorithmFolder folder;
  Engine engine(folder);
  // The peers get the matching allocator setting through their environment, so that korvel is not
  // compared with programs that manage memory in another way.
  Peers peers{PeerEnvironment(
                  options.keep_freed_memory
                      ? std::vector<std::string>{kKeepFreedMemoryEnvironment}
                      : std::vector<std::string>{}),
              {}};
  std::vector<std::unique_ptr<Case>> cases;
  for (const char* algorithm : kAlgorithms) {
    // Started once per script, before any timing.
    peers.workers[algorithm] = std::make_unique<PipeWorker>(
        folder.script_path(algorithm), peers.environment);
    for (const TextCase& text : TextCases()) {
      cases.push_back(
          std::make_unique<Case>(MakeCase(folder, algorithm, text)));
    }
  }
  // Both checks come before the registration, so a wrong result ends the program before a
  // benchmark exists.
  CheckRoads(engine, folder, cases, peers);
  CheckCodecRows(cases);
  RegisterRoads(engine, folder, cases, peers, options);
  RegisterCodecRows(cases, options);
  RegisterOutstandingRoads(engine, cases, options);
  // Made after the two standard checks and kept to the end of Main, because the roads registered
  // from it point into it.
  const InvokeMessages invoke_messages = MakeInvokeMessages(folder);
  CheckInvokeRoads(engine, invoke_messages);
  RegisterInvokeRoads(engine, invoke_messages, options);

  CollectingReporter reporter;
  // Runs whatever the filter lets through and blocks until it is done; the reporter has its
  // samples afterwards, and the tables read nothing else for the per-call part.
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::vector<GrowthPoint> growth_points;
  // Starts with a space because it is appended to an argument string that already holds an option.
  // Without it, the child would use the other allocator setting.
  const std::string malloc_option =
      options.keep_freed_memory ? "" : " --system-malloc";
  if (options.growth) {
    // Progress goes to stderr, so standard output can be saved with the results alone.
    std::fprintf(stderr, "growth run of %ld calls...\n", options.growth_calls);
    growth_points = ParseGrowth(
        RunSelf("--growth-child=" + std::to_string(options.growth_calls) +
                malloc_option));
    Check(!growth_points.empty(), "the growth run reported nothing");
  }
  std::vector<ScalingPoint> scaling_points;
  if (options.scaling) {
    std::fprintf(stderr, "algorithm-count scaling run...\n");
    scaling_points = ParseScaling(
        RunSelf("--scaling-child --scaling-steps=" +
                std::to_string(options.scaling_steps) + malloc_option));
    // Three counts have to give three points; fewer mean that the child stopped early or that a
    // line could not be read.
    Check(scaling_points.size() == std::size(kScalingCounts),
          "the scaling run did not report every algorithm count");
  }
  Targets targets;
  std::printf(
      "\nkorvel_bench: %ld cores, load average %.1f before and %.1f after the "
      "per-call part; malloc %s\n",
      sysconf(_SC_NPROCESSORS_ONLN), load_before, LoadAverage(),
      options.keep_freed_memory ? "keeps freed memory for reuse"
                                : "as glibc has it");
  // The order of these calls is also the order of the lines in the target list, as most of them
  // add to it while they print.
  PrintCallTables(reporter, cases, targets);
  PrintCodecTable(reporter, cases);
  PrintThreadTable(reporter, cases, targets);
  PrintWorkerFloorTable(reporter, cases, targets);
  PrintRelativeTable(reporter, cases, targets);
  PrintInvokeTable(reporter);
  PrintGrowth(growth_points, targets);
  PrintScaling(scaling_points, targets);
  // This one measures as it prints: it starts its child runs itself, so there is a pause between
  // its heading and its rows.
  if (options.peak) PrintPeaks(targets);
  targets.Print();
  for (const std::string& error : reporter.errors()) {
    std::fprintf(stderr, "korvel_bench: %s\n", error.c_str());
  }
  benchmark::Shutdown();
  // The exit code tells whether the benchmarks ran without error; the targets have no say in it.
  return reporter.errors().empty() ? 0 : 1;
}

}  // namespace
}  // namespace korvel_bench

int main(int argc, char** argv) {
  // A worker that has gone shows as a failed write, not a killed benchmark.
  std::signal(SIGPIPE, SIG_IGN);
  // The one place where errors end up: a failed Check, a bad number on the command line or a file
  // that cannot be written gives a single line on stderr and exit code 1. Unwinding to here also
  // runs the destructors, which remove the temporary folder.
  try {
    return korvel_bench::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvel_bench: %s\n", e.what());
    return 1;
  }
}
