// Reading fields out of the account server's answers.
#include <gtest/gtest.h>

#include "helper/zelid/answer_fields.h"

namespace tavrin::helper::zelid {
namespace {

// Small JSON texts are read by key through AnswerBool, AnswerString and AnswerInt, each returning
// a value or an error. A missing key gives false, an empty string or 0, while a value of another
// kind or a damaged text is an error, so a caller can tell absence from damage. AnswerBool also
// reads the bare text null as an object without fields.
TEST(AnswerFields, KeysMatchWithoutRegardToCase) {
    struct Case {
        const char* data;
        bool flag;
    };
    for (auto [data, flag] : std::vector<Case>{
             {R"({"flag":true})", true},
             {R"({"Flag":true})", true},
             {R"({"FLAG":true,"other":1})", true},
             {R"({"flag":true,"Flag":false})", false},  // the last match counts
             {R"({"flags":true})", false},
             {R"({})", false},
             {R"({"flag":null})", false},
             {"null", false},
         }) {
        auto r = AnswerBool(data, "flag");
        ASSERT_TRUE(r) << data << ": " << r.error().Text();
        EXPECT_EQ(*r, flag) << data;
    }
}

TEST(AnswerFields, Kinds) {
    EXPECT_EQ(AnswerString(R"({"ubid":"u-1"})", "UBID").value(), "u-1");
    EXPECT_EQ(AnswerString(R"({"zelid":"z"})", "ZELID").value(), "z");
    EXPECT_EQ(AnswerString(R"({})", "UBID").value(), "");
    EXPECT_EQ(AnswerInt(R"({"CD":60})", "cd").value(), 60);
    EXPECT_EQ(AnswerInt(R"({"cd":-1})", "cd").value(), -1);
    EXPECT_EQ(AnswerInt(R"({"x":1})", "cd").value(), 0);
}

TEST(AnswerFields, WrongKindsAndShapesAreErrors) {
    EXPECT_FALSE(AnswerBool(R"({"flag":"true"})", "flag"));
    EXPECT_FALSE(AnswerBool(R"({"flag":1})", "flag"));
    EXPECT_FALSE(AnswerString(R"({"UBID":5})", "UBID"));
    EXPECT_FALSE(AnswerInt(R"({"cd":1.5})", "cd"));
    // A fraction is refused even when it is zero, so 2.0 fails just as 1.5 does.
    EXPECT_FALSE(AnswerInt(R"({"cd":2.0})", "cd"));
    EXPECT_FALSE(AnswerInt(R"({"cd":"60"})", "cd"));
    // This is 2^64 - 1, more than a signed 64-bit integer can hold; it has to fail and not wrap to
    // a negative number.
    EXPECT_FALSE(AnswerInt(R"({"cd":18446744073709551615})", "cd"));
    EXPECT_FALSE(AnswerBool(R"("text")", "flag"));
    EXPECT_FALSE(AnswerBool(R"([true])", "flag"));
    EXPECT_FALSE(AnswerBool(R"({"flag":tru)", "flag"));
    EXPECT_FALSE(AnswerBool("", "flag"));
}

}  // namespace
}  // namespace tavrin::helper::zelid
