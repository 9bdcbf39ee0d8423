// A record's tape: a compact copy of what its shipped line is made of, so
// that the line can be encoded later, on another thread (the spool's
// writer), while the logging thread pays only for copying the record's
// texts and numbers.
//
// recordToTape keeps exactly what recordToJSON reads: the time, level,
// message, call location, host and the attributes flattened under their
// groups, in order. Values whose line form is text (errors, times, levels,
// sources, and any value of the key "scope") are kept as that text; an
// "any" value as its JSON or text form, rendered now, since the object may
// not outlive the call. tapeToJSON then appends the very bytes recordToJSON
// would have appended for the record.
//
// Pure functions; any thread. Both keep per-thread scratch storage.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tressle/handler.h"

namespace tressle::ferrant {

// Appends the record's tape to `out`; the arguments are recordToJSON's.
void recordToTape(std::string& out, const Record& r, std::span<const Attr> attrs, std::string_view prefix,
                  std::string_view host);

// Appends the line of a tape made by recordToTape; false (and nothing
// appended) when `tape` is not one.
bool tapeToJSON(std::string& out, std::string_view tape);

}  // namespace tressle::ferrant
