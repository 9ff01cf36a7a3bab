// The lock-down of a decoding helper: what the module's decoders may still ask of the kernel.
#pragma once

namespace tessary::platform {

// Whether this kernel and libseccomp can filter system calls at all (asked once).
bool DecodeSandboxAvailable();

// In the helper, before it reads a request: no new privileges, and a system call filter that
// leaves memory, its descriptors, threads, time and exit, and refuses opening files, sockets
// and exec. False when the filter could not be installed.
bool LockDownDecodeHelper();

}  // namespace tessary::platform
