// cbfit: every training rule of the library from the shell, with the
// companions' conventions (long options, values checked whole, labels as they
// stand, exactly the asked number of codes).
#ifndef CBTRAIN_PROGRAMS_CBFIT_H
#define CBTRAIN_PROGRAMS_CBFIT_H

#include <cstdint>
#include <string>

#include "cbtrain/cbtrain.h"

// What the command line asks for.
struct FitCommand {
    cbtrain::Settings settings;  // the rule (settings.algorithm) and its parameters
    bool seeded = false;         // --seed given: the generator seeded with seed
    std::uint32_t seed = 0;
    const char* init_name = nullptr;         // --init: the codebook to start from
    const char* init_metric_name = nullptr;  // --init-metric: the metric to start from
    const char* metric_name = nullptr;       // --metric: where the learnt metric goes
    const char* data_name = nullptr;
    const char* code_name = nullptr;
    bool help = false;  // -h / --help or --version: print that and stop
    bool version = false;
};

// The usage text, the defaults taken from the library's constants.
std::string fit_usage();

// Parses argv into command. A bad command line (an unknown option, a value not
// read whole or out of range, an option the rule does not take, a wrong number
// of files) throws Error(1) before any file is touched.
void fit_comline(int argc, char** argv, FitCommand& command);

// The whole program; returns the exit status.
int cbfit_main(int argc, char** argv);

#endif
