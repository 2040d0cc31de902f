// cbtrain: what the library shares with the modules beneath it: the failure
// every function throws, the sink that takes a run's messages, the rules and
// the metric and epoch reports of the LVQ family, and the random generator the
// trainers draw from. <cbtrain/cbtrain.h> includes it.
#ifndef CBTRAIN_COMMON_H
#define CBTRAIN_COMMON_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace cbtrain {

// A failure: what() is the exact text the program prints on standard error
// (whole lines, each ending in a newline); status() the exit status it ends with
// (1: command line or memory, 255: files and consistency).
class Error : public std::runtime_error {
  public:
    Error(int status, const std::string& message);
    int status() const noexcept { return status_; }

  private:
    int status_;
};

// Where a run reports progress. Text is whole lines exactly as the program
// prints them with -v; a null write sends them to standard error. progress, when
// set, is told how far a long phase has come (for a status line); it never
// changes what is computed.
//   "design": when class part of parts starts and after each of its Lloyd
//             passes, done = the classes finished before it; at the end
//             part = done = total = parts. total = parts = the classes.
//   "lvq":    every 4096 training steps and at the end of every epoch, part =
//             the epoch (from 1) of parts, done = the steps so far of total =
//             vectors x epochs.
struct Progress {
    const char* phase;  // "load", "design", "lvq", "classify"
    int part;           // class being designed, epoch being trained (from 1)
    int parts;          // classes or epochs in all
    long long done;     // units of work done so far in this phase
    long long total;    // units of work of the whole phase
};
struct Sink {
    void (*write)(void* context, const char* text, std::size_t length) = nullptr;
    void (*progress)(void* context, const Progress& p) = nullptr;
    void* context = nullptr;
};

// The rules a codebook is trained by, and what the LVQ family learns and
// reports; the trainers beneath the library take these as they stand.
inline constexpr float kDefaultBeta = 2.0f;  // the sigmoid's slope

enum class Algorithm {
    window,  // windowed LVQ (the default)
    group,   // group LVQ (-N)
    lbg,     // LBG design only (-g)
    lvq1,    // the nearest code pulled towards (or pushed from) the vector
    olvq1,   // lvq1 with a rate of each code's own
    glvq,    // generalised LVQ: nearest right and wrong codes by mu = (d+ - d-)/(d+ + d-)
    grlvq,   // glvq learning a relevance of each component
    gmlvq,   // glvq learning a rank x dim projection Omega
};
// f of the generalised rules' cost f(mu).
enum class Activation { identity, sigmoid };

// What a generalised rule learns beside its codebook. window, group, lbg,
// lvq1, olvq1 and glvq measure Euclidean distance and hold neither array.
struct Metric {
    Algorithm rule = Algorithm::window;
    int dim = 0;
    int rank = 0;               // gmlvq: rows of omega; otherwise 0
    double temperature = 0.0;   // tau of the class probabilities; 0: not fitted
    std::vector<float> lambda;  // grlvq: dim relevances (summing to 1); else empty
    std::vector<float> omega;   // gmlvq: rank x dim, row-major; else empty
};

// What fit() tells after every LVQ epoch (data.count steps) of the LVQ
// family's rules, window and group (lbg reports nothing here). Window and
// group have no cost (0) and the mean G in rate_mean; group's steps and
// errors count the vectors drawn (group size per step), each by its own
// nearest code of all classes before the step's moves.
struct EpochReport {
    int epoch;  // 1 .. epochs
    int epochs;
    double cost;           // glvq family: the sum of f(mu) over the epoch's steps
                           // that had a right and a wrong code; others 0
    long long errors;      // steps whose vector's nearest code before the step
                           // (the rule's distance, ties to the lower index)
                           // carries another label
    long long steps;       // steps in the epoch
    double rate_mean;      // olvq1: the mean code rate at the epoch's end;
                           // others: the mean learning rate G of its steps
    double relevance_sum;  // grlvq: sum of lambda; gmlvq: sum of Omega^2 (the
                           // trace of Omega^T Omega); others 0
    double relevance_max;  // grlvq: the largest lambda; gmlvq: the largest diagonal
                           // entry of Omega^T Omega; others 0
};
struct FitHooks {
    void (*epoch)(void* context, const EpochReport& report) = nullptr;
    void* context = nullptr;
};

// The additive feedback generator the trainers draw training vectors from.
// Default-constructed it holds the built-in state, so it yields the stream the
// cbtrain program uses; a seed refills the state as the generator's seeding does.
class Random {
  public:
    Random();
    explicit Random(std::uint32_t seed);
    int next();  // 0 .. 2^31 - 1

  private:
    std::uint32_t table_[32];
    int front_, rear_;
};

}  // namespace cbtrain

#endif
