/*
 * Builds the command whose run action prints the version string on a line of its own.
 */
#include "cmd/version.h"

#include <iostream>

#include "internal/version.h"

namespace vantrel::cmd {

std::unique_ptr<corvane::Command> NewVersionCmd() {
  auto c = std::make_unique<corvane::Command>(
      "version", "Print version", "Print the vantrel version, build mode, commit and build date.");
  c->run = [](corvane::Command& cmd, const std::vector<std::string>&) -> corvane::Error {
    // A stream set on the root command redirects this output; otherwise it goes to standard
    // output.
    std::ostream& out = cmd.Root().out != nullptr ? *cmd.Root().out : std::cout;
    out << VersionString() << "\n";
    out.flush();
    return {};
  };
  return c;
}

}  // namespace vantrel::cmd
