/*
 * Hands cbfit_main to run_main and returns its result as exit status.
 */
#include "driver/program.h"
#include "programs/cbfit.h"

int main(int argc, char** argv) {
    return run_main(cbfit_main, argc, argv);
}
