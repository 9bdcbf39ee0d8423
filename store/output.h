// JSONEachRow answers: one JSON object per row, each followed by a line
// feed, columns in the tables' order (the log search in its select order),
// times and 64-bit integers as the request's settings say.
//
// Plain functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "store/db.h"
#include "store/params.h"
#include "store/rows.h"

namespace vantrel::store {

void WriteJobs(std::string& out, const std::vector<JobRow>& rows, const Settings& s);
void WriteRuns(std::string& out, const std::vector<RunRow>& rows, const Settings& s);
// Rows of the log search: _timestamp, level, log, scope, attrs.
void WriteLogs(std::string& out, const std::vector<LogOut>& rows, const Settings& s);

}  // namespace vantrel::store
