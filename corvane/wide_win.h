// Text at the Windows boundary: the program keeps its text in UTF-8 and
// speaks UTF-16 to every Windows call.
//
// Windows allows names that are not valid UTF-16 (a surrogate without its
// pair). So that such a file can still be listed, shown and acted on, a
// name read from the system is narrowed to WTF-8: valid UTF-16 gives plain
// UTF-8, and an unpaired surrogate gives the three bytes its code point
// would take, which Widen turns back into the same surrogate. Every name
// thus goes through Narrow then Widen unchanged. Text that came from
// anywhere else (a user, a file, the network) is checked as UTF-8 by
// Widen: a byte sequence that is neither UTF-8 nor an unpaired surrogate's
// three bytes is refused.
//
// Pure functions: any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include "corvane/error.h"

namespace corvane {

// UTF-16 of `text` (UTF-8, or WTF-8 from Narrow). Fails with "the text is
// not valid UTF-8 at byte N" on anything else.
Result<std::wstring> Widen(std::string_view text);

// WTF-8 of `text`: UTF-8 when `text` is valid UTF-16.
std::string Narrow(std::wstring_view text);

// Whether `text` (WTF-8) holds an unpaired surrogate, i.e. came from a name
// that is not valid UTF-16.
bool HasLoneSurrogate(std::string_view text);

}  // namespace corvane
