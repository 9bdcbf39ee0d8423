// The machine's host name, as the operating system gives it. The jobs and
// runs are kept under it and every shipped log record carries it, so both
// read it here.
//
// Any thread.
#pragma once

#include <string>

#include "corvane/error.h"

namespace corvane {

Result<std::string> HostName();

}  // namespace corvane
