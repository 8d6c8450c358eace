// PolicyFile: a registry policy file in a folder of the test's own, removed with it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vantle::test {

class PolicyFile {
 public:
  // The folder is made from pattern (mkdtemp's, relative to the working folder when it is not
  // absolute), with mode perms: 0700 unless asked otherwise.
  explicit PolicyFile(std::string pattern = "/tmp/vantle-policy-XXXXXX",
                      std::filesystem::perms perms = std::filesystem::perms::owner_all) {
    dir_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
    if (dir_.empty()) {
      ADD_FAILURE() << "cannot make a folder from " << pattern;
    } else {
      std::filesystem::permissions(dir_, perms);
    }
    path_ = dir_ + "/registry.policy";
  }
  ~PolicyFile() {
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }
  PolicyFile(const PolicyFile&) = delete;
  PolicyFile& operator=(const PolicyFile&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }
  void write(const std::string& text) const { std::ofstream(path_, std::ios::trunc) << text; }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace vantle::test
