/*
 * Passes cbtrain_main to run_main and returns the resulting exit status.
 */
#include "driver/cbtrain.h"
#include "driver/program.h"

int main(int argc, char** argv) {
    return run_main(cbtrain_main, argc, argv);
}
