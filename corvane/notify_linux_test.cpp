/*
 * Checks the Linux notifier against real unix datagram sockets, with no service manager involved.
 * The socket tests bind a receiver first, build a notifier with Parse from literal values rather
 * than the environment, call Send, and then read the receiver's queue without blocking. Binding
 * must come before sending, since a datagram to an unbound name fails. The watchdog test sends
 * nothing and looks only at what Parse made of its values.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "corvane/fs_testing.h"
#include "corvane/notify.h"

namespace corvane {
namespace {

// A unix datagram socket bound to a name given as NOTIFY_SOCKET gives it.
class listener {
 public:
  explicit listener(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    // A path counts its terminating zero, an abstract name does not: "@ab" is bound as a zero byte
    // plus "ab", three bytes. Any extra byte would become part of the abstract name, and the
    // address Send builds would no longer match.
    socklen_t len = offsetof(sockaddr_un, sun_path) + name.size() + 1;
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';
      len -= 1;
    }
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  // The next datagram, or none when nothing is waiting (the send is done
  // before this is called: a datagram sent is already queued).
  std::optional<std::string> next() {
    pollfd p{fd_, POLLIN, 0};
    // The zero timeout makes a missing datagram an immediate none instead of a test that hangs in
    // recv.
    if (::poll(&p, 1, 0) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class NotifierSocket : public FsDir {};

TEST_F(NotifierSocket, SendReachesTheNamedSocketOrNothing) {
  // Abstract names have no directory to keep them apart, so the process id stops two concurrent
  // runs from binding the same one.
  const std::string abstractName = "@vantrel-notify-test-" + std::to_string(::getpid());
  const std::string plain = dir + "/notify";
  struct tcase {
    const char* name;
    std::optional<std::string> socket;  // NOTIFY_SOCKET; none: not set
    bool enabled;
    std::string err;  // the parse error's text, "" for none
  };
  // The bare "@" passes the first-character check and fails on its length. The long path is 1 +
  // 107 = 108 bytes, one past the limit.
  const tcase cases[] = {
      {"plain path", plain, true, ""},
      {"abstract name", abstractName, true, ""},
      {"no variable", std::nullopt, false, ""},
      {"empty variable", "", false, ""},
      {"relative path", "run/notify", false,
       "NOTIFY_SOCKET \"run/notify\" is neither an absolute path nor an abstract name (@name)"},
      {"bare @", "@", false, "NOTIFY_SOCKET \"@\" is no socket name: it must be 1 to 107 bytes"},
      {"longer than a socket's name", "/" + std::string(107, 'a'), false,
       "NOTIFY_SOCKET \"/" + std::string(107, 'a') + "\" is no socket name: it must be 1 to 107 bytes"},
  };
  // Bound to the good names, to see that nothing reaches them from a
  // disabled notifier either.
  listener onPlain(plain), onAbstract(abstractName);
  ASSERT_TRUE(onPlain.bound());
  ASSERT_TRUE(onAbstract.bound());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err;
    const Notifier n = Notifier::Parse(c.socket ? c.socket->c_str() : nullptr, nullptr, nullptr, 1, &err);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(n.enabled(), c.enabled);
    EXPECT_EQ(n.watchdog(), Duration::zero());
    // No error is expected from a disabled notifier either, so this holds for each case.
    EXPECT_FALSE(n.Send("READY=1\nSTATUS=3 jobs, 1 sweeping"));
    // Disabled cases fall to onPlain here, but the choice is used only when a datagram is
    // expected.
    listener& on = c.socket && *c.socket == abstractName ? onAbstract : onPlain;
    if (c.enabled) {
      EXPECT_EQ(on.next(), "READY=1\nSTATUS=3 jobs, 1 sweeping");
    }
    // The expected datagram was taken off its queue above, so both must now be empty; this also
    // catches a duplicate or a send to the wrong socket.
    EXPECT_EQ(onPlain.next(), std::nullopt);
    EXPECT_EQ(onAbstract.next(), std::nullopt);
  }
}

TEST_F(NotifierSocket, ASocketNobodyListensOnIsAnError) {
  Error err;
  const std::string gone = dir + "/gone";
  // Parse judges the text alone, so a path where no socket exists is accepted and the failure
  // first shows in Send.
  const Notifier n = Notifier::Parse(gone.c_str(), nullptr, nullptr, 1, &err);
  ASSERT_FALSE(err);
  const Error sent = n.Send("READY=1");
  EXPECT_EQ(sent.text(), "notify " + gone + ": No such file or directory");
}

TEST(Notifier, WatchdogIsForThisProcessOnly) {
  constexpr int64_t self = 4242;
  struct tcase {
    const char* name;
    const char* usec;
    const char* pid;
    Duration want;
    std::string err;
  };
  // Microseconds become nanoseconds: 200000 * 1000 is 200 ms. "30s" fails because digits must
  // reach the end of the text. The largest value still fits uint64_t, so it is the INT64_MAX /
  // 1000 bound that rejects it. Process id 4241 is valid but not 4242, which leaves the watchdog
  // off without an error.
  const tcase cases[] = {
      {"no watchdog", nullptr, nullptr, Duration::zero(), ""},
      {"for whoever is started", "200000", nullptr, kMillisecond * 200, ""},
      {"for this process", "30000000", "4242", kSecond * 30, ""},
      {"for another process", "200000", "4241", Duration::zero(), ""},
      {"usec not a number", "30s", nullptr, Duration::zero(),
       "WATCHDOG_USEC \"30s\" is not a positive number of microseconds"},
      {"usec zero", "0", nullptr, Duration::zero(),
       "WATCHDOG_USEC \"0\" is not a positive number of microseconds"},
      {"usec past what a duration holds", "18446744073709551615", nullptr, Duration::zero(),
       "WATCHDOG_USEC \"18446744073709551615\" is not a positive number of microseconds"},
      {"pid not a number", "200000", "me", Duration::zero(), "WATCHDOG_PID \"me\" is not a process id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err;
    const Notifier n = Notifier::Parse("@vantrel-notify-watchdog", c.usec, c.pid, self, &err);
    EXPECT_EQ(err.text(), c.err);
    // A watchdog variable that does not read leaves readiness on.
    EXPECT_TRUE(n.enabled());
    EXPECT_EQ(n.watchdog(), c.want);
  }
}

}  // namespace
}  // namespace corvane
