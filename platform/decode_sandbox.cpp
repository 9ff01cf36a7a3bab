/*
 * Confines a decoding helper process to a fixed set of system calls. DecodeSandboxAvailable probes
 * once whether the kernel and libseccomp can filter calls at all. LockDownDecodeHelper then sets
 * no-new-privileges and loads a filter that answers EPERM to every call outside its allow list;
 * the filter stays on the process after the function returns.
 */
#include "platform/decode_sandbox.h"

#include <errno.h>
#include <seccomp.h>
#include <sys/prctl.h>

namespace tessary::platform {

bool DecodeSandboxAvailable() {
    // A static local, so the probe runs on the first call only. PR_GET_SECCOMP answers 0 when no
    // seccomp mode is in force yet, and an API level above 0 means libseccomp found kernel
    // support.
    static const bool available = [] {
        return prctl(PR_GET_SECCOMP, 0, 0, 0, 0) == 0 && seccomp_api_get() > 0;
    }();
    return available;
}

bool LockDownDecodeHelper() {
    // The kernel refuses a filter from an unprivileged process unless no-new-privileges is already
    // set, so this must come first.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    // Anything not listed fails with EPERM rather than killing: a decoder probing the system
    // (an optional stat, a sysconf) takes its fallback; exec, sockets and opening files stay refused.
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (!filter) return false;
    static const int allowed[] = {
        SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(readv), SCMP_SYS(writev), SCMP_SYS(pread64),
        SCMP_SYS(lseek), SCMP_SYS(close), SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(fcntl),
        SCMP_SYS(recvmsg), SCMP_SYS(sendmsg), SCMP_SYS(sendto), SCMP_SYS(recvfrom), SCMP_SYS(poll),
        SCMP_SYS(ppoll), SCMP_SYS(memfd_create), SCMP_SYS(ftruncate), SCMP_SYS(mmap), SCMP_SYS(munmap),
        SCMP_SYS(mremap), SCMP_SYS(mprotect), SCMP_SYS(madvise), SCMP_SYS(brk), SCMP_SYS(futex),
        SCMP_SYS(clone), SCMP_SYS(clone3), SCMP_SYS(set_robust_list), SCMP_SYS(rseq),
        SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity), SCMP_SYS(gettid), SCMP_SYS(getpid),
        SCMP_SYS(clock_gettime), SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep), SCMP_SYS(getrandom),
        SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
        SCMP_SYS(tgkill), SCMP_SYS(restart_syscall), SCMP_SYS(prlimit64), SCMP_SYS(getrlimit),
        SCMP_SYS(eventfd2), SCMP_SYS(exit), SCMP_SYS(exit_group),
    };
    bool ok = true;
    // Each call is allowed whatever its arguments; after the first failed rule, && skips the
    // remaining rules and the load.
    for (int call : allowed) ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
    ok = ok && seccomp_load(filter) == 0;
    // The context is only the builder: a filter already loaded stays in force after it is
    // released.
    seccomp_release(filter);
    return ok;
}

}  // namespace tessary::platform
