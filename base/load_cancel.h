// Loads nobody waits for any more can be abandoned: the viewer raises a flag when a newer step
// supersedes a decode, and the decoders that run long look at it between rows and give up
// (the load then fails, and its result is dropped anyway). Per thread.
#pragma once

#include <atomic>

namespace tessary::platform {

// Loads on this thread look at `flag` (null: none) until this object goes; nests.
class ScopedLoadCancel {
public:
    explicit ScopedLoadCancel(const std::atomic<bool>* flag);
    ~ScopedLoadCancel();
    ScopedLoadCancel(const ScopedLoadCancel&) = delete;
    ScopedLoadCancel& operator=(const ScopedLoadCancel&) = delete;

private:
    const std::atomic<bool>* previous_;
};

// Whether the load on this thread should stop now.
bool LoadCancelled();

}  // namespace tessary::platform
