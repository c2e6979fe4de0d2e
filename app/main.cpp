// The updater's program entry: chooses the machine it runs on, opens the
// trace, runs the application and writes the machine's state back.
#include "app/program.h"

int main(int argc, char** argv) { return zeffra::runProgram(argc, argv); }
