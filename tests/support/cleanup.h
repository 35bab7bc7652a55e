// Nothing a test program starts outlives it. Every child process (with its process group)
// and every temporary directory of the toolkit is tracked here and ended or removed when
// the program ends: at a normal exit by an exit handler, even when the test kept its
// world in an object that is never destroyed; when the program crashes or is killed by a
// guardian, a copy of the program that waits for it to go and then cleans up after it.
// Children started from the main thread are also killed by the kernel when it goes.
#pragma once

#include <sys/types.h>

#include <string>

namespace tavrin::test::cleanup {

// `group`: the child leads a process group of its own, which is ended with it.
void TrackProcess(pid_t pid, bool group);
// The child was reaped: its number may be reused and is no one's business here any more.
void ForgetProcess(pid_t pid);
void TrackDir(const std::string& path);
void ForgetDir(const std::string& path);

}  // namespace tavrin::test::cleanup
