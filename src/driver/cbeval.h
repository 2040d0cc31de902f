// The evaluation driver: classifies labelled vectors by their nearest code vector
// and reports how well a codebook does on them.
#ifndef CBTRAIN_DRIVER_CBEVAL_H
#define CBTRAIN_DRIVER_CBEVAL_H

#include <cstdio>

#include "store/allo_arr.h"

// Above this many classes the confusion matrix is replaced by the most frequent
// confusions, of which at most kTopConfusions are listed.
inline constexpr int kMaxMatrixClasses = 30;
inline constexpr int kTopConfusions = 10;

// Settings of cbeval, written only by eval_comline.
extern const char* EvalDataName;
extern const char* EvalCodeName;
extern const char* PredFileName;  // null without -o

// Sets the settings from the command line; a bad command line ends in
// eval_usage().
void eval_comline(int argc, char** argv);

// The help text, thrown as an error of status 1.
[[noreturn]] void eval_usage();

// For every vector: the class of its nearest code vector (winning_cell: ties to
// the lower index, and a vector with no code below the sentinel distance goes to
// code 0) and the float distance winning_cell reports.
void classify_vectors(float** CodeBook, const int* CodeClass, int CodeNum, float** DataMatrix,
                      int DataNum, int Dim, int* Assigned, float* NearDist);

// The distinct labels of both arrays, ascending, into Classes (room for
// DataNum + CodeNum entries); returns how many.
int collect_classes(const int* DataClass, int DataNum, const int* CodeClass, int CodeNum,
                    int* Classes);

// Position of label in the ascending Classes, -1 when absent.
int class_index(const int* Classes, int ClassCount, int label);

// Per class of Classes: the vectors carrying it, those of them assigned to it,
// and the code vectors carrying it.
void class_counts(const int* DataClass, const int* Assigned, int DataNum, const int* CodeClass,
                  int CodeNum, const int* Classes, int ClassCount, int* Vectors, int* Correct,
                  int* Codes);

// Confusion[i][j]: the vectors of class Classes[i] assigned to class Classes[j].
// Every label of DataClass and Assigned must be in Classes.
void confusion_matrix(const int* DataClass, const int* Assigned, int DataNum, const int* Classes,
                      int ClassCount, int** Confusion);

// The at most limit most frequent (true class, assigned class) pairs of
// misclassified vectors: most vectors first, then by true class, then by
// assigned class, both ascending. Returns how many were stored.
int top_confusions(const int* DataClass, const int* Assigned, int DataNum, int limit,
                   int* TrueClass, int* AssignedClass, int* Count);

// 100 * num / den in hundredths of a percent, rounded half up; 0 when den is 0.
long long percent_hundredths(long long num, long long den);

// The distances summed in extended precision in order, divided by DataNum.
extended mean_distance(const float* NearDist, int DataNum);

// The report: accuracy line, per-class table, confusion matrix (or the most
// frequent confusions above kMaxMatrixClasses classes), mean squared distance.
void print_report(std::FILE* out, const int* DataClass, const int* Assigned, const float* NearDist,
                  int DataNum, const int* CodeClass, int CodeNum);

// The whole run; returns the exit status of a successful run.
int cbeval_main(int argc, char** argv);

#endif
