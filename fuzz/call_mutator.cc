/*
 * Mutates a decoded method call as a tree of values, so that the result can still be encoded.
 * Mutate picks either the method name or a random node of the arguments, and MutateNode then edits
 * that node in place or replaces it with a fresh value. Complete instead forces a call into a
 * shape with a given method and string arguments. All choices draw on one seeded generator, so the
 * order of draws is part of what a seed reproduces.
 */
#include "call_mutator.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

// libFuzzer's own mutation of a byte buffer, with its dictionary and the
// comparisons it has seen.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace korvel_fuzz {
namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

// Lists the value itself first, then everything below it, so the result is never empty. The
// pointers lead into the tree and hold only until it is next changed.
void CollectNodes(EncodableValue& value, std::vector<EncodableValue*>& nodes) {
  nodes.push_back(&value);
  if (auto* list = std::get_if<EncodableList>(&value)) {
    for (EncodableValue& element : *list) CollectNodes(element, nodes);
  } else if (auto* map = std::get_if<EncodableMap>(&value)) {
    // Keys are const in a map; MutateNode re-keys entries instead.
    for (auto& entry : *map) CollectNodes(entry.second, nodes);
  }
}

}  // namespace

CallMutator::CallMutator(unsigned int seed,
                         const std::vector<std::string>& texts)
    : random_(seed), texts_(texts) {}

size_t CallMutator::Below(size_t n) {
  // The distribution includes both ends, hence n - 1: Below(3) gives 0, 1 or 2.
  return std::uniform_int_distribution<size_t>(0, n - 1)(random_);
}

void CallMutator::Mutate(std::string& method, EncodableValue& arguments) {
  const size_t steps = 1 + Below(3);
  for (size_t step = 0; step < steps; ++step) {
    // One step in 16 goes to the method name, split evenly between a known text and a byte
    // mutation.
    if (Below(16) == 0) {
      if (Below(2) == 0) {
        method = texts_[Below(texts_.size())];
      } else {
        MutateText(method);
      }
      continue;
    }
    // Collected anew in each step, since the step before may have freed or moved nodes.
    std::vector<EncodableValue*> nodes;
    CollectNodes(arguments, nodes);
    MutateNode(*nodes[Below(nodes.size())]);
  }
}

void CallMutator::Complete(const std::string& method_name,
                           const std::vector<std::string>& keys,
                           std::string& method, EncodableValue& arguments) {
  method = method_name;
  if (!std::holds_alternative<EncodableMap>(arguments)) {
    arguments = EncodableMap{};
  }
  auto& map = std::get<EncodableMap>(arguments);
  for (const std::string& key : keys) {
    // A missing key is inserted here with a null value, which is no string and so gets a text
    // below. Strings already present stay, as do entries under other keys.
    EncodableValue& value = map[EncodableValue(key)];
    if (!std::holds_alternative<std::string>(value)) value = NewText();
  }
}

// At most one of the three pointers is set. A drawn case that does not suit the node's type breaks
// out of the switch to the replacement at the end, so a number or a null is replaced whatever is
// drawn.
void CallMutator::MutateNode(EncodableValue& node) {
  auto* text = std::get_if<std::string>(&node);
  auto* map = std::get_if<EncodableMap>(&node);
  auto* list = std::get_if<EncodableList>(&node);
  switch (Below(4)) {
    case 0:
      if (text != nullptr) {
        MutateText(*text);
        return;
      }
      break;
    case 1:
      if (map != nullptr) {
        // A new entry, most often under a key the handler looks for.
        EncodableValue key =
            Below(4) != 0 ? EncodableValue(NewText()) : NewValue(/*depth=*/0);
        EncodableValue value =
            Below(2) != 0 ? EncodableValue(NewText()) : NewValue(/*depth=*/1);
        // If the key is already there, its value is overwritten and the map does not grow.
        map->insert_or_assign(std::move(key), std::move(value));
        return;
      }
      if (list != nullptr) {
        // The + 1 allows insertion at the end: a list of 2 elements has positions 0, 1 and 2.
        list->insert(list->begin() +
                         static_cast<std::ptrdiff_t>(Below(list->size() + 1)),
                     NewValue(/*depth=*/1));
        return;
      }
      break;
    case 2:
      if (map != nullptr && !map->empty()) {
        auto entry = std::next(map->begin(),
                               static_cast<std::ptrdiff_t>(Below(map->size())));
        // Taken out before the erase, which destroys the entry.
        EncodableValue value = std::move(entry->second);
        map->erase(entry);
        // Dropped, or moved under another key.
        if (Below(2) == 0) {
          map->insert_or_assign(EncodableValue(NewText()), std::move(value));
        }
        return;
      }
      if (list != nullptr && !list->empty()) {
        list->erase(list->begin() +
                    static_cast<std::ptrdiff_t>(Below(list->size())));
        return;
      }
      break;
    default:
      break;
  }
  // Depth 2 allows a container within a container, whose own elements are then scalars, texts or
  // typed lists.
  node = NewValue(/*depth=*/2);
}

void CallMutator::MutateText(std::string& text) {
  // Gives the mutation at least one byte to work on.
  if (text.empty()) text.push_back(static_cast<char>(Below(256)));
  std::vector<uint8_t> bytes(text.begin(), text.end());
  // Room to grow: a text of 5 bytes gets a buffer of 26. Only the first text.size() bytes are
  // input, and the returned size says how many to keep.
  bytes.resize(text.size() * 2 + 16);
  const size_t size = LLVMFuzzerMutate(bytes.data(), text.size(), bytes.size());
  text.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

std::string CallMutator::NewText() {
  if (Below(4) != 0) return texts_[Below(texts_.size())];
  std::string text = texts_[Below(texts_.size())];
  MutateText(text);
  return text;
}

EncodableValue CallMutator::NewValue(int depth) {
  // Lists and maps are kinds 12 and 13, so depth 0 cannot draw them. Each level passes depth - 1
  // down, which ends the recursion.
  const size_t kinds = depth > 0 ? 14 : 12;
  switch (Below(kinds)) {
    case 0:
      return EncodableValue();
    case 1:
      return EncodableValue(Below(2) == 0);
    case 2:
      return EncodableValue(static_cast<int32_t>(random_()));
    case 3:
      // The lowest 64-bit integer or one of the two just above it.
      return EncodableValue(std::numeric_limits<int64_t>::min() +
                            static_cast<int64_t>(Below(3)));
    case 4: {
      // Includes values for which == and a comparison of bits disagree: NaN, and the two zeros.
      const double numbers[] = {0.0, -0.0, 1.5, std::nan(""), INFINITY};
      return EncodableValue(numbers[Below(std::size(numbers))]);
    }
    // Three cases for text make it three times as likely as any other kind.
    case 5:
    case 6:
    case 7:
      return EncodableValue(NewText());
    case 8:
      return EncodableValue(std::vector<uint8_t>(Below(4), 'a'));
    case 9:
      return EncodableValue(std::vector<int32_t>(Below(3), -1));
    case 10:
      return EncodableValue(std::vector<double>(Below(3), 0.5));
    case 11:
      return EncodableValue(std::vector<float>(Below(3), 2.0f));
    case 12: {
      EncodableList list;
      for (size_t i = Below(3); i > 0; --i) list.push_back(NewValue(depth - 1));
      return EncodableValue(std::move(list));
    }
    default: {
      EncodableMap map;
      for (size_t i = Below(3); i > 0; --i) {
        // Equal keys collapse, so the map may end up with fewer entries than were drawn.
        map.insert_or_assign(EncodableValue(NewText()), NewValue(depth - 1));
      }
      return EncodableValue(std::move(map));
    }
  }
}

}  // namespace korvel_fuzz
