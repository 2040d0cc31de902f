#include "store/out_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/error.h"
#include "store/allo_arr.h"

// How the file to replace is found. The kernel's walk of the name, with every
// check it makes (permissions, fs.protected_symlinks and _regular, loops), is
// the only resolution: the target is opened for writing by that walk, without
// truncation, exactly as fopen would open it. The directory to put the
// temporary file in is then the name's own directory when the name is the file
// itself, and otherwise the one the kernel reports for the opened descriptor
// (/proc/self/fd), reopened without following any link; either way the entry
// renamed over must be the very file the walk opened, so nothing reached only by
// hand-resolving a link can be replaced, and a link itself never is.

namespace {

// ---- Signals while a temporary file exists

// Every signal whose default action ends the process, but SIGKILL and SIGSTOP,
// which cannot be caught, and SIGXFSZ, which is ignored while writing.
constexpr int kFatalSignals[] = {SIGHUP,    SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                 SIGFPE,    SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                                 SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
constexpr int kMaxSignal = 65;

// The temporary files being written, one slot each, so that outputs written
// side by side (by threads of a library caller) are all cleaned up.
constexpr int kSlots = 32;
struct Pending {
    std::atomic<int> used{0};
    int dir = -1;
    char temp[NAME_MAX + 1];
    char placeholder[NAME_MAX + 1];  // empty when there is none
};
Pending pending[kSlots];
std::mutex watch_mutex;
int watchers = 0;
bool installed[kMaxSignal];
struct sigaction saved[kMaxSignal];

// ThreadSanitizer's own bookkeeping on entry to an instrumented handler can
// wait for itself when the signal interrupted that bookkeeping (seen as a hung
// run in the sanitizer build): the handler is left uninstrumented.
#if defined(__has_attribute)
#if __has_attribute(disable_sanitizer_instrumentation)
#define CBTRAIN_HANDLER_ATTR __attribute__((disable_sanitizer_instrumentation))
#endif
#endif
#ifndef CBTRAIN_HANDLER_ATTR
#define CBTRAIN_HANDLER_ATTR
#endif

extern "C" CBTRAIN_HANDLER_ATTR void remove_pending(int sig) {
    for (Pending& p : pending) {
        if (p.used.load() != 0) {
            unlinkat(p.dir, p.temp, 0);
            if (p.placeholder[0] != '\0')
                unlinkat(p.dir, p.placeholder, 0);
        }
    }
    // Only signals at their default action are handled here: end as it would.
    signal(sig, SIG_DFL);
    raise(sig);
}

template <typename F>
void for_each_fatal_signal(F f) {
    for (int sig : kFatalSignals)
        f(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX && sig < kMaxSignal; sig++)
        f(sig);
}

sigset_t fatal_set() {
    sigset_t set;
    sigemptyset(&set);
    for_each_fatal_signal([&](int sig) { sigaddset(&set, sig); });
    return set;
}

// Registers a temporary file for removal by the handlers; the slot, or -1 when
// all are taken (the file is then not removed on a signal). Called with the
// fatal signals blocked.
int watch_signals(int dir, const std::string& temp, const std::string& placeholder) {
    std::lock_guard<std::mutex> lock(watch_mutex);
    int slot = 0;
    while (slot < kSlots && pending[slot].used.load() != 0)
        slot++;
    if (slot == kSlots)
        return -1;
    Pending& p = pending[slot];
    p.dir = dir;
    std::memcpy(p.temp, temp.c_str(), temp.size() + 1);
    std::memcpy(p.placeholder, placeholder.c_str(), placeholder.size() + 1);
    p.used.store(1);
    if (watchers++ == 0) {
        struct sigaction sa {};
        sa.sa_handler = remove_pending;
        sa.sa_mask = fatal_set();
        for_each_fatal_signal([&](int sig) {
            struct sigaction old {};
            installed[sig] = false;
            // An ignored signal stays ignored, and a handler someone else set is kept.
            if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
                !(old.sa_flags & SA_SIGINFO)) {
                installed[sig] = sigaction(sig, &sa, &saved[sig]) == 0;
            }
        });
    }
    return slot;
}

// Called with the fatal signals blocked.
void unwatch_signals(int slot) {
    if (slot < 0)
        return;
    std::lock_guard<std::mutex> lock(watch_mutex);
    pending[slot].used.store(0);
    if (--watchers == 0) {
        for_each_fatal_signal([&](int sig) {
            if (installed[sig])
                sigaction(sig, &saved[sig], nullptr);
            installed[sig] = false;
        });
    }
}

class BlockFatal {
  public:
    BlockFatal() {
        const sigset_t set = fatal_set();
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~BlockFatal() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    BlockFatal(const BlockFatal&) = delete;
    BlockFatal& operator=(const BlockFatal&) = delete;

  private:
    sigset_t previous_;
};

// Past a file-size limit a write must fail and be reported; the report itself
// may come after this output is closed, so the setting stays.
void ignore_file_size_signal() {
    struct sigaction old {};
    if (sigaction(SIGXFSZ, nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
        !(old.sa_flags & SA_SIGINFO)) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGXFSZ, &ignore, nullptr);
    }
}

// ---- Names

mode_t new_file_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

bool parse_fd_number(const std::string& s, int* fd) {
    if (s.empty() || s.size() > 9)
        return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *fd = v;
    return true;
}

// The descriptor a name stands for (/dev/stdout, /dev/fd/N, /proc/self/fd/N
// and their like, repeated slashes and "." components aside), or -1.
int descriptor_of(const char* name) {
    if (name[0] != '/')
        return -1;
    std::string norm;
    for (const char* p = name; *p != '\0';) {
        while (*p == '/')
            p++;
        const char* q = p;
        while (*q != '\0' && *q != '/')
            q++;
        std::string part(p, q);
        if (!part.empty() && part != ".")
            norm += "/" + part;
        p = q;
    }
    if (norm == "/dev/stdin")
        return 0;
    if (norm == "/dev/stdout")
        return 1;
    if (norm == "/dev/stderr")
        return 2;
    const std::string pid = "/proc/" + std::to_string(getpid()) + "/fd/";
    int fd = -1;
    for (const std::string& prefix : {std::string("/dev/fd/"), std::string("/proc/self/fd/"),
                                      std::string("/proc/thread-self/fd/"), pid}) {
        if (norm.compare(0, prefix.size(), prefix) == 0 &&
            parse_fd_number(norm.substr(prefix.size()), &fd))
            return fd;
    }
    return -1;
}

// Splits name into the directory part (as given, for the kernel to walk) and
// the last component; false when the name ends in a slash or is empty.
bool split_name(const std::string& name, std::string* dir, std::string* base) {
    const std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) {
        *dir = ".";
        *base = name;
    } else {
        *dir = slash == 0 ? "/" : name.substr(0, slash);
        *base = name.substr(slash + 1);
    }
    return !base->empty() && *base != "." && *base != "..";
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The directory that holds the regular file open at fd, and its name there,
// into f.dir and f.base. name is the name fd was opened by.
bool locate(OutFile& f, int fd, const char* name) {
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    std::string dir, base;
    // The name itself is the file (no link at its end): its own directory.
    if (split_name(name, &dir, &base)) {
        const int d = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat at {};
        if (d >= 0 && fstatat(d, base.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(at.st_mode) && same_file(at, st)) {
            f.dir = d;
            f.base = base;
            return true;
        }
        if (d >= 0)
            close(d);
    }
    // Reached through a link: where the kernel found it, a path without links.
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    const ssize_t n = readlink(proc, path, sizeof path - 1);
    if (n <= 0 || path[0] != '/')
        return false;
    path[n] = '\0';
    if (!split_name(path, &dir, &base))
        return false;
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    int d = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how));
    if (d < 0 && errno == ENOSYS)
        d = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (d < 0)
        return false;
    struct stat at {};
    if (fstatat(d, base.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(at.st_mode) ||
        !same_file(at, st)) {
        close(d);
        return false;
    }
    f.dir = d;
    f.base = base;
    return true;
}

long name_max(int dir) {
    struct statfs sfs {};
    if (fstatfs(dir, &sfs) == 0 && sfs.f_namelen > 0)
        return sfs.f_namelen;
    return NAME_MAX;
}

// A new file in dir, "." + base (cut to fit) + "." and six random characters.
int make_temp(int dir, const std::string& base, std::string* temp) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    long room = name_max(dir) - 8;
    if (room > NAME_MAX - 8)
        room = NAME_MAX - 8;
    if (room < 1)
        return -1;
    const std::string stem = "." + base.substr(0, room < 200 ? room : 200) + ".";
    unsigned long long mix = static_cast<unsigned long long>(getpid()) * 0x9E3779B97F4A7C15ULL;
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char bytes[6];
        if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
            for (unsigned char& b : bytes) {
                mix = mix * 6364136223846793005ULL + 1442695040888963407ULL + attempt;
                b = static_cast<unsigned char>(mix >> 56);
            }
        }
        std::string name = stem;
        for (unsigned char b : bytes)
            name += kChars[b % 62];
        const int fd =
            openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            *temp = name;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

[[noreturn]] void out_of_memory(const char* name) {
    allo_detail::release_reserve();
    cb_fail(1, "ERROR: %s: out of memory for the output stream\n", name);
}

// Takes fd over: a stream on it, or fd closed.
bool open_direct(OutFile& f, int fd, const char* name) {
    if ((f.fp = fdopen(fd, "w")) == nullptr) {
        const int error = errno;
        close(fd);
        if (error == ENOMEM)
            out_of_memory(name);
        return false;
    }
    return true;
}

// Writing through an open descriptor of the caller's, at its offset.
bool open_descriptor(OutFile& f, int target, const char* name) {
    const int flags = fcntl(target, F_GETFL);
    if (flags < 0 || (flags & O_PATH) || (flags & O_ACCMODE) == O_RDONLY)
        return false;
    const int fd = fcntl(target, F_DUPFD_CLOEXEC, 3);
    if (fd < 0)
        return false;
    return open_direct(f, fd, name);
}

void reset(OutFile& f) {
    if (f.dir >= 0)
        close(f.dir);
    f.fp = nullptr;
    f.failed = false;
    f.dir = -1;
    f.base.clear();
    f.temp.clear();
    f.existed = false;
    f.placeholder = false;
    f.dev = 0;
    f.ino = 0;
    f.slot = -1;
}

// Removes the temporary file, and the placeholder when it is still the one
// this run created. Called with the fatal signals blocked.
void discard(OutFile& f) {
    if (!f.temp.empty())
        unlinkat(f.dir, f.temp.c_str(), 0);
    struct stat at {};
    if (f.placeholder && fstatat(f.dir, f.base.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 &&
        at.st_dev == f.dev && at.st_ino == f.ino && at.st_size == 0)
        unlinkat(f.dir, f.base.c_str(), 0);
}

// The temporary file beside f.base; mode, owner and group from old when given.
bool open_temp(OutFile& f, const struct stat* old, const char* name) {
    int fd;
    {
        BlockFatal hold;
        fd = make_temp(f.dir, f.base, &f.temp);
        if (fd < 0) {
            f.temp.clear();
            return false;
        }
        f.slot = watch_signals(f.dir, f.temp, f.placeholder ? f.base : std::string());
    }
    mode_t mode = new_file_mode();
    if (old != nullptr) {
        mode = old->st_mode & 07777;
        // Keep the owner and group where allowed; otherwise the caller owns the
        // replacement, as with any new file.
        if (old->st_uid != geteuid() || old->st_gid != getegid()) {
            if (fchown(fd, old->st_uid, old->st_gid) != 0)
                (void)!fchown(fd, static_cast<uid_t>(-1), old->st_gid);
        }
    }
    if (fchmod(fd, mode) != 0 || (f.fp = fdopen(fd, "w")) == nullptr) {
        const bool no_memory = errno == ENOMEM;
        close(fd);
        {
            BlockFatal hold;
            discard(f);
            unwatch_signals(f.slot);
            f.slot = -1;
        }
        f.temp.clear();
        if (no_memory) {
            reset(f);
            out_of_memory(name);
        }
        return false;
    }
    return true;
}

// In a sticky directory only the owner of the file or of the directory may
// rename over the file: find that out before anything is written.
bool may_replace(int dir, const struct stat& file) {
    struct stat ds {};
    if (fstat(dir, &ds) != 0)
        return false;
    const uid_t me = geteuid();
    return !(ds.st_mode & S_ISVTX) || me == 0 || file.st_uid == me || ds.st_uid == me;
}

bool open_regular(OutFile& f, int fd, const char* name, bool placeholder) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !locate(f, fd, name)) {
        close(fd);
        return false;
    }
    close(fd);
    f.existed = true;
    f.placeholder = placeholder && st.st_size == 0;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    if (may_replace(f.dir, st) && open_temp(f, f.placeholder ? nullptr : &st, name))
        return true;
    if (f.placeholder) {
        BlockFatal hold;
        discard(f);
    }
    return false;
}

bool open_target(OutFile& f, const char* name) {
    if (name[0] == '\0')
        return false;
    const int target = descriptor_of(name);
    if (target >= 0) {
        struct stat ts {};
        struct stat ns {};
        if (fstat(target, &ts) != 0)
            return false;
        if (stat(name, &ns) != 0)
            return false;
        if (same_file(ts, ns))
            return open_descriptor(f, target, name);
    }
    // Open it as fopen would, but without truncating: the kernel decides whether
    // the caller may write it.
    int fd = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        // Once more as fopen opens, now that the file is known to exist, so that
        // fs.protected_regular and _fifos apply too.
        struct stat st {};
        struct stat again {};
        const int fd2 = open(name, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
        const bool same =
            fd2 >= 0 && fstat(fd, &st) == 0 && fstat(fd2, &again) == 0 && same_file(st, again);
        close(fd);
        fd = fd2;
        if (!same) {
            if (fd >= 0)
                close(fd);
            return false;
        }
        if (!S_ISREG(st.st_mode))
            return open_direct(f, fd, name);
        return open_regular(f, fd, name, false);
    }
    if (errno != ENOENT)
        return false;
    std::string dir, base;
    if (!split_name(name, &dir, &base))
        return false;
    const int d = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (d < 0)
        return false;
    struct stat at {};
    if (fstatat(d, base.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0) {
        close(d);
        if (!S_ISLNK(at.st_mode))
            return false;
        // A dangling link: its target is created by the kernel's walk, as fopen
        // creates it, and is then the file to replace.
        fd = open(name, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd < 0)
            return false;
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            return false;
        }
        return open_regular(f, fd, name, true);
    }
    if (errno != ENOENT || static_cast<long>(base.size()) > name_max(d)) {
        close(d);
        return false;
    }
    f.dir = d;
    f.base = base;
    return open_temp(f, nullptr, name);
}

}  // namespace

OutFile::~OutFile() {
    if (fp != nullptr) {
        std::fclose(fp);
        fp = nullptr;
        if (!temp.empty()) {
            BlockFatal hold;
            discard(*this);
            unwatch_signals(slot);
            slot = -1;
        }
    }
    reset(*this);
}

bool out_open(OutFile& f, const char* name) {
    if (f.fp != nullptr)
        out_close(f);
    reset(f);
    ignore_file_size_signal();
    if (open_target(f, name))
        return true;
    reset(f);
    return false;
}

void out_printf(OutFile& f, const char* format, ...) {
    if (f.failed)
        return;
    va_list args;
    va_start(args, format);
    if (std::vfprintf(f.fp, format, args) < 0)
        f.failed = true;
    va_end(args);
}

void out_write(OutFile& f, const void* data, std::size_t size) {
    if (f.failed || size == 0)
        return;
    if (std::fwrite(data, 1, size, f.fp) != size)
        f.failed = true;
}

bool out_sync(OutFile& f) {
    if (f.fp == nullptr)
        return false;
    bool ok = !f.failed && std::fflush(f.fp) == 0 && !std::ferror(f.fp);
    if (ok && !f.temp.empty() && fsync(fileno(f.fp)) != 0 && errno != EINVAL && errno != EROFS)
        ok = false;
    if (!ok)
        f.failed = true;
    return ok;
}

bool out_close(OutFile& f) {
    if (f.fp == nullptr)
        return false;
    bool ok = !f.failed && std::fflush(f.fp) == 0 && !std::ferror(f.fp);
    if (ok && !f.temp.empty()) {
        // Make the data durable before the rename makes it visible.
        if (fsync(fileno(f.fp)) != 0 && errno != EINVAL && errno != EROFS)
            ok = false;
    }
    if (std::fclose(f.fp) != 0)
        ok = false;
    f.fp = nullptr;
    if (!f.temp.empty()) {
        BlockFatal hold;
        if (ok) {
            // A file that appeared meanwhile was never checked: leave it alone.
            const unsigned flags = f.existed ? 0 : RENAME_NOREPLACE;
            int r = renameat2(f.dir, f.temp.c_str(), f.dir, f.base.c_str(), flags);
            if (r != 0 && flags != 0 && errno == EINVAL)
                r = renameat(f.dir, f.temp.c_str(), f.dir, f.base.c_str());
            ok = r == 0;
        }
        if (!ok)
            discard(f);
        unwatch_signals(f.slot);
        f.slot = -1;
    }
    reset(f);
    return ok;
}

void out_open_checked(OutFile& f, const char* name) {
    if (!out_open(f, name))
        cb_fail(255, "open %s failed!\n", name);
}

void out_close_checked(OutFile& f, const char* name) {
    if (!out_close(f))
        cb_fail(255, "write %s failed!\n", name);
}
