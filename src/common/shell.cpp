#include "common/shell.h"

#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tavrin {

ShellResult DoShell(const std::string& command) {
    ShellResult r;
    const char* argv[] = {"/bin/bash", "-c", command.c_str(), nullptr};
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    GError* gerr = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                      &status, &gerr)) {
        r.error = Error(gerr ? gerr->message : "spawn failed");
        if (gerr) g_error_free(gerr);
        return r;
    }
    r.output.out = out ? out : "";
    r.output.err = err ? err : "";
    g_free(out);
    g_free(err);
    if (r.output.out.ends_with('\n')) r.output.out.pop_back();
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        r.error = Error("exit status " + std::to_string(WEXITSTATUS(status)));
    else if (WIFSIGNALED(status))
        r.error = Error(std::string("signal: ") + strsignal(WTERMSIG(status)));
    return r;
}

}  // namespace tavrin
