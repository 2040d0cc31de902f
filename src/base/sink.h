// Messages and progress of a run, through the caller's sink.
#ifndef CBTRAIN_BASE_SINK_H
#define CBTRAIN_BASE_SINK_H

#include "cbtrain/common.h"

// Formats whole lines (printf style) into sink.write, or onto standard error
// when the sink has no write.
void sink_printf(const cbtrain::Sink& sink, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Tells sink.progress, when set, how far a phase has come; nothing otherwise.
inline void sink_progress(const cbtrain::Sink& sink, const char* phase, int part, int parts,
                          long long done, long long total) {
    if (sink.progress != nullptr)
        sink.progress(sink.context, cbtrain::Progress{phase, part, parts, done, total});
}

#endif
