// The numbered error values: their codes, messages and JSON text, that values sharing a
// code stay apart, and the bus error every error turns into.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/bus/error.h"
#include "common/web/numbered_error.h"

using namespace tavrin;
using nlohmann::json;

namespace {

// Pins down the numbered errors that other code and bus clients see. A table pairs each fixed
// error object with its expected code and message, and the first two tests run over it to check
// the JSON text and the identity of the values. The rest build errors with errSt, wrap them and
// read them back, and GenErrorByErr is checked last as the step that turns any of these errors
// into a bus error.
struct Fixed {
    const Error* value;
    int code;
    const char* msg;
};

// The table holds pointers to the error objects themselves, not copies. Several codes are shared
// on purpose: 7501 stands in three rows and 7512 in two, so a code alone does not identify a row.
const std::vector<Fixed>& AllFixed() {
    static const std::vector<Fixed> all = {
        {&web::ErrParamInvalid, 7501, "param invalid"},
        {&web::ErrLoginExpired, 7502, "not login or login expired"},
        {&web::ErrAccessForbidden, 7503, "access forbidden"},
        {&web::ErrRecordNotExist, 7504, "record not exist"},
        {&web::ErrFileOpt, 7505, "file opt error"},
        {&web::ErrNetworkFail, 7506, "network error"},
        {&web::ErrOssOpt, 7507, "oss opt error"},
        {&web::ErrNoSpace, 7508, "no space available"},
        {&web::ErrNoSuchFile, 7509, "no such file or directory"},
        {&web::ErrFileSize, 7510, "file size illegally"},
        {&web::ErrMetadataCheck, 7511, "metadata check error"},
        {&web::ErrPathNotFile, 7512, "path or keys should be file"},
        {&web::ErrSwitchOff, 7516, "the config switch is off"},
        {&web::ErrLocalConfig, 7512, "local config file error"},
        {&web::ErrZelid, 7501, "zelid error"},
        {&web::ErrParamsFormat, 7501, "params format error"},
        {&web::ErrCaptchaTooFast, 7513, "send captcha too fast"},
        {&web::ErrCaptcha, 7514, "captcha error"},
        {&web::ErrNicknameIllegal, 7515, "nickname illegal error"},
        {&web::ErrRegionNotCN, 7517, "the region is not cn"},
        {&web::ErrNicknameOncePerDay, 7518, "nickname update once for one day"},
        {&web::ErrPhoneOrEmailExist, 7519, "phone or email exist"},
        {&web::ErrCodeCheck, 7521, "code check error"},
    };
    return all;
}

}  // namespace

TEST(ErrorValues, EachHasItsCodeMessageAndJsonTextInOrder) {
    for (const auto& f : AllFixed()) {
        SCOPED_TRACE(f.msg);
        EXPECT_EQ(f.value->Code(), f.code);
        EXPECT_EQ(f.value->Msg(), f.msg);
        // The expected text is put together without escaping, which works because no message in
        // the table holds a quote, a backslash or a control character.
        EXPECT_EQ(f.value->Text(), "{\"code\":" + std::to_string(f.code) + ",\"msg\":\"" + f.msg + "\",\"data\":null}");
    }
}

// Compares every value with every other, 23 x 23 = 529 pairs, both bare and wrapped. If Is went by
// the code, ErrParamInvalid would match ErrZelid, as both have 7501.
TEST(ErrorValues, ValuesSharingACodeStayDistinctThroughWrapping) {
    const auto& all = AllFixed();
    for (std::size_t i = 0; i < all.size(); ++i) {
        Error wrapped = Error::Wrap("while doing it", *all[i].value);
        for (std::size_t j = 0; j < all.size(); ++j) {
            SCOPED_TRACE(std::string(all[i].msg) + " vs " + all[j].msg);
            EXPECT_EQ(all[i].value->Is(*all[j].value), i == j);
            EXPECT_EQ(wrapped.Is(*all[j].value), i == j);
        }
    }
    // A value made per response with a fixed value's code is not that value.
    Error per_response = web::errSt{.Ret = 7519, .Msg = "phone or email exist", .Data = {{"phone", "x"}}}.ToError();
    EXPECT_FALSE(per_response.Is(web::ErrPhoneOrEmailExist));
}

TEST(ErrorValues, TextOfPlainAndWrappedErrorsIsUnchanged) {
    // An error without a number is written as its bare text; wrapping puts the context and a colon
    // in front and leaves the inner text alone, even when that is JSON.
    EXPECT_EQ(Error("boom").Text(), "boom");
    EXPECT_EQ(Error::Wrap("Backend", Error("refused")).Text(), "Backend: refused");
    EXPECT_EQ(Error::Wrap("Backend", web::ErrNetworkFail).Text(),
              "Backend: {\"code\":7506,\"msg\":\"network error\",\"data\":null}");
}

TEST(ErrorValues, TextStaysValidJsonWhateverTheMessageHolds) {
    std::string msg = "say \"hi\"\n\tback\\slash \xff end";
    Error e = web::errSt{.Ret = 7520, .Msg = msg, .Data = {{"b", 1}, {"a", {1, 2}}}}.ToError();
    // parse throws on malformed text, so an unescaped character in the message fails the test
    // here.
    json parsed = json::parse(e.Text());
    EXPECT_EQ(parsed["code"], 7520);
    // The byte 0xff is not valid UTF-8 and comes back as U+FFFD, while the quotes, newline, tab
    // and backslash survive unchanged.
    EXPECT_EQ(parsed["msg"], "say \"hi\"\n\tback\\slash \xEF\xBF\xBD end");
    EXPECT_EQ(parsed["data"], json({{"a", {1, 2}}, {"b", 1}}));
    EXPECT_TRUE(e.Text().starts_with("{\"code\":7520,\"msg\":")) << e.Text();
    // Object comparison ignores the order of keys, so the raw text is checked too: data was given
    // with b first and is written with a first.
    EXPECT_TRUE(e.Text().ends_with(",\"data\":{\"a\":[1,2],\"b\":1}}")) << e.Text();
}

TEST(ErrorValues, FieldsReadBackFromAnErrorValue) {
    // From finds the numbered value inside the wrapping, and Msg is the value's own message
    // without the "ctx" prefix. A plain error has no fields to give, so the last check expects no
    // result.
    auto v = web::errSt::From(Error::Wrap("ctx", web::errSt{.Ret = 7520, .Msg = "password error", .Data = {{"n", 3}}}.ToError()));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Ret, 7520);
    EXPECT_EQ(v->Msg, "password error");
    EXPECT_EQ(v->Data, json({{"n", 3}}));
    EXPECT_FALSE(web::errSt::From(Error("plain")));
}

TEST(GenErrorByErr, GivesTheFailedErrorWithTheValuesJson) {
    struct Case {
        const char* name;
        Error err;
        std::string message;
    };
    // Two rules show in these rows. An error with a numbered value inside keeps that value's code
    // and message, and the context is dropped: "refresh" does not appear. An error without one
    // gets code 7500 and its whole text as the message, context included: "Backend: refused".
    const std::vector<Case> cases = {
        {"fixed value", web::ErrSwitchOff, R"({"code":7516,"msg":"the config switch is off","data":null})"},
        {"value sharing a code", web::ErrParamsFormat, R"({"code":7501,"msg":"params format error","data":null})"},
        {"per-response value with data",
         web::errSt{.Ret = 7520, .Msg = "password error", .Data = {{"left", 2}}}.ToError(),
         R"({"code":7520,"msg":"password error","data":{"left":2}})"},
        {"plain error", Error("boom"), R"({"code":7500,"msg":"boom","data":null})"},
        {"wrapped plain error", Error::Wrap("Backend", Error("refused")),
         R"({"code":7500,"msg":"Backend: refused","data":null})"},
        {"wrapped value keeps its code", Error::Wrap("refresh", web::ErrLoginExpired),
         R"({"code":7502,"msg":"not login or login expired","data":null})"},
        {"plain error with quotes", Error("bad \"x\""), R"({"code":7500,"msg":"bad \"x\"","data":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bus::BusError b = bus::GenErrorByErr(c.err);
        EXPECT_EQ(b.name, "org.freedesktop.DBus.Error.Failed");
        // A missing text becomes an empty string, which matches none of the expected messages and
        // so fails the case.
        EXPECT_EQ(b.text.value_or(""), c.message);
    }
}
