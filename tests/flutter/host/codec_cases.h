#ifndef TESTS_FLUTTER_HOST_CODEC_CASES_H_
#define TESTS_FLUTTER_HOST_CODEC_CASES_H_

// The C++ half of the codec cases (the Dart half is
// tests/flutter/app/lib/codec_cases.dart): each case by the same name, as
// korvel's client wrapper writes and reads it.

#include <cstdint>
#include <string>
#include <vector>

namespace korvel_flutter_test {

struct CodecCaseAnswer {
  // What the wrapper read differently from the case; empty when nothing.
  std::string problem;
  // What the wrapper writes for the case.
  std::vector<uint8_t> bytes;
};

// Decodes `dart_bytes`, the Dart codec's bytes of the case `name`, with the
// wrapper's codec and holds them against the case; encodes the case.
CodecCaseAnswer AnswerCodecCase(const std::string& name,
                                const std::vector<uint8_t>& dart_bytes);

// The names of the cases no AnswerCodecCase has asked for yet.
std::vector<std::string> CodecCasesNotAsked();

}  // namespace korvel_flutter_test

#endif  // TESTS_FLUTTER_HOST_CODEC_CASES_H_
