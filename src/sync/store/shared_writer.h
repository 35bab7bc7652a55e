// The writer of the UpYun and UCloud drivers. A small body is held in memory and sent
// whole, with its length, from Close on the calling thread: one request with no thread
// and no hand-over of bytes. A body given whole (WriteWhole) goes the same way, read from
// the caller's memory whatever its size. A body that outgrows the hold limit is streamed instead: the
// bytes written go through an in-memory pipe into the body of an HTTP request that a
// background task sends. Either way the request's single result is the outcome of the
// write.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/web/http_client.h"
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

// The body of one upload as its request gets it: complete (held until Close), or read
// from the pipe while the writer is still writing.
class UploadBody {
public:
    explicit UploadBody(std::string whole) : whole_(std::move(whole)) {}
    explicit UploadBody(BlobPipe& pipe) : pipe_(&pipe) {}
    // A complete body in the caller's memory, which must outlive the request.
    static UploadBody Borrowed(std::string_view whole) {
        UploadBody b{std::string()};
        b.borrowed_ = whole;
        return b;
    }

    // The pipe of a streamed body; null for a complete one.
    BlobPipe* pipe() const { return pipe_; }
    // Makes this body the request's: a complete one goes out with its length, a streamed
    // one chunked as the pipe delivers it. A complete body is moved into the request.
    void AttachTo(web::HttpExchange& ex);

private:
    std::string whole_;
    std::optional<std::string_view> borrowed_;
    BlobPipe* pipe_ = nullptr;
};

class SharedWriter final : public BlobWriter {
public:
    // Bodies up to this size are held and sent whole; larger ones are streamed, so a
    // writer never holds more than this.
    static constexpr std::size_t kHoldLimit = 64 * 1024;

    // `send` makes the upload's request with the body it is given and returns its outcome.
    // It runs on the thread that calls Close when the body was held, on a background task
    // when the body is streamed.
    explicit SharedWriter(std::function<Result<>(UploadBody&)> send, std::size_t hold_limit = kHoldLimit);
    // Streams every body from the start: the request is under way before the first Write.
    explicit SharedWriter(std::function<Result<>(BlobPipe&)> send);
    ~SharedWriter() override;

    Result<std::size_t> Write(std::string_view data) override;
    Result<> Close() override;
    // Nothing written before: one request with the body's length, from this thread and
    // straight from `content`.
    Result<> WriteWhole(std::string_view content) override;

private:
    void StartStreaming();
    Result<std::size_t> WriteStreamed(std::string_view data);
    void TakeResult(Result<> r);

    std::function<Result<>(UploadBody&)> send_;
    std::size_t holdLimit_;
    std::string held_;
    bool streaming_ = false;
    std::shared_ptr<BlobPipe> pipe_;
    std::shared_ptr<ResultSlot> errChan_;
    std::optional<Error> err_;
    bool taken_ = false;
    bool closed_ = false;
    std::thread task_;
};

}  // namespace tavrin::sync::store
