// Progress of an LVQ run, for a caller's status line.
#ifndef CBTRAIN_LVQ_LVQ_PROGRESS_H
#define CBTRAIN_LVQ_LVQ_PROGRESS_H

#include "base/sink.h"

// After the step with countdown t of total steps (epoch epochs of DataNum):
// every 4096 steps and at the end of each epoch, phase "lvq" with part the
// epoch (from 1), done the steps so far.
inline void report_steps(const cbtrain::Sink& sink, long long total, long long t, int DataNum,
                         int epoch) {
    const long long done = total - t;
    if (done % 4096 == 0 || done % DataNum == 0)
        sink_progress(sink, "lvq", static_cast<int>((done + DataNum - 1) / DataNum), epoch, done,
                      total);
}

#endif
