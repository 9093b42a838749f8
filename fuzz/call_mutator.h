#ifndef FUZZ_CALL_MUTATOR_H_
#define FUZZ_CALL_MUTATOR_H_

// Structure-aware mutation of encoded method calls, for a fuzz target whose
// inputs are mostly meant to be calls: byte mutations of an encoded call
// almost never leave it decodable, so a call is decoded, changed as a tree of
// values and encoded again.

#include <flutter/encodable_value.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace korvel_fuzz {

class CallMutator {
 public:
  // `texts`, not empty and outliving the mutator, are strings worth trying
  // as method names, keys and values, such as the map keys a handler reads.
  CallMutator(unsigned int seed, const std::vector<std::string>& texts);

  // Changes the call in a few random steps: its method name now and then,
  // otherwise a node of its arguments (a string's bytes, a map's entries, a
  // list's elements, or a node replaced by a new value).
  void Mutate(std::string& method, flutter::EncodableValue& arguments);

  // Makes the call one of `method_name` whose arguments are a map with a
  // string under each of `keys`, keeping what already fits: a call the
  // handler takes up rather than refuses.
  void Complete(const std::string& method_name,
                const std::vector<std::string>& keys, std::string& method,
                flutter::EncodableValue& arguments);

  // A number in [0, n), n > 0.
  size_t Below(size_t n);

 private:
  void MutateNode(flutter::EncodableValue& node);
  void MutateText(std::string& text);
  std::string NewText();
  flutter::EncodableValue NewValue(int depth);

  std::minstd_rand random_;
  const std::vector<std::string>& texts_;
};

}  // namespace korvel_fuzz

#endif  // FUZZ_CALL_MUTATOR_H_
