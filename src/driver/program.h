// What every program's main does around its run.
#ifndef CBTRAIN_DRIVER_PROGRAM_H
#define CBTRAIN_DRIVER_PROGRAM_H

// Runs body(argc, argv) and returns its status; an error that reaches here is
// printed to standard error and its status returned, and running out of memory
// prints "ERROR: out of memory" and ends the process with status 1.
int run_main(int (*body)(int, char**), int argc, char** argv);

#endif
