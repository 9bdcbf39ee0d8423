// A scratch directory for the file-system tests, made fresh for each test
// and removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "corvane/fs.h"

namespace corvane {

// A path object for UTF-8 text, so the standard library does not read it in
// the system's code page on Windows.
inline std::filesystem::path FsPath(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

class FsDir : public ::testing::Test {
 protected:
  FsDir() {
    std::random_device rd;
    const auto tmp = std::filesystem::temp_directory_path();
    for (int tries = 0; tries < 100 && dir.empty(); tries++) {
      const auto p = tmp / ("vantrel-fs-" + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) {
        const std::u8string u = p.u8string();
        dir = PathClean(std::string(u.begin(), u.end()));
      }
    }
    if (dir.empty()) ADD_FAILURE() << "no scratch directory under " << tmp;
  }
  ~FsDir() override {
    std::error_code ec;
    std::filesystem::remove_all(FsPath(dir), ec);
  }
  // `rel` below the scratch directory, in the platform's form.
  std::string at(const std::string& rel) const { return PathJoin(dir, rel); }
  void write(const std::string& rel, const std::string& s) {
    std::ofstream(FsPath(at(rel)), std::ios::binary) << s;
  }
  void mkdir(const std::string& rel) { std::filesystem::create_directory(FsPath(at(rel))); }
  bool exists(const std::string& rel) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(FsPath(at(rel)), ec));
  }
  std::string dir;
};

}  // namespace corvane
