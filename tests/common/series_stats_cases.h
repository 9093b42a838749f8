// What the series_stats example algorithm answers, for the numpy tests on
// Linux and on Windows: one table, so that both platforms are held to the
// same outputs.

#ifndef TESTS_COMMON_SERIES_STATS_CASES_H_
#define TESTS_COMMON_SERIES_STATS_CASES_H_

namespace korvel_test {

struct SeriesStatsCase {
  const char* input;
  const char* output;
};

inline constexpr SeriesStatsCase kSeriesStatsCases[] = {
    {"3, 5, 7, 9, 11",
     R"({"count": 5, "mean": 7.0, "std": 2.8284271247461903, "median": 7.0, )"
     R"("min": 3.0, "max": 11.0, "slope": 2.0, "intercept": 3.0})"},
    {"2 4 4 4 5 5 7 9",
     R"({"count": 8, "mean": 5.0, "std": 2.0, "median": 4.5, "min": 2.0, "max": 9.0, )"
     R"("slope": 0.809523809524, "intercept": 2.166666666667})"},
    {"-1.5",
     R"({"count": 1, "mean": -1.5, "std": 0.0, "median": -1.5, "min": -1.5, )"
     R"("max": -1.5, "slope": 0.0, "intercept": -1.5})"},
    {" \n ", R"({"count": 0})"},
};

// A series with a word in it, and the start of the failure text it gets.
inline constexpr char kSeriesStatsBadInput[] = "1 two 3";
inline constexpr char kSeriesStatsBadInputFailure[] =
    "ValueError: could not convert string to float: 'two'";

}  // namespace korvel_test

#endif  // TESTS_COMMON_SERIES_STATS_CASES_H_
