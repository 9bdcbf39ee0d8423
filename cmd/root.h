// The command tree: the root command `vantrel`, which runs the daemon until
// it is interrupted, and `version`. Building the tree resolves the
// configuration (defaults, .env files, environment); the command line is
// applied in the pre-run, after the logger is set up.
//
// Main task only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corvane/command.h"

namespace vantrel::cmd {

// The root command with `version` attached.
std::unique_ptr<corvane::Command> NewRootCmd();

// Runs the program: builds the tree, executes it with the arguments, closes
// the logging library. Answers the exit status: 0, or 1 when the command
// failed (a bad log level exits with 2 before).
int Execute(int argc, char** argv);

// The root command's long help.
extern const char* const kRootLong;

}  // namespace vantrel::cmd
