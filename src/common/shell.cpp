/*
 * Runs a command line in bash through RunChild and turns its wait status into an optional error.
 */
#include "common/shell.h"

#include <sys/wait.h>

#include <cstring>

#include "common/child_process.h"

namespace tavrin {

ShellResult DoShell(const std::string& command) {
    ShellResult r;
    auto run = RunChild({"/bin/bash", "-c", command}, ChildStderr::Separate);
    if (!run) {
        r.error = run.error();
        return r;
    }
    r.output.out = std::move(run->out);
    r.output.err = std::move(run->err);
    // Only one newline goes: "a\n\n" becomes "a\n".
    if (r.output.out.ends_with('\n')) r.output.out.pop_back();
    // "exit 3" gives "exit status 3"; a child ended by SIGKILL gives "signal: Killed".
    if (WIFEXITED(run->status) && WEXITSTATUS(run->status) != 0)
        r.error = Error("exit status " + std::to_string(WEXITSTATUS(run->status)));
    else if (WIFSIGNALED(run->status))
        r.error = Error(std::string("signal: ") + strsignal(WTERMSIG(run->status)));
    return r;
}

}  // namespace tavrin
