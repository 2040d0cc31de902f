// The metric file: what a generalised rule learnt beside its codebook, as text.
//
//   cbtrain-metric 1          the format and its version
//   rule gmlvq                window group lbg lvq1 olvq1 glvq grlvq gmlvq
//   dim 16                    1 or more
//   rank 2                    gmlvq: 1 .. dim; every other rule: 0
//   tau 0.35                  the temperature, a double, finite, 0 or more
//   lambda v1 .. vdim         grlvq only: one line of dim relevances
//   omega v1 .. vdim          gmlvq only: rank lines, the rows of omega
//
// Items are separated by blanks or tabs (carriage returns, vertical tabs and
// form feeds count as blanks, as in vector files); every line ends with a line
// feed, the last one possibly not. Numbers are written as the shortest text
// that reads back to the same value (std::to_chars) and read whole with
// std::from_chars: decimal or exponent forms, no sign but '-', finite, within
// the type's range; relevances 0 or more, not all 0, and omega not all 0.
// Nothing else may stand in the file, blank lines included. Any fault is
// Error(255) "ERROR: FILE: line L, column C: what\n", columns counting bytes
// from 1.
#ifndef CBTRAIN_STORE_METRIC_FILE_H
#define CBTRAIN_STORE_METRIC_FILE_H

#include <string>

#include "cbtrain/common.h"

// The metric file's text of metric (not checked here).
std::string metric_text(const cbtrain::Metric& metric);

// What makes metric measure no distance (relevances all 0, a matrix of
// zeros: every code vector at distance 0 from every vector), or null. Neither
// read nor written.
const char* zero_metric(const cbtrain::Metric& metric);

// Parses text as the metric file named name says it.
cbtrain::Metric parse_metric(const std::string& text, const char* name);

// The rule's name in the file ("window", "gmlvq", ...), and back (false when
// name is none of them).
const char* rule_name(cbtrain::Algorithm rule);
bool rule_from_name(const std::string& name, cbtrain::Algorithm* rule);

#endif
