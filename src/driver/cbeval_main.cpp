#include "driver/cbeval.h"

int main(int argc, char** argv) {
    return cbeval_main(argc, argv);
}
