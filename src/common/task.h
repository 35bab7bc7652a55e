// Background tasks (threads and main-loop callbacks) catch whatever unwinds through them,
// log it with a stack trace and end only themselves; one failing task never takes the
// process down.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Runs `body` as the task `name`. A failure that unwinds out of it (a std::exception or
// anything else) is logged at error level as "<name> fail err=<what>,trace=<frames>" and
// stops there. Returns the failure's text, or nothing when the body returned normally.
//
// The trace is the stack where the exception was thrown when that is known (the throw
// happened on this thread), and the stack of the catch otherwise.
std::optional<std::string> RunTask(std::string_view name, const std::function<void()>& body);

// The calling thread's stack, one frame per line, innermost first, without this
// function's own frame.
std::string StackTrace();

}  // namespace tavrin
