// The training driver: command line, global settings, the run and the codebook
// writer.
#ifndef CBTRAIN_DRIVER_CBTRAIN_H
#define CBTRAIN_DRIVER_CBTRAIN_H

// Built-in defaults of the settings, also shown by the usage text.
inline constexpr float kDefaultAlpha = 0.05f;
inline constexpr float kDefaultEpsilon = 0.1f;
inline constexpr float kDefaultWin = 0.4f;
inline constexpr int kDefaultEpoch = 10;
inline constexpr int kDefaultCodes = 8;
inline constexpr int kDefaultOptN = 1;

// Global settings, written only by get_comline.
extern float alpha;
extern float epsilon;
extern float win;
extern int epoch;
extern int codes;
extern int verbose;
extern int LBGonly;
extern int LVQonly;
extern int NewLVQ;
extern int OptN;
extern const char* DataFileName;
extern const char* CodeFileName;

// Sets the globals from the command line; a bad command line ends in usage().
void get_comline(int argc, char** argv);

// The help text with the current settings, thrown as an error of status 1.
[[noreturn]] void usage();

// Writes the codebook to CodeFileName; throws "open %s failed!" or
// "write %s failed!" with status 255 when that cannot be done, the old file then left as it was.
void Output_CodeBook(float** CodeBook, const int* CodeClass, int CodeNum, int CodeDim);

// The whole run; returns the exit status of a successful run.
int cbtrain_main(int argc, char** argv);

#endif
