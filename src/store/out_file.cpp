#include "store/out_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "base/error.h"

namespace {

// The temporary file being written, removed if the program is interrupted.
char pending_temp[PATH_MAX + 32];
volatile std::sig_atomic_t have_pending = 0;
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction saved_actions[sizeof kCleanupSignals / sizeof kCleanupSignals[0]];
struct sigaction saved_xfsz;

extern "C" void remove_pending(int sig) {
    if (have_pending)
        unlink(pending_temp);
    signal(sig, SIG_DFL);
    raise(sig);
}

void watch_signals(const std::string& temp) {
    if (temp.size() >= sizeof pending_temp)
        return;
    std::memcpy(pending_temp, temp.c_str(), temp.size() + 1);
    have_pending = 1;
    struct sigaction sa {};
    sa.sa_handler = remove_pending;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < sizeof kCleanupSignals / sizeof kCleanupSignals[0]; i++)
        sigaction(kCleanupSignals[i], &sa, &saved_actions[i]);
    // Past a file-size limit a write should fail and be reported, not kill the
    // process with the temporary file in place.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &saved_xfsz);
}

void unwatch_signals() {
    if (!have_pending)
        return;
    for (std::size_t i = 0; i < sizeof kCleanupSignals / sizeof kCleanupSignals[0]; i++)
        sigaction(kCleanupSignals[i], &saved_actions[i], nullptr);
    sigaction(SIGXFSZ, &saved_xfsz, nullptr);
    have_pending = 0;
}

mode_t new_file_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

bool out_open(OutFile& f, const char* name) {
    f = OutFile{};
    f.target = name;
    struct stat st {};
    mode_t mode = new_file_mode();
    if (lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) {
        // Writing through a link replaces what it points to, not the link itself.
        char* real = realpath(name, nullptr);
        if (real != nullptr) {
            f.target = real;
            std::free(real);
        }
    }
    if (stat(f.target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            f.fp = std::fopen(f.target.c_str(), "w");
            return f.fp != nullptr;
        }
        mode = st.st_mode & 07777;
    }
    // A hidden name beside the target, short enough to be valid wherever the
    // target's name is.
    const std::size_t slash = f.target.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    f.temp = f.target.substr(0, base) + "." + f.target.substr(base, 200) + ".XXXXXX";
    // Hold the cleanup signals until their handlers know the temporary file: one
    // arriving in between would leave the file behind.
    sigset_t held, previous;
    sigemptyset(&held);
    for (int sig : kCleanupSignals)
        sigaddset(&held, sig);
    sigprocmask(SIG_BLOCK, &held, &previous);
    int fd = mkstemp(&f.temp[0]);
    if (fd >= 0)
        watch_signals(f.temp);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) {
        f.temp.clear();
        return false;
    }
    if (fchmod(fd, mode) != 0 || (f.fp = fdopen(fd, "w")) == nullptr) {
        close(fd);
        unlink(f.temp.c_str());
        unwatch_signals();
        f.temp.clear();
        return false;
    }
    return true;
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

bool out_close(OutFile& f) {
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
        if (ok && std::rename(f.temp.c_str(), f.target.c_str()) != 0)
            ok = false;
        if (!ok)
            unlink(f.temp.c_str());
        unwatch_signals();
        f.temp.clear();
    }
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
