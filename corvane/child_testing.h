// Test helper for tests that start one of the programs as a child process:
// the child with its own environment, working directory and output file,
// ended with the test process, however that ends. The ports it may listen
// on are in corvane/socket_testing.h. Test code only; each object is used
// by one thread.
#pragma once

#if defined(_WIN32)
#include <windows.h>

#include "corvane/cmdline_win.h"
#include "corvane/wide_win.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

// A program run as a child. start() runs `args` (the program's path first)
// with exactly the variables `env` ("NAME=value"), in `dir`, its standard
// output written to the file `out` and its standard error to `err` (to
// `out` as well when `err` is empty); wait() waits for its end and gives its
// exit status (-1 when it did not exit by itself). The child is asked to end
// (SIGTERM on Linux; on Windows, where no console event reaches a child of
// another console group, it is terminated) and then killed when stop() is
// called or the object goes; it also ends when the test process ends.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(std::chrono::seconds(2)); }

#if defined(_WIN32)
  bool start(const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& dir, const std::string& out, const std::string& err = "") {
    std::wstring line;
    for (const auto& a : args) {
      auto w = corvane::Widen(a);
      if (!w) return false;
      if (!line.empty()) line += L' ';
      line += corvane::ArgQuote(*w);
    }
    std::wstring block;
    for (const auto& e : env) {
      auto w = corvane::Widen(e);
      if (!w) return false;
      block += *w;
      block += L'\0';
    }
    block += L'\0';
    auto wdir = corvane::Widen(dir);
    auto wout = corvane::Widen(out);
    auto werr = corvane::Widen(err.empty() ? out : err);
    auto wprog = corvane::Widen(args.at(0));
    if (!wdir || !wout || !werr || !wprog) return false;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE file = CreateFileW(wout->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    HANDLE errFile = file;
    if (!err.empty()) {
      errFile = CreateFileW(werr->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (errFile == INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return false;
      }
    }
    // Every process of the job ends when its last handle closes: with the
    // test process.
    job_ = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job_ != nullptr) {
      SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = file;
    si.hStdError = errFile;
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessW(wprog->c_str(), line.data(), nullptr, nullptr, TRUE,
                                   CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED,
                                   block.data(), wdir->c_str(), &si, &pi);
    CloseHandle(file);
    if (errFile != file) CloseHandle(errFile);
    if (!ok) return false;
    if (job_ != nullptr) AssignProcessToJobObject(job_, pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    return true;
  }

  bool running() const { return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

  int wait() {
    if (process_ == nullptr) return -1;
    DWORD code = 0;
    const bool ok = WaitForSingleObject(process_, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(process_, &code);
    CloseHandle(process_);
    process_ = nullptr;
    if (job_ != nullptr) CloseHandle(job_);
    job_ = nullptr;
    return ok ? static_cast<int>(code) : -1;
  }

  void stop(std::chrono::milliseconds) {
    if (process_ == nullptr) return;
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, INFINITE);
    CloseHandle(process_);
    process_ = nullptr;
    if (job_ != nullptr) CloseHandle(job_);
    job_ = nullptr;
  }

 private:
  HANDLE process_ = nullptr;
  HANDLE job_ = nullptr;
#else
  bool start(const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& dir, const std::string& out, const std::string& err = "") {
    std::vector<std::string> a = args, e = env;
    std::vector<char*> argv, envp;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // Ends with the test process, however that ends.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e2 = err.empty() ? o : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e2 < 0 || ::dup2(o, 1) < 0 || ::dup2(e2, 2) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return true;
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    const bool ok = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ok && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // SIGTERM, and SIGKILL once `grace` has passed.
  void stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + grace;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
#endif
};

}  // namespace corvane::testing
