// Test helpers for what a test changes around the process: its environment
// variables, and a scratch directory of its own.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>

namespace corvane::testing {

// Sets (or removes) a variable of the process environment, as getenv then
// reads it. Windows's C library keeps no empty variable: there, setting ""
// removes it.
inline void EnvSet(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}

inline void EnvUnset(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

// A variable set for the life of the object, and put back as it was.
class EnvScoped {
 public:
  EnvScoped(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    EnvSet(name, value.c_str());
  }
  ~EnvScoped() {
    if (old_) {
      EnvSet(name_.c_str(), old_->c_str());
    } else {
      EnvUnset(name_.c_str());
    }
  }
  EnvScoped(const EnvScoped&) = delete;
  EnvScoped& operator=(const EnvScoped&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh directory under the system's temporary one, removed with what it
// holds when the object goes.
struct ScratchDir {
  explicit ScratchDir(const std::string& prefix = "vantrel-test-") {
    std::random_device rd;
    do {
      path = std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()));
    } while (!std::filesystem::create_directory(path));
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::filesystem::path path;
};

}  // namespace corvane::testing
