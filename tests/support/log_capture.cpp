/*
 * Collects log records in memory for a test to search. While a LogCapture lives, its logger stands
 * in for the previous one, which the destructor puts back; nested captures must therefore end in
 * reverse order.
 */
#include "support/log_capture.h"

#include <spdlog/sinks/base_sink.h>

#include <mutex>

#include "common/log.h"
#include "support/test_env.h"

namespace tavrin::test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string Text() {
        // The base class locks its own mutex only around logging and flushing, so reads from the
        // test's thread need this one.
        std::lock_guard lk(text_mu_);
        return text_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard lk(text_mu_);
        // An info record "started" is stored as "info", a tab, "started" and a newline, without a
        // timestamp.
        const auto level = spdlog::level::to_string_view(msg.level);
        text_.append(level.data(), level.size());
        text_ += '\t';
        text_.append(msg.payload.data(), msg.payload.size());
        text_ += '\n';
    }
    void flush_() override {}

private:
    std::mutex text_mu_;
    std::string text_;
};

LogCapture::LogCapture(spdlog::level::level_enum level)
    : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(level);
    log::SetLogger(std::move(logger));
}

LogCapture::~LogCapture() { log::SetLogger(previous_); }

std::string LogCapture::Text() const { return sink_->Text(); }

bool LogCapture::WaitFor(const std::string& text, std::chrono::milliseconds limit) const {
    // Qualified because the member of the same name hides the polling function.
    return test::WaitFor([&] { return Contains(text); }, limit);
}

}  // namespace tavrin::test
