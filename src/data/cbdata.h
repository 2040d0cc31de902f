// cbdata: preparing data files for cbtrain and cbeval (CSV conversion with any
// labels, z-scoring, stratified splits, a quick look at a file).
#ifndef CBTRAIN_DATA_CBDATA_H
#define CBTRAIN_DATA_CBDATA_H

// The whole program; returns the exit status of a successful run and throws
// cbtrain::Error on a bad command line (status 1) or bad input (255).
int cbdata_main(int argc, char** argv);

#endif
