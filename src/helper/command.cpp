#include "helper/command.h"

#include <sys/wait.h>

#include "common/child_process.h"

namespace tavrin::helper {

ProgramRun RunProgram(const std::vector<std::string>& argv, bool with_stderr) {
    ProgramRun run;
    // The child starts with an empty signal mask and default actions, whatever the
    // helper blocks for its own signal watcher.
    auto child = RunChild(argv, with_stderr ? ChildStderr::Merged : ChildStderr::Inherit);
    if (!child) {
        run.error = child.error();
        return run;
    }
    run.output = std::move(child->out);
    if (WIFEXITED(child->status) && WEXITSTATUS(child->status) != 0)
        run.error = Error("exit status " + std::to_string(WEXITSTATUS(child->status)));
    else if (WIFSIGNALED(child->status))
        run.error = Error("signal: " + std::to_string(WTERMSIG(child->status)));
    return run;
}

}  // namespace tavrin::helper
