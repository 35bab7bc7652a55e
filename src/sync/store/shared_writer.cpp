/*
 * Carries one upload body from a writer to the single HTTP request that stores it. Bytes that fit
 * the hold limit stay in memory until Close sends them; otherwise a background thread runs the
 * request and pulls them through a BlobPipe, and a ResultSlot brings the outcome back. Pipe and
 * slot each guard their state with their own mutex, while the writer's other fields have no lock
 * and expect one calling thread. Destroying a streamed writer without Close aborts the upload.
 */
#include "sync/store/shared_writer.h"

#include <cstring>

#include "common/task.h"

namespace tavrin::sync::store {

Result<std::size_t> BlobPipe::Write(std::string_view data) {
    std::unique_lock lock(mu_);
    if (write_closed_ || read_closed_) return Fail("io: read/write on closed pipe");
    // Only a view of the caller's bytes is kept, so Write has to block until the reader has copied
    // them all or has closed its end. An empty write meets the wait condition at once and returns
    // 0.
    pending_ = data;
    cv_.notify_all();
    cv_.wait(lock, [&] { return pending_.empty() || read_closed_; });
    std::size_t written = data.size() - pending_.size();
    pending_ = {};
    if (written < data.size()) return Fail("io: read/write on closed pipe");
    return written;
}

std::optional<std::size_t> BlobPipe::Read(char* buf, std::size_t max) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !pending_.empty() || write_closed_; });
    // Pending bytes go out before an end or abort is reported. With 10 bytes pending and a max of
    // 4, three calls return 4, 4 and 2, and only the last one wakes the writer.
    if (!pending_.empty()) {
        std::size_t n = std::min(max, pending_.size());
        std::memcpy(buf, pending_.data(), n);
        pending_.remove_prefix(n);
        if (pending_.empty()) cv_.notify_all();
        return n;
    }
    if (aborted_) return std::nullopt;
    return 0;
}

void BlobPipe::CloseWrite(bool abort) {
    std::lock_guard lock(mu_);
    write_closed_ = true;
    // An abort sticks: a later plain close cannot turn it into a normal end.
    aborted_ = aborted_ || abort;
    cv_.notify_all();
}

void BlobPipe::CloseRead() {
    std::lock_guard lock(mu_);
    read_closed_ = true;
    cv_.notify_all();
}

void ResultSlot::Deliver(Result<> r) {
    std::lock_guard lock(mu_);
    value_ = std::move(r);
    cv_.notify_all();
}

std::optional<Result<>> ResultSlot::TryTake() {
    std::lock_guard lock(mu_);
    auto v = std::move(value_);
    // A moved-from optional still holds a value, so without the reset the slot would look full
    // again.
    value_.reset();
    return v;
}

Result<> ResultSlot::Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    Result<> r = std::move(*value_);
    value_.reset();
    return r;
}

void UploadBody::AttachTo(web::HttpExchange& ex) {
    if (pipe_) {
        ex.has_body = false;
        ex.body.clear();
        ex.body_source = [pipe = pipe_](char* buf, std::size_t max) { return pipe->Read(buf, max); };
        return;
    }
    if (borrowed_) {
        // Read in place as it is sent, with its length; it can be sent again from the start.
        auto at = std::make_shared<std::size_t>(0);
        ex.has_body = false;
        ex.body.clear();
        ex.body_length = static_cast<std::int64_t>(borrowed_->size());
        // The offset is shared with the rewind below, so resetting it there restarts this reader.
        // A 10-byte body read with a max of 4 yields 4, 4, 2 and then 0, the end.
        ex.body_source = [whole = *borrowed_, at](char* buf, std::size_t max) -> std::optional<std::size_t> {
            std::size_t n = std::min(max, whole.size() - *at);
            std::memcpy(buf, whole.data() + *at, n);
            *at += n;
            return n;
        };
        ex.body_rewind = [at] {
            *at = 0;
            return true;
        };
        return;
    }
    ex.body_source = nullptr;
    ex.has_body = true;
    ex.body = std::move(whole_);
}

namespace {

// The request's outcome; a failure that unwinds out of it is a failed upload too.
Result<> RunSend(const std::function<Result<>(UploadBody&)>& send, UploadBody& body) {
    Result<> r = Fail("upload task failed");
    auto failed = RunTask("blob upload", [&] { r = send(body); });
    if (failed) r = Fail("upload task failed: " + *failed);
    return r;
}

}  // namespace

SharedWriter::SharedWriter(std::function<Result<>(UploadBody&)> send, std::size_t hold_limit)
    : send_(std::move(send)), holdLimit_(hold_limit) {}

SharedWriter::SharedWriter(std::function<Result<>(BlobPipe&)> send)
    : send_([send = std::move(send)](UploadBody& body) { return send(*body.pipe()); }), holdLimit_(0) {
    StartStreaming();
}

SharedWriter::~SharedWriter() {
    // Abandoned: a streamed upload must not complete; a held body is simply never sent.
    if (streaming_ && !closed_) pipe_->CloseWrite(true);
    if (task_.joinable()) task_.join();
}

void SharedWriter::StartStreaming() {
    streaming_ = true;
    pipe_ = std::make_shared<BlobPipe>();
    errChan_ = std::make_shared<ResultSlot>();
    // The task holds its own references to pipe and slot, and send_ is moved into it, so streaming
    // can start only once per writer.
    task_ = std::thread([pipe = pipe_, chan = errChan_, send = std::move(send_)] {
        UploadBody body(*pipe);
        Result<> r = RunSend(send, body);
        // Unblocks a writer still waiting on bytes that no request will read.
        pipe->CloseRead();
        chan->Deliver(std::move(r));
    });
}

void SharedWriter::TakeResult(Result<> r) {
    taken_ = true;
    if (!r) err_ = r.error();
}

Result<std::size_t> SharedWriter::Write(std::string_view data) {
    if (closed_) return Fail("io: read/write on closed pipe");
    if (!streaming_) {
        // held_ never exceeds the limit, so the subtraction cannot wrap. With a limit of 65536 and
        // 60000 bytes held, 5536 more still fit and 5537 start the stream.
        if (data.size() <= holdLimit_ - held_.size()) {
            held_.append(data);
            return data.size();
        }
        // Too large to hold: the request starts now and takes what was held first.
        StartStreaming();
        std::string held = std::move(held_);
        held_ = std::string();
        if (!held.empty())
            if (auto n = WriteStreamed(held); !n) return Fail(n.error());
    }
    return WriteStreamed(data);
}

Result<std::size_t> SharedWriter::WriteStreamed(std::string_view data) {
    // The slot is filled once; taken_ keeps later calls from waiting for a second result that
    // would never come.
    if (!taken_) {
        if (auto r = errChan_->TryTake()) {
            TakeResult(std::move(*r));
            // An upload that ended while bytes were still coming did not store them.
            if (!err_) err_ = Error("upload ended before the whole body was written");
        }
    }
    if (err_) return Fail(*err_);
    auto n = pipe_->Write(data);
    if (!n) {
        // The request stopped reading: its outcome says why.
        if (!taken_) TakeResult(errChan_->Take());
        if (!err_) err_ = n.error();
        return Fail(*err_);
    }
    return n;
}

Result<> SharedWriter::WriteWhole(std::string_view content) {
    if (closed_ || streaming_ || !held_.empty()) return BlobWriter::WriteWhole(content);
    closed_ = true;
    UploadBody body = UploadBody::Borrowed(content);
    return RunSend(send_, body);
}

Result<> SharedWriter::Close() {
    if (closed_) return Fail("io: read/write on closed pipe");
    closed_ = true;
    if (!streaming_) {
        UploadBody body(std::move(held_));
        held_ = std::string();
        return RunSend(send_, body);
    }
    // The end must be signalled before waiting for the result: the request finishes its body only
    // when Read reports the end, so the reverse order could block forever.
    pipe_->CloseWrite();
    if (!taken_) TakeResult(errChan_->Take());
    if (task_.joinable()) task_.join();
    if (err_) return Fail(*err_);
    return {};
}

}  // namespace tavrin::sync::store
