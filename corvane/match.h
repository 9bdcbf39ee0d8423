// Path patterns: the wildcard language of a job's include and exclude lists.
//
// A pattern is split at '/' into segment patterns; each is matched against
// one path segment by shell wildcard rules ('*', '?', '[...]' classes with
// ranges and '^' negation, '\' escapes; characters are UTF-8 code points);
// "**" stands for any number of whole segments. A pattern matches a path when
// it matches the path's first segments (anchored, leading '/') or any run of
// consecutive segments (unanchored), so a directory pattern also matches
// everything below it.
//
// The only failure is a malformed segment pattern, reported as the error
// SyntaxError() ("syntax error in pattern"); matched is then false.
//
// All functions are pure and allocation-light; any thread may call them.
#pragma once

#include <span>
#include <string_view>

#include "corvane/error.h"
#include "corvane/strconv.h"  // TrimSpace: patterns and paths are trimmed before matching

namespace corvane {

// The sentinel error of a malformed segment pattern: "syntax error in pattern".
const Error& SyntaxError();

// Matches one segment pattern against one segment (no '/' handling). A
// malformed pattern gives SyntaxError(); the whole pattern is examined for
// malformation whenever the text does not match, so matching against the
// empty text checks that a segment pattern is well formed.
Result<bool> MatchSegment(std::string_view pattern, std::string_view segment);

// Tests one pattern against one path relative to the job's directory. The
// pattern is trimmed and lexically cleaned; the path is trimmed, loses one
// leading "./" and its leading and trailing '/', and is otherwise taken as
// it is.
Result<bool> Match(std::string_view pattern, std::string_view path);

// Whether the pattern segments `p` match the path segments `s` beginning at
// index `start` ("**" spans zero or more whole segments; path segments left
// over after the last pattern segment are allowed).
Result<bool> matchToks(std::span<const std::string_view> p, std::span<const std::string_view> s,
                       size_t start);

}  // namespace corvane
