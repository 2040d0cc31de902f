/*
 * Keeps one status line up to date on a terminal and clears it out of the way of messages. A start
 * function must come first, since progress_update ignores a line that is not active. Updates then
 * pass through a time limit, progress_text and emit, while progress_write erases the line before
 * sending its message through the same emit. Drawing, erasing and messages take the lock in
 * ProgressLine, so reports from several threads do not mix on the screen.
 */
#include "driver/progress.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr double kRedraw = 0.1;  // seconds between draws at the most

// A monotonic clock does not jump when the system date is set, so elapsed times cannot run
// backwards.
double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double line_seconds(const ProgressLine& line) {
    return line.clock != nullptr ? line.clock() : monotonic_seconds();
}

void emit(const ProgressLine& line, const std::string& bytes) {
    if (line.write != nullptr) {
        line.write(line.context, bytes.data(), bytes.size());
        return;
    }
    // A status line is a courtesy: a failed write of it is not an error.
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    // write may accept only part of the bytes, so the rest is offered again until none is left or
    // a call fails.
    while (left > 0) {
        const ssize_t n = ::write(line.fd, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

const char* part_word(const char* phase) {
    const std::string s = phase;
    if (s == "design")
        return "class";
    if (s == "lvq")
        return "epoch";
    if (s == "classify")
        return "codebook";
    return "piece";
}

}  // namespace

// Fractions are dropped: 59.9 gives 0:59 and 3725 gives 1:02:05. Negative values and NaN fail the
// test and give 0:00.
std::string progress_clock(double seconds) {
    long long s = seconds > 0 ? static_cast<long long>(seconds) : 0;
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

std::string progress_text(const char* program, const cbtrain::Progress& p, double elapsed,
                          double phase_elapsed) {
    std::string text = program;
    if (!text.empty())
        text += ": ";
    text += p.phase != nullptr ? p.phase : "";
    char part[64];
    if (p.parts > 0) {
        std::snprintf(part, sizeof part, " %s %d/%d", part_word(p.phase != nullptr ? p.phase : ""),
                      p.part, p.parts);
        text += part;
    }
    if (p.total > 0) {
        // Clamped so the percentage stays within 0 to 100; the cast below cuts it, so 199 of 200
        // shows 99%.
        long long done = p.done < 0 ? 0 : p.done > p.total ? p.total : p.done;
        std::snprintf(
            part, sizeof part, " %3d%%",
            static_cast<int>(static_cast<double>(done) * 100 / static_cast<double>(p.total)));
        text += part;
    }
    text += " elapsed " + progress_clock(elapsed);
    // An estimate from less than half a second of the phase would jump about.
    if (p.total > 0 && p.done > 0 && p.done < p.total && phase_elapsed >= 0.5) {
        // Assumes the rest of the phase runs at the pace so far: 2 of 8 done in 6 seconds leaves 6
        // * 6 / 2 = 18 seconds.
        const double left =
            phase_elapsed * static_cast<double>(p.total - p.done) / static_cast<double>(p.done);
        // progress_clock cuts fractions, so adding a half rounds to the nearest second.
        text += " left " + progress_clock(left + 0.5);
    }
    return text;
}

void progress_start(ProgressLine& line) {
    // One clock reading serves all three. Setting last to the start is what holds back the first
    // draw.
    line.start = line.last = line.phase_start = line_seconds(line);
    line.active = true;
    line.drawn = false;
    line.phase.clear();
}

bool progress_start_terminal(ProgressLine& line, const char* program) {
    line.program = program;
    line.fd = 2;
    // Returning before progress_start leaves active unset, which turns later updates into no-ops.
    if (!isatty(line.fd))
        return false;
    winsize ws{};
    if (ioctl(line.fd, TIOCGWINSZ, &ws) == 0)
        line.width = ws.ws_col;
    progress_start(line);
    return true;
}

void progress_update(void* context, const cbtrain::Progress& p) {
    ProgressLine& line = *static_cast<ProgressLine*>(context);
    if (!line.active)
        return;
    std::lock_guard<std::mutex> hold(line.lock);
    const double t = line_seconds(line);
    const char* phase = p.phase != nullptr ? p.phase : "";
    // Done before the time limit below, so a phase that begins between two draws still gets its
    // true start time.
    if (line.phase != phase) {
        line.phase = phase;
        line.phase_start = t;
    }
    if (t - line.last < kRedraw)
        return;
    line.last = t;
    std::string text = progress_text(line.program, p, t - line.start, t - line.phase_start);
    // A line longer than the terminal would wrap, and "\r" would not return to
    // its start.
    if (line.width > 1 && text.size() > static_cast<std::size_t>(line.width - 1))
        text.resize(static_cast<std::size_t>(line.width - 1));
    // The trailing escape clears to the end of the line, removing what a longer previous text left
    // there.
    emit(line, "\r" + text + "\033[K");
    line.drawn = true;
}

namespace {
// The caller must hold the lock. It is not taken here because std::mutex cannot be locked twice by
// one thread.
void erase_held(ProgressLine& line) {
    if (line.drawn)
        emit(line, "\r\033[K");
    // Clearing the flag makes a second erase do nothing until the line is drawn again.
    line.drawn = false;
}
}  // namespace

void progress_erase(ProgressLine& line) {
    std::lock_guard<std::mutex> hold(line.lock);
    erase_held(line);
}

void progress_write(void* context, const char* text, std::size_t length) {
    ProgressLine& line = *static_cast<ProgressLine*>(context);
    // Held over both the erase and the message, so another thread cannot redraw the line between
    // them.
    std::lock_guard<std::mutex> hold(line.lock);
    erase_held(line);
    emit(line, std::string(text, length));
}
