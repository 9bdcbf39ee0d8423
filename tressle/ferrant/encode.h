// The shipped form of a log record: one JSON object on one line with the
// members ts, level, log, attrs and scope, in that order, and host (the
// machine that logged it) last when the sink knows it. The log search
// reads these rows back, so the member names and value forms here are the
// contract between writer and reader.
//
// Pure functions over their arguments; any thread. recordToJSON keeps a
// per-thread scratch list, so it allocates nothing beyond the growth of
// `out` once a thread has encoded a few records.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tressle/handler.h"
#include "tressle/value.h"

namespace tressle::ferrant {

// Appends `s` escaped for the inside of a JSON string: quote, backslash, line
// feed, carriage return and tab by their short escapes, every other byte
// below 32 as \u00xx, every other byte (UTF-8 and invalid bytes included)
// unchanged.
void appendJSONEscaped(std::string& out, std::string_view s);

// Appends the JSON form of a value (see recordToJSON's contract).
void appendValueJSON(std::string& out, const Value& v);

// Appends the attribute flattened under `prefix`: a group's members each
// under "<prefix>.<key>" (or "<key>" with no prefix), recursively, an empty
// group nothing, any other value one attribute. The appended attributes own
// their keys and texts.
void appendFlattened(std::vector<Attr>& out, const Attr& a, std::string_view prefix);

// Appends the record's line (no line break) to `out`. `attrs` are the
// handler's already flattened attributes; the record's own attributes are
// flattened under `prefix` (the open groups joined by "."). For repeated keys
// the last one wins in its place; "scope" becomes the scope member; a
// "source" member naming the call's file base name and line comes first
// unless an attribute named "source" is present. A non-empty `host` is the
// last member, "host".
void recordToJSON(std::string& out, const Record& r, std::span<const Attr> attrs,
                  std::string_view prefix, std::string_view host = {});

}  // namespace tressle::ferrant
