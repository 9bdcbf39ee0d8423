// The program's entry: it only runs the root command.
#include "cmd/root.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "corvane/wide_win.h"

// On Windows the arguments come as UTF-16 (argv would hold them in the
// ANSI code page) and are handed on as UTF-8, the program's text; the
// console shows the UTF-8 it writes. The output is written as it is, line
// feeds without carriage returns as on Linux: a completion script is read
// by a Unix shell, to which a carriage return is part of the line, and the
// console starts a new line on a line feed alone.
int wmain(int argc, wchar_t** wargv) {
  SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(corvane::Narrow(wargv[i]));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return vantrel::cmd::Execute(argc, argv.data());
}
#else
int main(int argc, char** argv) { return vantrel::cmd::Execute(argc, argv); }
#endif
