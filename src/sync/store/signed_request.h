// The request side of the drivers whose requests the Authorizer hook signs: an exchange
// whose headers are the ones the hook returns, sent under the operation's deadline, and an
// answer told apart as success, a missing object or a service error by the service's own
// rules. A driver keeps only where a request goes, what gets signed and how its service
// words answers and listings.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/web/http_client.h"
#include "sync/store/authorizer.h"
#include "sync/store/bucket.h"

namespace tavrin::sync::store {

// How one service's answers read. CheckAnswer asks Ok first, then Missing, then Describe.
struct AnswerRules {
    bool (*Ok)(const web::HttpOutcome& out);
    // The object (or directory) does not exist.
    bool (*Missing)(const web::HttpOutcome& out);
    // The service's text for any other answer; a failure is passed on as it is.
    Result<std::string> (*Describe)(const web::HttpOutcome& out);
};

// Success; "API: Not Found" carrying ErrNotFound; or "API: <the service's text>".
Result<> CheckAnswer(const web::HttpOutcome& out, const AnswerRules& rules);

// One request as a driver describes it: where it goes, what the hook signs (the method
// included), and headers sent after the signed ones.
struct SignedRequest {
    std::string Url;
    AuthOptions Sign;
    std::vector<std::pair<std::string, std::string>> Extra;
    // The cap on the answer's body (web::HttpExchange::max_body); zero: none.
    std::size_t MaxBody = 0;
};

class SignedClient {
public:
    // `http` null: the shared client.
    SignedClient(std::shared_ptr<Authorizer> auth, web::HttpClient* http, AnswerRules rules);

    // The exchange of a request, or the hook's refusal as "Authorization: ...".
    Result<web::HttpExchange> NewRequest(const SignedRequest& req) const;
    // Sends the exchange, limited to the context's time left when there is a context.
    // Fails ("Http: ...") only when no answer came; the answer is not checked.
    Result<web::HttpOutcome> Do(const Context* ctx, web::HttpExchange& ex) const;
    Result<> Check(const web::HttpOutcome& out) const { return CheckAnswer(out, rules_); }
    // NewRequest (its failure as "NewRequest: ..."), Do, then Check: the answer of a
    // request that succeeded.
    Result<web::HttpOutcome> Call(const Context* ctx, const SignedRequest& req) const;
    // A writer that sends `ex` with the written body and checks the answer, under the
    // context's deadline when there is one. The writer must not outlive this client.
    std::unique_ptr<BlobWriter> UploadWriter(web::HttpExchange ex, std::optional<Context> ctx) const;

private:
    std::shared_ptr<Authorizer> auth_;
    web::HttpClient& http_;
    AnswerRules rules_;
};

// What the standard headers of an answer about an object say: Content-Type,
// Content-Length (when it is a number) and Last-Modified, whose absence or bad form fails
// as "<date_words>: bad date \"...\"".
Result<ObjectAttrs> AnswerAttributes(const web::HttpOutcome& out, std::string_view date_words);

}  // namespace tavrin::sync::store
