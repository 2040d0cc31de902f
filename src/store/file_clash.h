// Refusing a run whose output would replace one of its own inputs, or whose two
// outputs are one file, before anything is written.
#ifndef CBTRAIN_STORE_FILE_CLASH_H
#define CBTRAIN_STORE_FILE_CLASH_H

#include <vector>

// Throws cbtrain::Error(255) naming both files when an output is the same file
// as an input or as another output. Names are followed through links. An
// existing name is compared by device and inode, and only a regular file can
// clash (writing a terminal or /dev/null twice harms nothing); a missing output
// is where it would be created (its directory and last name, after any dangling
// link), so two outputs that create one file clash, while a missing name can
// never clash with an input. Null names and "-" (standard input or output) are
// left out.
void refuse_file_clashes(const std::vector<const char*>& inputs,
                         const std::vector<const char*>& outputs);

#endif
