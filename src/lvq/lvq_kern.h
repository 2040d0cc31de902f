// Group LVQ training: a group of same-class vectors is classified at once by
// its accumulated nearest-code distances.
#ifndef CBTRAIN_LVQ_LVQ_KERN_H
#define CBTRAIN_LVQ_LVQ_KERN_H

// Same arguments as lvq_engine; win is not used. The group size is OptN.
void lvq_kern(float** CodeBook, float** DataMatrix, const int* CodeClass, const int* DataClass,
              int CodeNum, int DataNum, int dimension, float alpha, float epsilon, float win,
              int epoch);

// lvq_kern with the plain searches only (the reference of the fast searches).
void lvq_kern_plain(float** CodeBook, float** DataMatrix, const int* CodeClass,
                    const int* DataClass, int CodeNum, int DataNum, int dimension, float alpha,
                    float epsilon, float win, int epoch);

#endif
