/*
 * Driver-independent helpers over the Bucket interface: the time left for an operation, error
 * tests, whole-object transfer and a listing walk. WriteAll gets a writer from the driver and
 * passes it the full content through WriteWhole, whose default form writes and then closes.
 * ReadAll compares the body with the announced size before handing it out. BlobIterator holds one
 * page at a time and uses its token to ask for the next.
 */
#include "sync/store/bucket.h"

#include <fmt/format.h>

#include "sync/store/mime_sniff.h"

namespace tavrin::sync::store {

Result<std::chrono::milliseconds> Context::Remaining() const {
    if (!deadline) return std::chrono::milliseconds(0);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    // Zero is the answer for "no deadline", so 0.4 ms left, which truncates to 0, has to fail here
    // rather than read as unlimited.
    if (left.count() <= 0) return Fail("context deadline exceeded");
    return left;
}

bool IsNotExist(const Error& err) { return err.Is(ErrNotFound); }
bool IsNotImplemented(const Error& err) { return err.Is(ErrNotImplemented); }

Result<> BlobWriter::WriteWhole(std::string_view content) {
    auto n = Write(content);
    // Close even after a failed write: it ends the background upload and reports its
    // outcome, which is the more telling error.
    auto closed = Close();
    if (!n) return Fail(n.error());
    if (!closed) return Fail(closed.error());
    return {};
}

Result<> WriteAll(Bucket& b, const Context& ctx, const std::string& key, std::string_view content,
                  const std::string& content_md5, const std::string& content_type) {
    std::string type = content_type.empty() ? DetectContentType(content) : content_type;
    auto w = b.NewTypedWriter(ctx, key, type, WriterOptions{.ContentMD5 = content_md5});
    if (!w) return Fail(w.error());
    return (*w)->WriteWhole(content);
}

Result<std::string> ReadAll(Bucket& b, const Context& ctx, const std::string& key) {
    auto r = b.NewRangeReader(ctx, key, 0, -1);
    if (!r) return Fail(r.error());
    // A Size of -1 skips the check. With 100 bytes announced, a 90-byte body fails instead of
    // passing as the object.
    if (r->Attributes.Size >= 0 && static_cast<int64_t>(r->Body.size()) != r->Attributes.Size)
        return Fail(fmt::format("object {} bytes, announced {}", r->Body.size(), r->Attributes.Size));
    return std::move(r->Body);
}

Result<ListedObject> BlobIterator::Next(const Context& ctx) {
    // A loop, because a page may hold no objects and still name a following page.
    while (at_ >= page_.size()) {
        if (started_ && last_page_) return Fail(ErrEndOfList);
        auto page = bucket_->ListPaged(ctx, ListPageOptions{.Prefix = prefix_, .PageToken = token_});
        if (!page) return Fail(page.error());
        started_ = true;
        ++pages_;
        page_ = std::move(page->Objects);
        at_ = 0;
        token_ = std::move(page->NextPageToken);
        last_page_ = token_.empty();
        if (!last_page_ && !seen_tokens_.insert(token_).second)
            return Fail("listing repeats its continuation token");
    }
    return page_[at_++];
}

}  // namespace tavrin::sync::store
