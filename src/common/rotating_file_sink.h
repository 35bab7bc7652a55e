// A log file writer that rotates by size. Rotated files are named with the local time of
// the rotation, at most `keep` of them are kept and none older than `max_age_days`.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace tavrin::log {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFileSink(std::string path, std::size_t max_bytes, std::size_t keep, int max_age_days);
    ~RotatingFileSink() override;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    bool open();
    void rotate();
    void cleanup();

    std::string path_;
    std::size_t max_bytes_;
    std::size_t keep_;
    int max_age_days_;
    std::FILE* file_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace tavrin::log
