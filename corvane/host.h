// The machine and the user as the operating system gives them: the host
// name (the jobs and runs are kept under it and every shipped log record
// carries it, so both read it here), the working directory and the user's
// home directory.
//
// Any thread.
#pragma once

#include <string>

#include "corvane/error.h"

namespace corvane {

Result<std::string> HostName();

// The process's working directory, absolute.
Result<std::string> WorkingDirectory();

// The user's home directory as the system gives it, not cleaned: $HOME, or
// the user database's entry when it is unset, on POSIX; %USERPROFILE%, or
// the profile of the process's user, on Windows.
Result<std::string> HomeDirectory();

}  // namespace corvane
