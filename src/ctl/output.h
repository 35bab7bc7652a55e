// How the client writes: colour and progress lines only on a terminal, plain text to
// pipes, one JSON document for scripts.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrin::ctl {

using Json = nlohmann::ordered_json;

class Output {
public:
    // Decides once from the standard output and error: colour and progress only when they
    // are terminals and NO_COLOR is unset, never for --json.
    explicit Output(bool json);

    bool json() const { return json_; }
    // "on" or "off", green or dim on a terminal.
    std::string OnOff(bool on) const;
    std::string Bold(const std::string& s) const;
    // A labelled line: "Label:          value".
    void Line(const std::string& label, const std::string& value) const;
    void More(const std::string& value) const;
    void Document(const Json& doc) const;

    // A progress line on standard error that rewrites itself; nothing off a terminal.
    void Progress(const std::string& text) const;
    void EndProgress() const;
    // An error line on standard error, "tavrinctl: text".
    void Error(const std::string& text) const;

private:
    bool json_;
    bool colour_out_;
    bool progress_;
    mutable bool progress_shown_ = false;
};

// "3 minutes ago", "just now", "in 2 hours".
std::string Relative(int64_t then, int64_t now);
// Local "YYYY-MM-DD HH:MM:SS".
std::string LocalTime(int64_t t);
// Control characters (firmware strings may hold any) as escapes.
std::string Readable(const std::string& s);

}  // namespace tavrin::ctl
