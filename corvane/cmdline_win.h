// Command lines for programs started on Windows. A program receives one
// text and splits it into arguments itself, by CommandLineToArgvW's rules
// (those of the C runtime's start-up code). ArgQuote writes one argument so
// that those rules give it back unchanged, whatever it holds: spaces,
// quotes, backslashes before a quote or at the end.
//
// Pure function: any thread.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// `arg` written for a command line, quoted when it needs to be.
std::wstring ArgQuote(std::wstring_view arg);

}  // namespace corvane
