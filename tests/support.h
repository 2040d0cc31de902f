// Helpers for tests that run the built programs and look at their files.
#ifndef CBTRAIN_TESTS_SUPPORT_H
#define CBTRAIN_TESTS_SUPPORT_H

// Sanitizer runtimes reserve more address space than a tight limit allows and
// keep their own handlers for SIGSEGV and SIGBUS.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CBTRAIN_SANITIZER_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CBTRAIN_SANITIZER_RUNTIME 1
#endif
#endif

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cbtrain/cbtrain.h"

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs program with args (no shell), in directory dir when not empty.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& dir = "");

// run_program with argv[0] given apart from the program's path (messages that
// name the program then show it), and standard output into out_path when that
// is not empty (a device the output cannot be written to, say; out stays empty).
RunResult run_program_as(const std::string& program, const std::string& argv0,
                         const std::vector<std::string>& args, const std::string& out_path = "");

// Runs program with standard error (and output) on a pseudo-terminal that passes
// bytes unchanged; returns everything written there.
std::string run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                            int* status);

// Runs cbtrain.
RunResult run_cbtrain(const std::vector<std::string>& args, const std::string& dir = "");

// A child process started by start_child: how it ended and its standard error.
struct Child {
    int status = -1;  // exit status, -1 when ended by a signal
    int signal = 0;
    std::string err;
};

// Starts argv (argv[0] the program's path) in dir (unless empty) with standard
// input and output on /dev/null, standard error into err_path (unless empty) and
// no core dumps; prepare runs in the child first.
pid_t start_child(const std::vector<std::string>& argv, const std::string& dir,
                  const std::string& err_path, const std::function<void()>& prepare = {});
// The child has not ended yet (it stays waitable).
bool child_running(pid_t pid);
// Waits for the child; its standard error read from err_path, which is removed.
Child finish_child(pid_t pid, const std::string& err_path);
// start_child and finish_child, standard error into a file of its own.
Child run_child(const std::vector<std::string>& argv, const std::string& dir = "",
                const std::function<void()>& prepare = {});
// run_child after shell resource settings (ulimit, trap), the program and its
// arguments passed as positional parameters so the shell parses none of them.
Child run_child_after(const std::string& settings, const std::vector<std::string>& argv);
// run_child in an address space of kb KiB; false when that is too small for the
// loader to start the program at all.
bool run_child_in(long kb, const std::vector<std::string>& argv, const std::string& dir,
                  Child& result);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);
// Names of the entries in the directory (none when it cannot be read), sorted.
std::vector<std::string> dir_entries(const std::string& path);
// s n times over.
std::string repeat(const std::string& s, int n);

// A fresh empty directory, removed with its contents when the object dies.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Names of the entries in the directory, sorted.
    std::vector<std::string> entries() const;

  private:
    std::string path_;
};

// The bits of a float, to compare values exactly (NaN and -0 included).
inline std::uint32_t float_bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Row pointers into a row-major block of dim columns; one entry more than there
// are rows, as a matrix without rows still has its entry 0.
std::vector<float*> row_pointers(std::vector<float>& m, int dim);

// A zero-filled rows x cols matrix from the checked allocator, filled row by row
// from values (the rest stays zero).
struct Rows {
    float** m;
    Rows(int rows, int cols, const std::vector<float>& values = {});
    ~Rows();
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;
    operator float**() const { return m; }
};

// Runs f, which must throw cbtrain::Error with exactly this status and text.
template <typename F>
void expect_error(F&& f, int status, const std::string& message) {
    try {
        f();
    } catch (const cbtrain::Error& e) {
        EXPECT_EQ(e.status(), status) << message;
        EXPECT_EQ(std::string(e.what()), message);
        return;
    }
    ADD_FAILURE() << "no cbtrain::Error; expected " << status << ": " << message;
}

// A set of labels.size() vectors of dim values each (values row after row),
// with its largest label.
cbtrain::VectorSet labelled_set(int dim, const std::vector<float>& values,
                                const std::vector<int>& labels);

// A data set shipped with the repository (examples/ or tests/data/).
std::string source_path(const std::string& relative);

#endif
