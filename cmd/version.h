// The `version` command: prints the version line.
#pragma once

#include <memory>

#include "corvane/command.h"

namespace vantrel::cmd {

std::unique_ptr<corvane::Command> NewVersionCmd();

}  // namespace vantrel::cmd
