/*
 * Finds the control panel's token and prints it, alone or inside a browser address. The command's
 * action calls panelTokenFind, which tries the configuration, then this account's state directory,
 * then the system's, and stops at the first token or at the first failure other than a missing
 * file. The configuration is shared with the root command and read only when the action runs,
 * because flags are applied after the command is built.
 */
#include "cmd/url.h"

#include <cerrno>
#include <iostream>

#include "corvane/fs.h"
#include "internal/daemon/daemon_token.h"

namespace vantrel::cmd {

namespace {

// Why this account gets no token from the file at `path`, whose reading
// failed with `err`.
corvane::Error unreadable(const std::string& path, const corvane::Error& err, bool system) {
  // Only a permission error is reworded into advice; any other failure goes back unchanged.
  if (corvane::ErrnoOf(err) != EACCES) return err;
  if (system) {
    return corvane::Error::Format(
        "the control panel on this machine is the system service's, and only root may read its token {}: run "
        "sudo vantrel url",
        path);
  }
  const std::string owner = daemon::tokenFileOwner(path);
  if (owner.empty()) {
    return corvane::Error::Format("this account may not read the panel's token {}: run vantrel url as the account "
                                  "that runs the daemon", path);
  }
  // With owner "root" the advice is "sudo vantrel url"; with owner "svc" it is "vantrel url as
  // svc".
  const std::string how = owner == "root" ? "sudo vantrel url" : "vantrel url as " + owner;
  return corvane::Error::Format("the panel's token {} is {}'s, whose daemon it is: run {}", path, owner, how);
}

}  // namespace

std::string panelURL(const std::string& host, int64_t port, const std::string& token) {
  std::string h = host;
  if (h.empty() || h == "0.0.0.0" || h == "::" || h == "[::]") h = "127.0.0.1";
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  return "http://" + h + ":" + std::to_string(port) + "/?token=" + token;
}

corvane::Result<std::string> panelTokenFind(const Config& cfg) {
  if (!cfg.PanelToken.empty()) {
    // A malformed configured token ends the search instead of falling back to a file.
    if (auto err = daemon::tokenShapeCheck(cfg.PanelToken)) return corvane::Fail(err);
    return cfg.PanelToken;
  }
  const std::string own = daemon::stateDir();
  std::string ownPath;
  if (!own.empty()) {
    ownPath = corvane::PathJoin(own, daemon::kTokenFileName);
    auto t = daemon::tokenFileRead(ownPath, false);
    if (t) return t;
    // Only a missing file lets the search go on; otherwise the system's token could be printed
    // while this account has its own.
    if (corvane::ErrnoOf(t.error()) != ENOENT) return corvane::Fail(unreadable(ownPath, t.error(), false));
  }
  const std::string system = daemon::stateDirSystem();
  // When both directories are the same, the file was already looked for above.
  if (!system.empty() && system != own) {
    const std::string path = corvane::PathJoin(system, daemon::kTokenFileName);
    auto t = daemon::tokenFileRead(path, false);
    if (t) return t;
    if (corvane::ErrnoOf(t.error()) != ENOENT) return corvane::Fail(unreadable(path, t.error(), true));
  }
  // Reached only when no file was found; the message below names this account's path, even if the
  // system's was tried too.
  if (ownPath.empty()) {
    return corvane::Fail(corvane::Error::New(
        "no state directory to find the panel's token in: set VANTREL_PANEL_TOKEN, XDG_STATE_HOME or HOME"));
  }
  return corvane::Fail(corvane::Error::Format(
      "no panel token in {}: the daemon makes it at its first start, so start the daemon first", ownPath));
}

std::unique_ptr<corvane::Command> NewUrlCmd(std::shared_ptr<const Config> cfg) {
  auto c = std::make_unique<corvane::Command>(
      "url", "Print the control panel's address with its token",
      "Print the control panel's address with its token, for the account that runs the daemon.\n"
      "Open it in a browser: the panel then keeps a cookie and takes the token out of the\n"
      "address. With --token, print the token alone, for scripts:\n"
      "  curl -H \"Authorization: Bearer $(vantrel url --token)\" 127.0.0.1:7789/api/jobs");
  corvane::Flag* tokenOnly = c->Flags().Bool("token", "", false, "print the token alone");
  // The captured shared pointer keeps the configuration alive as long as the action.
  c->run = [cfg, tokenOnly](corvane::Command& cmd, const std::vector<std::string>&) -> corvane::Error {
    auto token = panelTokenFind(*cfg);
    if (!token) return token.error();
    std::ostream& out = cmd.Root().out != nullptr ? *cmd.Root().out : std::cout;
    out << (tokenOnly->b ? *token : panelURL(cfg->Host, cfg->Port, *token)) << "\n";
    out.flush();
    return {};
  };
  return c;
}

}  // namespace vantrel::cmd
