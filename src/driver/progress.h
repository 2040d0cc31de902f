// A status line on a terminal: how far a long run has come, redrawn at most ten
// times a second and erased when the run ends, so the screen is left clean.
#ifndef CBTRAIN_DRIVER_PROGRESS_H
#define CBTRAIN_DRIVER_PROGRESS_H

#include <cstddef>
#include <mutex>
#include <string>

#include "cbtrain/cbtrain.h"

struct ProgressLine {
    const char* program = "";  // shown first: "cbtrain", "cbdata"
    int fd = 2;
    int width = 0;  // columns of the terminal; 0 when unknown (the line is not cut)
    // Seconds of a monotonic clock and the terminal's output; null: CLOCK_MONOTONIC
    // and write(2) to fd. Tests put a fake clock and a buffer here.
    double (*clock)() = nullptr;
    void (*write)(void* context, const char* text, std::size_t length) = nullptr;
    void* context = nullptr;

    bool active = false;  // set by progress_start
    bool drawn = false;   // the line is on the screen
    double start = 0;     // the run's start
    double last = 0;      // the last draw (the start before the first)
    double phase_start = 0;
    std::string phase;
    std::mutex lock;  // a run may report from several threads
};

// The time since start as m:ss, or h:mm:ss from an hour on.
std::string progress_clock(double seconds);

// The text of the line: program, phase, class or epoch, percent, elapsed time
// and, once it can be estimated, the time the phase still needs.
std::string progress_text(const char* program, const cbtrain::Progress& p, double elapsed,
                          double phase_elapsed);

// Starts the line: nothing is drawn before a tenth of a second has passed.
void progress_start(ProgressLine& line);

// Starts the line on standard error when it is a terminal (taking its width);
// false, and nothing ever drawn, otherwise.
bool progress_start_terminal(ProgressLine& line, const char* program);

// A Sink::progress callback; context is the ProgressLine. Draws "\r<text>\033[K"
// when a tenth of a second has passed since the last draw.
void progress_update(void* context, const cbtrain::Progress& p);

// Erases the line if it is drawn ("\r\033[K"); call before any message is
// printed and when the run ends.
void progress_erase(ProgressLine& line);

// A Sink::write callback for a run that draws the line: erases it, then writes
// the text where the line goes, so a message never lands inside the line.
void progress_write(void* context, const char* text, std::size_t length);

// Erases the line when it goes out of scope, also when an error unwinds.
class ProgressScope {
  public:
    explicit ProgressScope(ProgressLine& line) : line_(line) {}
    ~ProgressScope() { progress_erase(line_); }
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;

  private:
    ProgressLine& line_;
};

#endif
