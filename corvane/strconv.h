// Number and text renderings shared by the log formatters and error texts,
// and the one white-space trim of the system. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/timeutil.h"

namespace corvane {

// The fewest significant digits that read back to the same double; plain
// decimal notation when the decimal exponent is from -4 to 5, otherwise
// mantissa, "e", a sign and at least two exponent digits (2592000 is
// "2.592e+06", 0.00001 is "1e-05", 3600 is "3600"). NaN and infinities are
// "NaN", "+Inf" and "-Inf".
void AppendFloat(std::string& out, double v);
std::string FormatFloat(double v);

// A duration the way people read it: "1h2m3.5s", "1.5s", "250ms", "0s".
std::string DurationString(Duration d);

// The text in double quotes with backslash escapes (\", \\, \n, \r, \t,
// \xNN for invalid bytes and \u/\U for characters that do not print).
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// Decodes one UTF-8 code point at s[i]; answers the code point and its length,
// or (-1, 1) for an invalid byte sequence.
struct Rune {
  int32_t cp;
  int len;
};
Rune DecodeRune(std::string_view s, size_t i);
// Whether a code point prints (letters, marks, numbers, punctuation, symbols
// and the ASCII space); an approximation that treats the C0/C1 controls and
// the Unicode space, format and separator characters as not printing.
bool IsPrint(int32_t cp);
// Whether `s` is one or more ASCII digits and nothing else.
bool AllDigits(std::string_view s);
// Whether `a` and `b` are the same text when ASCII letters are compared
// without regard to case (header names, host names, keywords); other bytes
// must match exactly, whatever the locale.
bool EqualFold(std::string_view a, std::string_view b);

// `s` with every invalid UTF-8 byte replaced by U+FFFD; valid text comes
// back unchanged. For text from outside (file names are bytes on Linux)
// that must go through a strict UTF-8 reader.
std::string ValidUTF8(std::string_view s);

// `s` without the Unicode white space at both ends (ASCII space, \t \n \v
// \f \r, U+0085, U+00A0 and the Unicode space separators). Every trim of
// white space in the system goes through this one, so that a server's
// answer, a setting, a pattern and a line of a .env file lose the same
// characters.
std::string_view TrimSpace(std::string_view s);
// `s` without the Unicode white space at its start.
std::string_view TrimLeftSpace(std::string_view s);
// The length of the white-space character at s[i], or 0 when there is none.
size_t SpaceAt(std::string_view s, size_t i);

}  // namespace corvane
