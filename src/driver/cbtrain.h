// The training driver: the command line and the run.
#ifndef CBTRAIN_DRIVER_CBTRAIN_H
#define CBTRAIN_DRIVER_CBTRAIN_H

#include "cbtrain/cbtrain.h"

struct OutFile;

// What the command line asks for.
struct CommandLine {
    cbtrain::Settings settings;  // -a -e -w -l -c -n -v, and -g / -N as the algorithm
    int LBGonly = 0;             // -g count
    int LVQonly = 0;             // -q count: retrain the code file
    int NewLVQ = 0;              // -N count
    const char* DataFileName = nullptr;
    const char* CodeFileName = nullptr;
};

// Parses the command line into line (which may hold other defaults); a bad
// command line ends in usage(line.settings).
void get_comline(int argc, char** argv, CommandLine& line);

// The help text showing the settings, thrown as an error of status 1.
[[noreturn]] void usage(const cbtrain::Settings& settings);

// Writes the codebook to path; throws "open %s failed!" or "write %s failed!"
// with status 255 when that cannot be done, the old file then left as it was.
void Output_CodeBook(const char* path, float** CodeBook, const int* CodeClass, int CodeNum,
                     int CodeDim);

// The codebook's text into an open output (the layout Output_CodeBook writes).
void write_codebook_text(OutFile& out, float** CodeBook, const int* CodeClass, int CodeNum,
                         int CodeDim);

// The whole run; returns the exit status (errors printed on standard error).
int cbtrain_main(int argc, char** argv);

#endif
