#ifndef TESTS_COMMON_SCRATCH_FOLDER_H_
#define TESTS_COMMON_SCRATCH_FOLDER_H_

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

// A temporary folder that a test fills with algorithm scripts; removed with
// everything in it when the test ends.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "korvel-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return root_; }
  std::string str() const { return root_.string(); }

  // Writes `content` to `relative` under the folder, making its parents.
  std::filesystem::path Write(const std::string& relative,
                              const std::string& content) const {
    std::filesystem::path file = root_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

  std::filesystem::path MakeFolder(const std::string& relative) const {
    std::filesystem::create_directories(root_ / relative);
    return root_ / relative;
  }

 private:
  std::filesystem::path root_;
};

#endif  // TESTS_COMMON_SCRATCH_FOLDER_H_
