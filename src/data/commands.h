// cbdata's commands, each run with the settings its command line gave; the
// command line itself is read in cbdata.cpp.
#ifndef CBTRAIN_DATA_COMMANDS_H
#define CBTRAIN_DATA_COMMANDS_H

#include <cstdint>

namespace cbdata {

struct CsvOptions {
    char delim = 0;               // 0: detected
    const char* label = nullptr;  // name or 1-based column number; null: the last column
    int header = -1;              // -1: detected, 0: none, 1: the first row
    const char* map = nullptr;
    bool no_label = false;           // every column a feature (bar those left out)
    bool keep_index = false;         // a first column of row names or numbers stays
    const char* drop = nullptr;      // comma-separated names or 1-based numbers
    bool missing_drop_rows = false;  // rows with a missing value left out (else an error)
    long long skip = 0;              // lines before the header or the data
    const char* features = nullptr;  // write the feature columns' names here
};
int run_csv(const CsvOptions& opt, const char* in, const char* out);

struct ScaleOptions {
    const char* save = nullptr;  // learn and save the parameters here
    const char* use = nullptr;   // or apply those saved here
    bool unlabelled = false;     // records of numbers only
};
int run_scale(const ScaleOptions& opt, const char* in, const char* out);

struct SplitOptions {
    double fraction = 0.25;  // of every class to the test file
    long long folds = 0;     // 0: one split by fraction
    std::uint64_t seed = 1;
};
int run_split(const SplitOptions& opt, const char* in, const char* prefix);

int run_info(const char* in, bool unlabelled);

// A --label value of digits only is a column number (0 or one beyond the last
// included, so that they are reported as missing columns).
bool column_number(const char* text, long long* n);

}  // namespace cbdata

#endif
