// Captures what the process-wide logger writes while the object lives, one line per entry
// as "level<TAB>message", at the given threshold (every level by default), and puts the
// previous logger back afterwards.
#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <string>

namespace tavrin::test {

class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const;
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
    // Waits until the captured text contains `text`.
    bool WaitFor(const std::string& text, std::chrono::milliseconds limit) const;

    class Sink;

private:
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace tavrin::test
