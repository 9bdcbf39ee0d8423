// The `url` command: prints the control panel's address with its token
// (`--token`: the token alone), for the account that runs the daemon.
//
// Main task only.
#pragma once

#include <memory>
#include <string>

#include "corvane/command.h"
#include "corvane/error.h"
#include "internal/config.h"

namespace vantrel::cmd {

// The command over the configuration that the root's pre-run completes
// with the command line before the command runs.
std::unique_ptr<corvane::Command> NewUrlCmd(std::shared_ptr<const Config> cfg);

// The panel's address for a browser: host (a listen-everywhere one as
// 127.0.0.1, an IPv6 one in brackets) and port, then "/?token=" and the
// token.
std::string panelURL(const std::string& host, int64_t port, const std::string& token);

// The token the daemon of this account serves with: the configured one,
// else the one in the daemon's state directory, else the system service's.
// An account that may not read it is told whose daemon it is.
corvane::Result<std::string> panelTokenFind(const Config& cfg);

}  // namespace vantrel::cmd
