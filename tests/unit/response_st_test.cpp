// Decoding the services' envelope and writing answers back out as JSON.
#include <gtest/gtest.h>

#include "common/json/json_text.h"
#include "common/web/response_st.h"

using namespace tavrin;
using Json = nlohmann::json;

TEST(ResponseSt, DecodesEnvelopes) {
    // An absent member and a null one give the same result: false, 0, an empty message or null
    // data.
    struct Case {
        const char* name;
        std::string body;
        bool result;
        int64_t code;
        std::string msg;
        Json data;
    };
    // The JSON library reads {{"a", 1}} as an object, because its element is a pair that starts
    // with a string, and {1} as an array. Member names match without regard to case, but an exact
    // match takes precedence: {"Code":1,"code":2} gives 2.
    const std::vector<Case> cases = {
        {"full", R"({"result":true,"code":0,"msg":"ok","data":{"a":1},"err":"x"})", true, 0, "ok", {{"a", 1}}},
        {"failure", R"({"result":false,"code":10016,"msg":"wrong password"})", false, 10016, "wrong password", nullptr},
        {"no data member", R"({"result":true})", true, 0, "", nullptr},
        {"null members", R"({"result":null,"code":null,"msg":null,"data":null})", false, 0, "", nullptr},
        {"body null", "null", false, 0, "", nullptr},
        {"member names in other case", R"({"Result":true,"CODE":7,"Msg":"m","Data":[1]})", true, 7, "m", {1}},
        {"exact name wins", R"({"Code":1,"code":2})", false, 2, "", nullptr},
        {"unknown members ignored", R"({"result":true,"extra":{"deep":[{"x":"y"}]}})", true, 0, "", nullptr},
        {"surrounding white space", " \n{\"result\":true}\t", true, 0, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = web::ParseResponseSt(c.body);
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(r->Result, c.result);
        EXPECT_EQ(r->Code, c.code);
        EXPECT_EQ(r->Message, c.msg);
        EXPECT_EQ(r->Data, c.data);
    }
}

TEST(ResponseSt, RefusesWhatDoesNotDecodeWithoutQuotingTheBody) {
    // Several bodies carry the word "secret" where a careless message might quote them. The
    // numeric rows fail on range or form: 99999999999999999999 does not fit in 64 bits, 1e400
    // overflows a double, and 10016.5 is not whole. The depth row is one level over the limit.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"html", "<html>secret-page</html>"},
        {"truncated", R"({"result":true,"data":{"token":"secret-tok)"},
        {"trailing garbage", R"({"result":true} secret-x)"},
        {"array", "[1,2]"},
        {"result not a bool", R"({"result":"secret-yes"})"},
        {"code a fraction", R"({"code":10016.5})"},
        {"code beyond 64 bits", R"({"code":99999999999999999999})"},
        {"msg not a string", R"({"msg":{"secret":1}})"},
        {"data number out of range", R"({"result":true,"data":[1e400]})"},
        {"too deep", std::string(web::kMaxAnswerDepth + 1, '[') + std::string(web::kMaxAnswerDepth + 1, ']')},
        {"invalid utf-8 in a string", "{\"msg\":\"secret-\xff\"}"},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        auto r = web::ParseResponseSt(body);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Text().find("secret"), std::string::npos) << r.error().Text();
        EXPECT_FALSE(r.error().Numbered());
    }
}

TEST(ResponseSt, DeepButAllowedNestingDecodesAndWritesBack) {
    // The enclosing object takes one level, so kMaxAnswerDepth - 1 arrays reach the limit exactly.
    // Only the data is written back, hence two brackets for each array: a limit of 3 would give
    // "[[]]", 4 characters.
    std::string body = "{\"result\":true,\"data\":" + std::string(web::kMaxAnswerDepth - 1, '[') +
                       std::string(web::kMaxAnswerDepth - 1, ']') + "}";
    auto r = web::ParseResponseSt(body);
    ASSERT_TRUE(r) << r.error().Text();
    auto text = tavrin::json::MarshalJSON(r->Data);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 2u * (web::kMaxAnswerDepth - 1));
}

TEST(MarshalJSON, WritesSortedKeysAndWholeNumbersWithoutFraction) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Integers must not pass through a double: -9007199254740993 is one beyond 2^53 in size and
    // would be rounded, and 12345678901234567890 fits only an unsigned 64-bit type. Doubles with a
    // whole value lose their fraction, so 3.0 becomes 3 and -0.0 becomes 0, yet 1e300 keeps its
    // exponent. Angle brackets and ampersands are not escaped.
    for (const Case& c : {
             Case{R"({"z":1,"a":{"y":[3.0,2.5,-0.0],"b":null}})", R"({"a":{"b":null,"y":[3,2.5,0]},"z":1})"},
             Case{R"(12345678901234567890)", R"(12345678901234567890)"},
             Case{R"(-9007199254740993)", R"(-9007199254740993)"},
             Case{R"(1e300)", R"(1e+300)"},
             Case{R"("<tag>&")", R"("<tag>&")"},
         }) {
        SCOPED_TRACE(c.in);
        auto text = tavrin::json::MarshalJSON(Json::parse(c.in));
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.out);
    }
    // JSON has no form for NaN or infinity. The JSON library's own dump would write null for them,
    // whereas MarshalJSON has to fail, even when the value sits inside an object or array.
    EXPECT_FALSE(tavrin::json::MarshalJSON(Json{{"x", std::nan("")}}));
    EXPECT_FALSE(tavrin::json::MarshalJSON(Json::array({1.0, HUGE_VAL})));
}
