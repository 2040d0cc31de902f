/*
 * Passes cbeval_main to run_main and returns the resulting exit status.
 */
#include "driver/cbeval.h"
#include "driver/program.h"

int main(int argc, char** argv) {
    return run_main(cbeval_main, argc, argv);
}
