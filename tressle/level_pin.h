// A logger whose every record is written at one level: the records of a dry
// run (a preview walks as a sweep would and logs the same decisions, "file
// deleted" among them) are kept at DUMP, where they trace what was asked
// without reading as what happened.
//
// Threads: as any Logger; the handler holds nothing mutable.
#pragma once

#include "tressle/logger.h"

namespace tressle {

// `l` with every record, whatever level it is logged at, written at `level`;
// a record is made only when `l` takes that level.
Logger LevelPinned(const Logger& l, Level level);

}  // namespace tressle
