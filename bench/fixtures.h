#ifndef BENCH_FIXTURES_H_
#define BENCH_FIXTURES_H_

// What every road of the benchmark works on: the algorithm folder with its two
// scripts, the input texts, and the encoded "pythonCall" messages.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvel_bench {

// The two algorithms, each a folder with a main.py.
inline constexpr char kIdentity[] = "identity";
inline constexpr char kUpper[] = "upper";
inline constexpr char kScriptName[] = "main.py";

// A temporary folder holding the two algorithms; removed with its contents.
class AlgorithmFolder {
 public:
  AlgorithmFolder();
  ~AlgorithmFolder();
  AlgorithmFolder(const AlgorithmFolder&) = delete;
  AlgorithmFolder& operator=(const AlgorithmFolder&) = delete;

  const std::string& root() const { return root_; }
  // The folder given as the Python runtime folder (it need not hold anything).
  std::string python_folder() const { return root_ + "/python"; }
  std::string script_path(const std::string& algorithm) const {
    return root_ + "/" + algorithm + "/" + kScriptName;
  }
  // Writes one more algorithm, a folder with a main.py of `source`.
  void Add(const std::string& algorithm, const std::string& source) const;

 private:
  std::string root_;
};

struct TextCase {
  const char* label;  // "16B", "1KiB", "1MiB", "32MiB", "1MiB-utf8"
  size_t size;
  bool mixed_utf8;
};

// The five texts, in table order.
const std::vector<TextCase>& TextCases();

// `size` bytes of text: printable ASCII, or (mixed) characters of one to
// four UTF-8 bytes, padded with ASCII to the exact size.
std::string MakeText(size_t size, bool mixed_utf8);

// What `algorithm` returns for `input` (for checking the replies).
std::string Expected(const std::string& algorithm, const std::string& input);

// The encoded "pythonCall" for `algorithm` in `folder` with `input`.
std::vector<uint8_t> EncodePythonCall(const AlgorithmFolder& folder,
                                      const std::string& algorithm,
                                      const std::string& input);

// The same call with "algorithmFolder" relative to the working folder of
// the moment (which must stay the same while the call is used).
std::vector<uint8_t> EncodeRelativePythonCall(const AlgorithmFolder& folder,
                                              const std::string& algorithm,
                                              const std::string& input);

// The text of a success envelope, or a description of what came instead.
std::string DecodeReply(const std::vector<uint8_t>& reply, bool* success);

}  // namespace korvel_bench

#endif  // BENCH_FIXTURES_H_
