/*
 * Passes the command line to cbdata_main by way of run_main.
 */
#include "data/cbdata.h"
#include "driver/program.h"

int main(int argc, char** argv) {
    return run_main(cbdata_main, argc, argv);
}
