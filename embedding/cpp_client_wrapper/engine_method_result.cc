/*
 * Lets one response through per manager: the first SendResponseData uses up the handler, later
 * ones are only logged, and the destructor logs if none came.
 */
#include "include/flutter/engine_method_result.h"

#include <iostream>
#include <utility>

namespace flutter {
namespace internal {

ReplyManager::ReplyManager(BinaryReply reply_handler)
    : reply_handler_(std::move(reply_handler)) {}

ReplyManager::~ReplyManager() {
  if (!replied_) {
    std::cerr << "Warning: Failed to respond to a message. This is a memory "
                 "leak."
              << std::endl;
  }
}

void ReplyManager::SendResponseData(const std::vector<uint8_t>* data) {
  if (replied_) {
    std::cerr << "Error: Only one of Success, Error, or NotImplemented can be "
                 "called, and it can be called exactly once. Ignoring "
                 "duplicate result."
              << std::endl;
    return;
  }
  // Set before the reply runs, so a call made from within it counts as a duplicate.
  replied_ = true;
  // Taken out first: the reply may destroy whatever owns this manager.
  BinaryReply reply = std::move(reply_handler_);
  // A moved-from std::function has an unspecified state, so it is emptied explicitly.
  reply_handler_ = nullptr;
  if (!reply) {
    return;
  }
  // An empty vector is sent just like null data, as a null pointer with size 0.
  if (data != nullptr && !data->empty()) {
    reply(data->data(), data->size());
  } else {
    reply(nullptr, 0);
  }
}

}  // namespace internal
}  // namespace flutter
