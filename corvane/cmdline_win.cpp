#include "corvane/cmdline_win.h"

namespace corvane {

std::wstring ArgQuote(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  size_t slashes = 0;  // backslashes just read, not yet written
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      slashes++;
      continue;
    }
    // Backslashes count as themselves unless a quote follows them: then
    // each is doubled and the quote escaped.
    if (c == L'"') out.append(slashes * 2 + 1, L'\\');
    else out.append(slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  // Before the closing quote they are doubled, so it stays a quote.
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace corvane
