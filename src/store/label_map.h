// Class names: the map file cbdata csv -m writes and cbeval --labels, cbdata
// and the Python package read. One "<class>\t<label>" line a class, classes
// ascending; backslash, tab, line feed and carriage return in a label are
// written \\ \t \n \r.
#ifndef CBTRAIN_STORE_LABEL_MAP_H
#define CBTRAIN_STORE_LABEL_MAP_H

#include <climits>
#include <string>
#include <string_view>
#include <vector>

struct LabelMap {
    std::vector<int> classes;         // ascending
    std::vector<std::string> labels;  // unescaped, none empty, no two alike
};

// The map's text, [b, e), read strictly; name is the file named in messages.
// A line end may be LF or CR LF; empty lines are passed over. Refused, with
// Error(255) "ERROR: NAME: line L, column C: ...": a line without a class
// number (decimal digits, a minus sign only, within int and at least
// min_class), a tab and a label; a class not above the one before; a raw tab,
// carriage return or NUL byte in a label; a backslash that starts no known
// escape; an empty label; a label already given to another class. A map
// without classes is "ERROR: NAME: no classes in the map".
LabelMap parse_label_map(const char* name, const char* b, const char* e, int min_class = INT_MIN);

// The file name read whole (pipes and FIFOs too) and parsed as above; a file
// that cannot be opened or read is "open NAME failed!", status 255.
LabelMap read_label_map(const char* name, int min_class = INT_MIN);

// The text [b, e) of line `line` (which starts at line_start; columns count
// from there) unescaped as the map's labels are: \\ \t \n \r. Refused, with
// Error(255) "ERROR: NAME: line L, column C: ...": a backslash that starts no
// known escape, a raw tab or carriage return, a NUL byte. noun names the text
// in messages ("label", "feature name").
std::string unescape_label(const char* name, long long line, const char* line_start, const char* b,
                           const char* e, const char* noun = "label");

// The label of cls, or false when the map has none.
bool find_label(const LabelMap& map, int cls, std::string_view* label);

// A label as the map writes it: \\ \t \n \r for backslash, tab, line feed and
// carriage return; other bytes as they are.
std::string escaped_label(std::string_view label);

// The map's text, as parse_label_map reads it back.
std::string label_map_text(const LabelMap& map);

#endif
