// The command driver's entry point, the one symbol the library exports.
#pragma once

// Runs one search as the command line asks and ends the process with exit status 0 (a line was
// selected), 1 (none was) or 2 (an error was reported or the command line was unusable). The
// vector's element pointers may be reordered and element 0's text is changed in place.
extern "C" [[noreturn]] __attribute__((visibility("default"))) void dorvmain(int argc, char** argv);
