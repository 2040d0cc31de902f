/*
 * Turns class map text into two parallel vectors, class numbers and labels, and back into text.
 * parse_label_map cuts the bytes into lines, splits each at its first tab, and hands the right
 * part to unescape_label; the first fault ends the parse through bad_map or cb_fail, so no partial
 * map is returned. The strictly ascending order it enforces is what find_label's binary search
 * relies on. escaped_label is the inverse of unescape_label, and label_map_text uses it to write
 * lines that parse again.
 */
#include "store/label_map.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "base/error.h"
#include "store/get_data.h"
#include "store/reread.h"

namespace {

[[noreturn]] void bad_map(const char* name, long long line, long long column, const char* what) {
    cb_fail(255, "ERROR: %s: line %lld, column %lld: %s\n", name, line, column, what);
}

// The class number [b, e): digits after an optional minus sign.
bool class_number(const char* b, const char* e, int min_class, int* cls) {
    if (b == e || *b == '+' || !parse_label(b, e, cls))
        return false;
    return *cls >= min_class;
}

}  // namespace

LabelMap parse_label_map(const char* name, const char* b, const char* e, int min_class) {
    LabelMap map;
    std::unordered_map<std::string, long long> seen;
    long long line = 0;
    for (const char* p = b; p < e;) {
        const char* end =
            static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
        if (end == nullptr)
            end = e;
        // A last line without a line feed ends at e, and next then stays at e too, so p never
        // passes the end of the text.
        const char* next = end < e ? end + 1 : e;
        // Counted before the empty-line test, so skipped lines still count and messages give the
        // line's true place in the file.
        line++;
        const char* le = end;
        // One carriage return is dropped as part of the line end; a second one stays in the label
        // and is refused there as a raw byte.
        if (le > p && le[-1] == '\r')
            le--;
        if (le == p) {
            p = next;
            continue;
        }
        const char* tab =
            static_cast<const char*>(std::memchr(p, '\t', static_cast<std::size_t>(le - p)));
        int cls = 0;
        if (tab == nullptr || !class_number(p, tab, min_class, &cls)) {
            if (min_class == INT_MIN)
                bad_map(name, line, 1, "expected a class number, a tab and a label");
            char what[96];
            std::snprintf(what, sizeof what,
                          "expected a class number of %d or more, a tab and a label", min_class);
            bad_map(name, line, 1, what);
        }
        // Equal numbers are refused as well as smaller ones, so a class occurs once. After class
        // 5, both 5 and 3 fail here.
        if (!map.classes.empty() && cls <= map.classes.back()) {
            char what[80];
            std::snprintf(what, sizeof what, "class %d does not follow class %d", cls,
                          map.classes.back());
            bad_map(name, line, 1, what);
        }
        std::string label = unescape_label(name, line, p, tab + 1, le);
        // The column is that of the byte after the tab, counted from 1: in "7<tab>cat" tab - p is
        // 1, so the label starts at column 3.
        if (label.empty())
            bad_map(name, line, tab - p + 2, "an empty label");
        // emplace leaves an existing entry alone, so on a duplicate known.first->second is still
        // the line that gave the label first. Labels are compared unescaped.
        const auto known = seen.emplace(label, line);
        if (!known.second) {
            std::string shown = escaped_label(label);
            if (shown.size() > 60)
                shown = shown.substr(0, 57) + "...";
            cb_fail(255,
                    "ERROR: %s: line %lld, column %lld: label \"%s\" is already on line %lld\n",
                    name, line, static_cast<long long>(tab - p + 2), shown.c_str(),
                    known.first->second);
        }
        map.classes.push_back(cls);
        map.labels.push_back(std::move(label));
        p = next;
    }
    if (map.classes.empty())
        cb_fail(255, "ERROR: %s: no classes in the map\n", name);
    return map;
}

LabelMap read_label_map(const char* name, int min_class) {
    const std::string text = read_whole_file(name);
    return parse_label_map(name, text.data(), text.data() + text.size(), min_class);
}

std::string unescape_label(const char* name, long long line, const char* line_start, const char* b,
                           const char* e, const char* noun) {
    std::string label;
    char what[96];
    for (const char* q = b; q < e; q++) {
        const long long column = q - line_start + 1;
        if (*q == '\\') {
            const char c = q + 1 < e ? q[1] : '\0';
            // The zero test must come before strchr, which would otherwise match the string's own
            // terminator and accept a backslash at the end of the text.
            const char* plain = c != '\0' ? std::strchr("\\tnr", c) : nullptr;
            if (plain == nullptr)
                bad_map(name, line, column, "a backslash must start \\\\, \\t, \\n or \\r");
            // Both strings list the escapes in the same order, so the position found in one picks
            // the byte from the other: 'n' is at 2, which gives a line feed. A new escape needs an
            // entry in both.
            label += "\\\t\n\r"[plain - "\\tnr"];
            q++;
        } else if (*q == '\t' || *q == '\r' || *q == '\0') {
            if (*q == '\0')
                std::snprintf(what, sizeof what, "a NUL byte in the %s", noun);
            else
                std::snprintf(what, sizeof what, "a raw %s in the %s (write it as %s)",
                              *q == '\t' ? "tab" : "carriage return", noun,
                              *q == '\t' ? "\\t" : "\\r");
            bad_map(name, line, column, what);
        } else {
            label += *q;
        }
    }
    return label;
}

// The view points into map's own string, so it holds only while map lives and its labels are
// unchanged. When false is returned, *label is not written.
bool find_label(const LabelMap& map, int cls, std::string_view* label) {
    const auto at = std::lower_bound(map.classes.begin(), map.classes.end(), cls);
    if (at == map.classes.end() || *at != cls)
        return false;
    *label = map.labels[static_cast<std::size_t>(at - map.classes.begin())];
    return true;
}

std::string escaped_label(std::string_view label) {
    std::string s;
    s.reserve(label.size());
    for (const char ch : label) {
        switch (ch) {
            // The backslash must itself be doubled, or a label holding a backslash and a 't' would
            // read back as a tab.
            case '\\':
                s += "\\\\";
                break;
            case '\t':
                s += "\\t";
                break;
            case '\n':
                s += "\\n";
                break;
            case '\r':
                s += "\\r";
                break;
            default:
                s += ch;
        }
    }
    return s;
}

std::string label_map_text(const LabelMap& map) {
    std::string s;
    for (std::size_t i = 0; i < map.classes.size(); i++) {
        s += std::to_string(map.classes[i]);
        s += '\t';
        s += escaped_label(map.labels[i]);
        s += '\n';
    }
    return s;
}
