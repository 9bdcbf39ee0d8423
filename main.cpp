// The program's entry: it only runs the root command.
#include "cmd/root.h"

int main(int argc, char** argv) { return vantrel::cmd::Execute(argc, argv); }
