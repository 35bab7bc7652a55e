// Starting outside programs. A child starts with an empty signal mask and every signal at
// its default action, whatever this process blocks or ignores for itself (the log's
// signal watcher blocks SIGINT, SIGQUIT and SIGUSR1 in every thread, and an inherited
// mask would make the child deaf to them). Standard input is /dev/null and no other
// descriptor of this process reaches the child.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace tavrin {

enum class ChildStderr {
    Inherit,   // the child writes to this process's standard error
    Separate,  // captured into ChildRun::err
    Merged,    // captured into ChildRun::out, interleaved as written
};

struct ChildRun {
    std::string out;
    std::string err;
    int status = 0;  // as waitpid reports it (WIFEXITED, WEXITSTATUS, ...)
};

// Runs argv (argv[0] without a slash is looked up on PATH) to its end and collects its
// output. Fails only when the program cannot be started; its exit status is the caller's
// to judge.
Result<ChildRun> RunChild(const std::vector<std::string>& argv, ChildStderr stderr_mode);

}  // namespace tavrin
