// Test helpers for code that walks real directory trees: a temporary
// directory that removes itself, file creation with set times, and a guard
// that takes away the permission-bypassing capabilities of the calling
// thread (and of threads it starts), so tests running as root still meet
// unreadable directories (on Linux; elsewhere the guard reports that it
// could not, and such tests skip); and a way to make a walk's thread fail
// to start. Test code only.
#pragma once

#if defined(_WIN32)
#include <windows.h>

#include <random>
#else
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "corvane/fs.h"

namespace frandle::walk {
namespace detail {
// The index (from 0) of the worker thread that a walk fails to start, as
// when the system has no threads left to give; -1 for none. Set only by
// tests, through ThreadStartFails.
extern std::atomic<int> threadStartFailsAt;
}  // namespace detail

namespace testing {

// A fresh directory under the system's temporary directory, removed (with
// everything below it) when the object goes.
class TempDir {
 public:
#if defined(_WIN32)
  TempDir() {
    std::random_device rd;
    for (int tries = 0; tries < 100 && path_.empty(); tries++) {
      const auto p = std::filesystem::temp_directory_path() / ("vantrel-test-" + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) path_ = corvane::PathClean(p.string());
    }
    if (path_.empty()) std::abort();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
#else
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (p == nullptr) std::abort();
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    // Make everything removable again (tests take permissions away).
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(path_, ec);
  }
#endif
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `rel` (written with '/') below the directory, in the platform's form,
  // as the walker writes its paths.
  std::string operator/(std::string rel) const {
    for (char& c : rel) {
      if (c == '/') c = corvane::kPathSeparator;
    }
    return path_ + corvane::kPathSeparator + rel;
  }

 private:
  std::string path_;
};

// Writes `content` to `path`, creating missing parent directories.
inline void WriteFile(const std::string& path, const std::string& content = "x") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Sets the access and modification times of `path` (not following a link)
// to Unix nanoseconds.
inline void SetTimes(const std::string& path, int64_t atimeNs, int64_t mtimeNs) {
#if defined(_WIN32)
  // FILETIME: 100 ns since 1601.
  auto ft = [](int64_t ns) {
    const uint64_t t = static_cast<uint64_t>(ns / 100 + 11644473600LL * 10000000LL);
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
  };
  const FILETIME a = ft(atimeNs), m = ft(mtimeNs);
  HANDLE h = CreateFileW(std::filesystem::path(path).c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) std::abort();
  const BOOL ok = SetFileTime(h, nullptr, &a, &m);
  CloseHandle(h);
  if (!ok) std::abort();
#else
  struct timespec ts[2];
  ts[0].tv_sec = atimeNs / 1000000000;
  ts[0].tv_nsec = atimeNs % 1000000000;
  ts[1].tv_sec = mtimeNs / 1000000000;
  ts[1].tv_nsec = mtimeNs % 1000000000;
  if (ts[0].tv_nsec < 0) { ts[0].tv_nsec += 1000000000; ts[0].tv_sec--; }
  if (ts[1].tv_nsec < 0) { ts[1].tv_nsec += 1000000000; ts[1].tv_sec--; }
  if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) std::abort();
#endif
}

// While alive, the calling thread (and every thread it starts) lacks the
// capabilities that bypass file permissions. ok() is false when they could
// not be dropped; a test that needs unreadable directories then skips.
#if defined(_WIN32)
class PermissionsEnforced {
 public:
  bool ok() const { return false; }
};
#else
class PermissionsEnforced {
 public:
  PermissionsEnforced() {
    hdr_.version = _LINUX_CAPABILITY_VERSION_3;
    hdr_.pid = 0;
    if (::syscall(SYS_capget, &hdr_, saved_) != 0) return;
    __user_cap_data_struct d[2] = {saved_[0], saved_[1]};
    d[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ok_ = ::syscall(SYS_capset, &hdr_, d) == 0;
  }
  ~PermissionsEnforced() {
    if (ok_) ::syscall(SYS_capset, &hdr_, saved_);
  }
  PermissionsEnforced(const PermissionsEnforced&) = delete;
  PermissionsEnforced& operator=(const PermissionsEnforced&) = delete;
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct hdr_{};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};
#endif

// While alive, every parallel walk fails to start its worker thread number
// `index` (from 0).
class ThreadStartFails {
 public:
  explicit ThreadStartFails(int index) { detail::threadStartFailsAt.store(index); }
  ~ThreadStartFails() { detail::threadStartFailsAt.store(-1); }
  ThreadStartFails(const ThreadStartFails&) = delete;
  ThreadStartFails& operator=(const ThreadStartFails&) = delete;
};

}  // namespace testing
}  // namespace frandle::walk
