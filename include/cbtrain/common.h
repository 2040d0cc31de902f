// cbtrain: what the library shares with the modules beneath it: the failure
// every function throws, the sink that takes a run's messages and the random
// generator the trainers draw from. <cbtrain/cbtrain.h> includes it.
#ifndef CBTRAIN_COMMON_H
#define CBTRAIN_COMMON_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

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
