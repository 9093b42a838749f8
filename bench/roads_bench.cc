// korvel_roads_bench: the in-process roads of one "pythonCall" (korvel, the
// floor, the strict floor and the bare Python call) and the existence tests
// alone, timed side by side in one run and reported as ratios. It needs
// neither Google Benchmark nor anything of Linux, so that the same program
// runs on Linux and, cross-built with MinGW-w64, under Wine with CPython's
// own Windows runtime: the ratios of the two show what korvel's Windows
// road costs of its own (UTF-16 paths, the Windows status queries, the
// runtime and bridge loaded by full path). Absolute times under Wine mean
// nothing; ratios taken in the same run do.
//
//   korvel_roads_bench               every road and text, a minute or so
//   korvel_roads_bench --check-only  every road answers the expected text
//   korvel_roads_bench --help        what it measures and its options

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "keep.h"
#include "python_bridge/text_paths.h"
#include "roads.h"

#if !defined(_WIN32)
#include "process_memory.h"
#endif

namespace korvel_bench {
namespace {

// The defaults are written out by hand here and again in Options, and the names and sizes are
// repeated from the tables and cases below, so a change to one needs the same change here.
constexpr char kUsage[] = R"(usage: korvel_roads_bench [OPTIONS]

Times one warm "pythonCall" along the in-process roads, for the scripts
identity (return s) and upper (return s.upper()), with 16 B, 1 KiB, 1 MiB and
32 MiB of ASCII and 1 MiB of mixed UTF-8:
  korvel   the encoded message through the test engine to the plugin library,
           queued for korvel's Python thread, the reply envelope back from it
  floor    a hand-written handler on the same engine: the standard codec, the
           two existence tests, text to str, one call of process, the reply
  strict   the least any plugin must do: the five strings read by hand from
           the message bytes, the floor's existence tests and Python calls,
           the envelope written by hand
  bare     text to str, one call of process, the result's UTF-8
  korvel1000 (16 B only) korvel with 1000 calls sent before their replies
           are awaited; its time is per call
and the two existence tests of a call alone (the script and its .venv):
  exists-korvel  korvel's own status queries, on the paths it keeps per
                 algorithm (a file is opened on Windows, to tell it from a
                 device or a pipe)
  exists-floor   the floor's: the path joined, converted (UTF-16 on Windows)
                 and asked for its status
Every road's reply is checked against the expected text before anything is
timed. The rounds run the roads in a new random order each; in each round a
road is timed over calls for at least --min-time, and a road's time is the
one a tenth of its rounds stayed under (interference only adds time).

Options:
  --rounds=N      rounds (default 40)
  --min-time=S    least seconds of a road's sample in a round (default 0.02)
  --check-only    check every road's reply and the existence tests, then end
  --help          this text
)";

constexpr const char* kAlgorithms[] = {kIdentity, kUpper};
// In the column order of the first table, whose loop looks up one time for each name here under a
// heading typed by hand. Reordering these without the heading would put times under the wrong
// road.
constexpr const char* kRoads[] = {"korvel", "floor", "strict", "bare"};
// Main reads these by index, korvel's first and the floor's second. The spellings must equal the
// names under which Main registers the two roads, or the lookup finds nothing.
constexpr const char* kExistsRoads[] = {"exists-korvel", "exists-floor"};
// korvel with this many calls outstanding, for the 16 B texts.
constexpr char kOutstandingRoad[] = "korvel1000";
// kOutstandingRoad and kUsage spell this number out themselves, so all three change together.
constexpr int kOutstanding = 1000;

#if defined(_WIN32)
constexpr char kPlatform[] = "Windows (MinGW-w64 build; under Wine here)";
#else
constexpr char kPlatform[] = "Linux";
#endif

// With the five texts that kUsage lists there are 10 cases, which make 40 roads, 2 with calls
// outstanding and 2 of existence tests. At the defaults, 44 roads times 40 rounds times 0.02 s is
// at least 35 s of timing.
struct Options {
  int rounds = 40;
  double min_time = 0.02;
  bool check_only = false;
};

// One script with one text, prepared before anything is timed: the encoded message and the
// expected answer are made once, so the timed roads pay for neither.
struct Case {
  std::string algorithm;
  TextCase text;
  std::string input;
  std::string expected;
  std::vector<uint8_t> message;
};

// Throws when `ok` is false, and main turns that into a message and exit status 1. The text in
// `what` is built by the caller even when the check passes, so this belongs outside the timed
// calls.
void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// The key that ties a road to its samples: Main registers the case roads under this name and the
// tables find them by building it again, as in "floor/upper/" and the text's label.
std::string Name(const std::string& road, const Case& c) {
  return road + "/" + c.algorithm + "/" + c.text.label;
}

// korvel's status queries of one call, on the paths made once per algorithm.
struct KorvelPaths {
  std::filesystem::path script;
  std::filesystem::path venv;
  // As the bridge's site keeps one for its script.
  mutable korvel::EntryKindMemo script_kind;
};

bool KorvelExists(const KorvelPaths& paths) {
  const korvel::EntryKind kind =
      korvel::KindOfEntry(paths.script, &paths.script_kind);
  // The answer for .venv does not affect the result. The query is made because a real call pays
  // for it, and passing it to Keep uses the value.
  Keep(korvel::EntryExists(paths.venv));
  return kind == korvel::EntryKind::kFile;
}

// One timed road: a call of it, and the name it is reported under.
struct Road {
  std::string name;
  std::function<void()> call;
  std::vector<double> samples;  // seconds per call, one per round
  // Whether the samples hold the GIL throughout, as the bare call's do (the
  // other roads take it themselves, on this thread or korvel's).
  bool holds_gil = false;
  // Calls that one `call` makes, for the time per call.
  int calls = 1;
};

// Every road answers the expected text; the existence tests find the
// scripts and no .venv.
void CheckRoads(Engine& engine, const std::vector<Case>& cases,
                const AlgorithmFolder& folder) {
  for (const Case& c : cases) {
    bool success = false;
    // The && makes `success` be read only after DecodeReply has returned, so the flag belongs to
    // this reply and not to the one before.
    Check(DecodeReply(engine.Korvel(c.message), &success) == c.expected &&
              success,
          Name("korvel", c) + " gave a wrong reply");
    Check(
        DecodeReply(engine.Floor(c.message), &success) == c.expected && success,
        Name("floor", c) + " gave a wrong reply");
    Check(DecodeReply(engine.Strict(c.message), &success) == c.expected &&
              success,
          Name("strict", c) + " gave a wrong reply");
    std::string out;
    {
      // BareCall needs the GIL. The inner block gives it back before the next case, where this
      // thread waits for korvel's Python thread, which needs the GIL to answer; holding it across
      // that wait would block both.
      GilHold gil;
      BareCall(engine.process(c.algorithm), c.input, &out);
    }
    Check(out == c.expected, Name("bare", c) + " gave a wrong reply");
  }
  for (const char* algorithm : kAlgorithms) {
    const KorvelPaths paths{
        korvel::PathFromUtf8(folder.script_path(algorithm)),
        korvel::PathFromUtf8(folder.root() + "/" + algorithm + "/.venv"),
        {}};
    // FloorExistenceTests reports on the script alone, so the absence of .venv is checked
    // separately below, through korvel's query.
    Check(KorvelExists(paths) &&
              FloorExistenceTests(folder.root(), algorithm, kScriptName),
          std::string("the existence tests did not find ") + algorithm);
    Check(!korvel::EntryExists(paths.venv),
          std::string("the existence test found a .venv for ") + algorithm);
  }
}

// Repeats `call` until `min_time` has passed and returns the mean. The clock is read after each
// call, so that reading is part of the measured time. At least one call is made: with a minimum of
// 0.02 s, a call of 30 ms runs once and gives 30 ms, while one of 6 ms runs four times and gives
// 24 ms / 4.
double SecondsPerCall(const std::function<void()>& call, double min_time) {
  using Clock = std::chrono::steady_clock;
  long calls = 0;
  const Clock::time_point start = Clock::now();
  Clock::time_point now;
  do {
    call();
    ++calls;
    now = Clock::now();
  } while (std::chrono::duration<double>(now - start).count() < min_time);
  return std::chrono::duration<double>(now - start).count() /
         static_cast<double>(calls);
}

// The seconds per call that a tenth of the rounds stayed under.
double Fast(std::vector<double> samples) {
  if (samples.empty()) return -1;
  std::sort(samples.begin(), samples.end());
  return samples[(samples.size() + 9) / 10 - 1];
}

std::string Ratio(double numerator, double denominator) {
  // Catches the -1 of a road that was not found, and also the differences in the last table, which
  // can fall to zero or below when noise exceeds what is left.
  if (numerator <= 0 || denominator <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", numerator / denominator);
  return text;
}

// Picks the unit by size: 2.5e-7 prints as "250.0 ns" and 1.5e-5 as "15.00 us". Milliseconds are
// the largest unit, so 1.2 s prints as "1200.00 ms".
std::string Time(double seconds) {
  if (seconds <= 0) return "-";
  char text[32];
  if (seconds < 1e-6) {
    std::snprintf(text, sizeof(text), "%.1f ns", seconds * 1e9);
  } else if (seconds < 1e-3) {
    std::snprintf(text, sizeof(text), "%.2f us", seconds * 1e6);
  } else {
    std::snprintf(text, sizeof(text), "%.2f ms", seconds * 1e3);
  }
  return text;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A match at position 0 means the argument starts with the option's name; the 9 passed to
    // substr is the length of "--rounds=". Text that is no number makes std::stoi throw, which
    // ends in main's handler like an unknown option.
    if (arg.rfind("--rounds=", 0) == 0) {
      options.rounds = std::stoi(arg.substr(9));
      Check(options.rounds > 0, "--rounds wants a count above 0");
    } else if (arg.rfind("--min-time=", 0) == 0) {
      options.min_time = std::stod(arg.substr(11));
    } else if (arg == "--check-only") {
      options.check_only = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      throw std::runtime_error("unknown option " + arg + " (--help says more)");
    }
  }
  return options;
}

int Main(int argc, char** argv) {
  // Comes first so that --help or a wrong option ends the program before the interpreter is
  // started.
  const Options options = ParseOptions(argc, argv);
#if !defined(_WIN32)
  // As korvel_bench does by default, so that the two agree on Linux.
  KeepFreedMemory();
#endif
  // Declared before the engine, so it is destroyed after it: the scripts' folder outlasts the
  // engine that calls them.
  AlgorithmFolder folder;
  Engine engine(folder);
  std::vector<Case> cases;
  for (const char* algorithm : kAlgorithms) {
    for (const TextCase& text : TextCases()) {
      Case c;
      c.algorithm = algorithm;
      c.text = text;
      c.input = MakeText(text.size, text.mixed_utf8);
      c.expected = Expected(algorithm, c.input);
      c.message = EncodePythonCall(folder, algorithm, c.input);
      cases.push_back(std::move(c));
    }
  }
  // Besides checking the answers, this runs each case once along the four main roads, so their
  // first calls fall outside the samples.
  CheckRoads(engine, cases, folder);
  if (options.check_only) {
    std::printf(
        "korvel_roads_bench on %s: korvel, floor, strict and bare answered "
        "the expected text for %zu cases; the existence tests agree\n",
        kPlatform, cases.size());
    // A wrong answer has already thrown by now, so the exit status alone tells a script whether
    // the check passed.
    return 0;
  }

  std::vector<Road> roads;
  for (const Case& c : cases) {
    // The roads' lambdas keep this pointer into `cases`. The vector must not grow or be reordered
    // from here on, or the pointers would dangle.
    const Case* p = &c;
    roads.push_back({Name("korvel", c),
                     [&engine, p] { Keep(engine.Korvel(p->message)); },
                     {}});
    roads.push_back({Name("floor", c),
                     [&engine, p] { Keep(engine.Floor(p->message)); },
                     {}});
    roads.push_back({Name("strict", c),
                     [&engine, p] { Keep(engine.Strict(p->message)); },
                     {}});
    roads.push_back({Name("bare", c),
                     [&engine, p] {
                       // Runs under the GIL that the timing loop takes because of the `true`
                       // below; without that flag BareCall's precondition would be broken.
                       Keep(BareCall(engine.process(p->algorithm), p->input));
                     },
                     {},
                     true});
    if (c.text.size == 16) {
      // Calls sent before their replies are awaited: the Python thread
      // always has work, and the hand-over's latency drops out.
      roads.push_back(
          {Name(kOutstandingRoad, c),
           [&engine, p] {
             std::vector<flutter_test_engine::TestEngine::PendingDelivery> sent(
                 kOutstanding);
             // The whole batch is posted before the first await. Awaiting inside this loop would
             // leave one call outstanding and measure the plain korvel road again.
             for (auto& pending : sent) {
               pending = engine.PostKorvel(p->message);
             }
             for (auto pending : sent) {
               Keep(engine.AwaitKorvel(pending));
             }
           },
           {},
           false,
           kOutstanding});
    }
  }
  // Captured by reference below, so it has to live until the rounds are over. Its memo carries
  // over from sample to sample, as a warm algorithm's would. Only the identity script is timed,
  // and its figures stand for both scripts in the last table.
  const KorvelPaths paths{
      korvel::PathFromUtf8(folder.script_path(kIdentity)),
      korvel::PathFromUtf8(folder.root() + "/" + kIdentity + "/.venv"),
      {}};
  roads.push_back(
      {"exists-korvel", [&paths] { Keep(KorvelExists(paths)); }, {}});
  roads.push_back(
      {"exists-floor",
       [&folder] {
         Keep(FloorExistenceTests(folder.root(), kIdentity, kScriptName));
       },
       {}});

  // Indices are shuffled instead of the roads, so each road keeps its place and its samples. The
  // fixed seed gives the same sequence of orders again for the same number of roads and the same
  // standard library.
  std::vector<size_t> order(roads.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 shuffle(20261224);
  for (int round = 0; round < options.rounds; ++round) {
    std::shuffle(order.begin(), order.end(), shuffle);
    for (size_t index : order) {
      Road& road = roads[index];
      double seconds = 0;
      if (road.holds_gil) {
        // Taken outside SecondsPerCall, so the cost of getting the GIL stays out of the bare
        // road's time. The other roads must run without it, since korvel's thread and this
        // thread's wait for it would otherwise block each other.
        GilHold gil;
        seconds = SecondsPerCall(road.call, options.min_time);
      } else {
        seconds = SecondsPerCall(road.call, options.min_time);
      }
      // Brings a batch to one call: a `call` of 5 ms that sends 1000 messages counts as 5 us.
      road.samples.push_back(seconds / road.calls);
    }
    // Progress goes to stderr and rewrites one line, which leaves stdout with the report alone.
    std::fprintf(stderr, "\rround %d of %d", round + 1, options.rounds);
  }
  std::fprintf(stderr, "\n");
  // Searches by name and sorts a copy of the samples at each use, which costs nothing that matters
  // once timing is over. An unknown name gives -1, so a misspelling shows as "-" in the tables and
  // not as an error.
  const auto fast = [&roads](const std::string& name) {
    for (const Road& road : roads) {
      if (road.name == name) return Fast(road.samples);
    }
    return -1.0;
  };

  std::printf(
      "korvel_roads_bench on %s, %u hardware threads, %d rounds of at "
      "least %.3f s per road\n",
      kPlatform, std::thread::hardware_concurrency(), options.rounds,
      options.min_time);
  std::printf(
      "\nPer call: the time a tenth of the rounds took at most (absolute "
      "times follow the machine; under Wine they mean nothing)\n"
      "| script   | text      | korvel    | floor     | strict    | bare      "
      "|\n"
      "|----------|-----------|-----------|-----------|-----------|-----------"
      "|\n");
  for (const Case& c : cases) {
    std::printf("| %-8s | %-9s |", c.algorithm.c_str(), c.text.label);
    for (const char* road : kRoads) {
      std::printf(" %9s |", Time(fast(Name(road, c))).c_str());
    }
    std::printf("\n");
  }
  std::printf(
      "\nRatios of those times (korvel/x: korvel's cost in x's)\n"
      "| script   | text      | korvel/floor | korvel/strict | floor/strict "
      "| korvel/bare |\n"
      "|----------|-----------|--------------|---------------|--------------"
      "|-------------|\n");
  for (const Case& c : cases) {
    const double korvel = fast(Name("korvel", c));
    const double floor = fast(Name("floor", c));
    const double strict = fast(Name("strict", c));
    const double bare = fast(Name("bare", c));
    std::printf("| %-8s | %-9s | %12s | %13s | %12s | %11s |\n",
                c.algorithm.c_str(), c.text.label, Ratio(korvel, floor).c_str(),
                Ratio(korvel, strict).c_str(), Ratio(floor, strict).c_str(),
                Ratio(korvel, bare).c_str());
  }
  const double exists_korvel = fast(kExistsRoads[0]);
  const double exists_floor = fast(kExistsRoads[1]);
  // Written out instead of built with Name, so it must keep matching the identity script's name
  // and the label of the 16-byte text.
  const double korvel_16 = fast("korvel/identity/16B");
  std::printf(
      "\nThe two existence tests of one call alone (the script, which "
      "exists, and its .venv, which does not)\n"
      "| exists-korvel | exists-floor | korvel/floor | exists-korvel / korvel "
      "identity 16B call |\n"
      "|---------------|--------------|--------------|------------------------"
      "-------------------|\n"
      "| %13s | %12s | %12s | %41s |\n",
      Time(exists_korvel).c_str(), Time(exists_floor).c_str(),
      Ratio(exists_korvel, exists_floor).c_str(),
      Ratio(exists_korvel, korvel_16).c_str());
  std::printf(
      "\nSmall calls, 16 B: one outstanding, %d outstanding (per call), and "
      "each less its existence tests\n"
      "| script   | korvel    | korvel%d per call | floor     | korvel/floor "
      "| korvel%d/floor | less existence tests: korvel/floor |\n"
      "|----------|-----------|---------------------|-----------|------------"
      "--|------------------|------------------------------------|\n",
      kOutstanding, kOutstanding, kOutstanding);
  for (const Case& c : cases) {
    if (c.text.size != 16) continue;
    const double korvel = fast(Name("korvel", c));
    const double many = fast(Name(kOutstandingRoad, c));
    const double floor = fast(Name("floor", c));
    std::printf("| %-8s | %9s | %19s | %9s | %12s | %16s | %34s |\n",
                c.algorithm.c_str(), Time(korvel).c_str(), Time(many).c_str(),
                Time(floor).c_str(), Ratio(korvel, floor).c_str(),
                Ratio(many, floor).c_str(),
                Ratio(korvel - exists_korvel, floor - exists_floor).c_str());
  }
  return 0;
}

}  // namespace
}  // namespace korvel_bench

int main(int argc, char** argv) {
  // Failures from options, setup, checks and roads arrive here as exceptions. Main's locals, the
  // engine among them, are already destroyed when the message is printed.
  try {
    return korvel_bench::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvel_roads_bench: %s\n", e.what());
    return 1;
  }
}
