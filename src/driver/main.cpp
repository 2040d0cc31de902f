#include "driver/cbtrain.h"

int main(int argc, char** argv) {
    return cbtrain_main(argc, argv);
}
