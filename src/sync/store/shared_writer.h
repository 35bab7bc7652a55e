// The writer of the UpYun and UCloud drivers: the bytes written go through an in-memory
// pipe into the body of an HTTP request that a background task sends, and the task's
// single result becomes the outcome of the write.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "sync/store/bucket.h"

namespace tavrin::sync::store {

// A synchronous in-memory pipe: Write returns once the reader has taken every byte.
class BlobPipe {
public:
    Result<std::size_t> Write(std::string_view data);
    // Up to `max` bytes; 0 at the end (write end closed); nullopt when the write end was
    // aborted.
    std::optional<std::size_t> Read(char* buf, std::size_t max);
    void CloseWrite(bool abort = false);
    void CloseRead();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::string_view pending_;
    bool write_closed_ = false;
    bool aborted_ = false;
    bool read_closed_ = false;
};

// One result, delivered once and taken once.
class ResultSlot {
public:
    void Deliver(Result<> r);
    std::optional<Result<>> TryTake();
    Result<> Take();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Result<>> value_;
};

class SharedWriter final : public BlobWriter {
public:
    // `send` runs on the background task; it reads the body from the pipe and returns the
    // upload's outcome.
    explicit SharedWriter(std::function<Result<>(BlobPipe&)> send);
    ~SharedWriter() override;

    Result<std::size_t> Write(std::string_view data) override;
    Result<> Close() override;

private:
    void TakeResult(Result<> r);

    std::shared_ptr<BlobPipe> pipe_;
    std::shared_ptr<ResultSlot> errChan_;
    std::optional<Error> err_;
    bool taken_ = false;
    bool closed_ = false;
    std::thread task_;
};

}  // namespace tavrin::sync::store
