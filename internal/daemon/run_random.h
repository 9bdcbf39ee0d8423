// The system's cryptographic random source, for run ids.
//
// Threads: any.
#pragma once

#include <span>

namespace vantrel::daemon {

// Fills `buf` with random bytes; never fails short (a missing source is
// stood in for by the library's random device).
void randomFill(std::span<unsigned char> buf);

}  // namespace vantrel::daemon
