#ifndef EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_METHOD_CALL_H_
#define EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_METHOD_CALL_H_

#include <memory>
#include <string>
#include <utility>

namespace flutter {

class EncodableValue;

// A method name with its arguments, as one side of a method channel sent it.
template <typename T = EncodableValue>
class MethodCall {
 public:
  MethodCall(const std::string& method_name, std::unique_ptr<T> arguments)
      : method_name_(method_name), arguments_(std::move(arguments)) {}

  virtual ~MethodCall() = default;

  MethodCall(const MethodCall&) = delete;
  MethodCall& operator=(const MethodCall&) = delete;

  const std::string& method_name() const { return method_name_; }

  // Null only when the call was built without arguments; a decoded call
  // always has them, null or not.
  const T* arguments() const { return arguments_.get(); }

 private:
  std::string method_name_;
  std::unique_ptr<T> arguments_;
};

}  // namespace flutter

#endif  // EMBEDDING_CPP_CLIENT_WRAPPER_INCLUDE_FLUTTER_METHOD_CALL_H_
