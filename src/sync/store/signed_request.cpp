/*
 * Turns a driver's request description into a signed exchange, sends it and sorts the answer by
 * the service's rules. Call runs the whole path for requests without a streamed body, while
 * UploadWriter defers sending and checking to a SharedWriter, which supplies the body later.
 * Failures gain a prefix at the stage where they arise, so the text shows how far a request got.
 */
#include "sync/store/signed_request.h"

#include "sync/store/blob_util.h"
#include "sync/store/shared_writer.h"

namespace tavrin::sync::store {

Result<> CheckAnswer(const web::HttpOutcome& out, const AnswerRules& rules) {
    if (rules.Ok(out)) return {};
    if (rules.Missing(out)) return Fail(Error::Wrap("API", ErrNotFound));
    auto text = rules.Describe(out);
    if (!text) return Fail(text.error());
    return Fail(Error::Wrap("API", Error(std::move(*text))));
}

// The HTTP client is kept by reference, not owned, so one passed in must outlive this object.
SignedClient::SignedClient(std::shared_ptr<Authorizer> auth, web::HttpClient* http, AnswerRules rules)
    : auth_(std::move(auth)), http_(http ? *http : web::SharedClient()), rules_(rules) {}

Result<web::HttpExchange> SignedClient::NewRequest(const SignedRequest& req) const {
    web::HttpExchange ex{.method = req.Sign.Method, .url = req.Url};
    ex.max_body = req.MaxBody;
    auto h = auth_->Authorization(req.Sign);
    if (!h) return Fail(Error::Wrap("Authorization", h.error()));
    for (auto& [n, v] : *h) ex.headers.emplace_back(n, v);
    ex.headers.insert(ex.headers.end(), req.Extra.begin(), req.Extra.end());
    return ex;
}

Result<web::HttpOutcome> SignedClient::Do(const Context* ctx, web::HttpExchange& ex) const {
    if (ctx)
        if (auto d = ApplyDeadline(*ctx, ex); !d) return Fail(Error::Wrap("Http", d.error()));
    web::HttpOutcome out = http_.Do(ex);
    if (!out.error.empty()) return Fail(Error::Wrap("Http", Error(out.error)));
    return out;
}

Result<web::HttpOutcome> SignedClient::Call(const Context* ctx, const SignedRequest& req) const {
    auto ex = NewRequest(req);
    if (!ex) return Fail(Error::Wrap("NewRequest", ex.error()));
    auto out = Do(ctx, *ex);
    // Do has already added its "Http" prefix, so the error passes unchanged; a signing refusal, by
    // contrast, reads "NewRequest: Authorization: ...".
    if (!out) return Fail(out.error());
    if (auto e = Check(*out); !e) return Fail(e.error());
    return out;
}

std::unique_ptr<BlobWriter> SignedClient::UploadWriter(web::HttpExchange ex, std::optional<Context> ctx) const {
    return std::make_unique<SharedWriter>(
        [this, ctx = std::move(ctx), ex = std::move(ex)](UploadBody& body) mutable -> Result<> {
            body.AttachTo(ex);
            // The deadline is applied when the request starts. For a held body that is at Close,
            // not when the writer was created.
            auto out = Do(ctx ? &*ctx : nullptr, ex);
            if (!out) return Fail(out.error());
            return Check(*out);
        });
}

Result<ObjectAttrs> AnswerAttributes(const web::HttpOutcome& out, std::string_view date_words) {
    ObjectAttrs a;
    a.ContentType = out.Header("Content-Type");
    if (auto len = ParseInt64(out.Header("Content-Length"))) a.Size = *len;
    std::string date = out.Header("Last-Modified");
    auto t = ParseHttpDate(date);
    if (!t) return Fail(Error::Wrap(std::string(date_words), Error("bad date \"" + date + "\"")));
    a.ModTime = *t;
    return a;
}

}  // namespace tavrin::sync::store
