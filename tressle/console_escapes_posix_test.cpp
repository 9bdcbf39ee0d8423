// Which file descriptors count as a terminal: a pseudo-terminal does, a
// pipe and a file do not; the standard output written through either shows
// colours only on the terminal.
#include "tressle/console_escapes.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "corvane/env_testing.h"
#include "tressle/console.h"
#include "tressle/handler.h"

namespace tressle {
namespace {

// The two ends of a fresh pseudo-terminal; -1 when the system has none.
struct pty {
  int controller = -1, terminal = -1;
  pty() {
    controller = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (controller < 0 || ::grantpt(controller) != 0 || ::unlockpt(controller) != 0) return;
    const char* name = ::ptsname(controller);
    if (name != nullptr) terminal = ::open(name, O_RDWR | O_NOCTTY);
  }
  ~pty() {
    if (terminal >= 0) ::close(terminal);
    if (controller >= 0) ::close(controller);
  }
};

TEST(FdTerminal, APseudoTerminalIsOneAPipeAndAFileAreNot) {
  corvane::testing::EnvUnset("NO_COLOR");
  pty p;
  if (p.terminal < 0) GTEST_SKIP() << "no pseudo-terminal on this system";
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  struct Case {
    const char* name;
    int fd;
    bool terminal;
  };
  for (const Case& c : {Case{"pseudo-terminal", p.terminal, true}, Case{"pipe", pipeFds[1], false},
                        Case{"file", ::fileno(file), false}, Case{"closed", 977, false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fdTerminal(c.fd), c.terminal);
    const auto w = std::make_shared<FdWriter>(c.fd);
    EXPECT_EQ(w->Terminal(), c.terminal);
    EXPECT_EQ(colorsShown(true, {w}), c.terminal);
  }
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  std::fclose(file);
}

}  // namespace
}  // namespace tressle
