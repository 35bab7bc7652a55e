// Reading the account service's answers that the account object passes on to the
// control centre.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/answers.h"

namespace tavrin::account {
namespace {

// Literal JSON answers go through the readers and come back either as one exact output text or as
// an error. The objects are compared byte for byte, so key order and defaults belong to the
// expected result. Input keys match in any letter case, missing ones become an empty string or
// zero, and a value of the wrong kind fails the whole answer.
TEST(AccountAnswers, DevicePageKeepsItsShapeWhateverTheServersLetterCase) {
    struct Case {
        const char* data;
        const char* want;  // nullptr: an error
    };
    // An empty list and a missing one both come out as null, not as []. A count written as 2.0 is
    // accepted and printed as 2, while 1.5 is refused, and the unknown key extra is dropped.
    const std::vector<Case> cases = {
        {R"({"list":[],"page":{"page_index":1,"page_size":10,"total":0}})",
         R"({"list":null,"Page":{"page_index":1,"page_size":10,"total":0}})"},
        {R"({})", R"({"list":null,"Page":{"page_index":0,"page_size":0,"total":0}})"},
        {R"({"List":[{"ID":"d","DeviceType":2.0,"extra":1}],"PAGE":{"TOTAL":1}})",
         R"({"list":[{"deviceCode":"","deviceModel":"","deviceType":2,"hostName":"","id":"d","osVersion":"","unionid":""}],)"
         R"("Page":{"page_index":0,"page_size":0,"total":1}})"},
        {R"({"list":{}})", nullptr},
        {R"({"list":[1]})", nullptr},
        {R"({"list":[{"deviceType":"phone"}]})", nullptr},
        {R"({"list":[{"deviceType":1.5}]})", nullptr},
        {R"({"page":[]})", nullptr},
        {R"([1,2])", nullptr},
        {"not json", nullptr},
    };
    for (const Case& c : cases) {
        auto got = DevicePageJSON(c.data);
        // The continue keeps error cases away from the code below, which dereferences got and
        // compares it with want.
        if (!c.want) {
            EXPECT_FALSE(got) << c.data << " gave " << got.value_or("");
            continue;
        }
        ASSERT_TRUE(got) << c.data << ": " << got.error().Text();
        EXPECT_EQ(*got, c.want) << c.data;
    }
}

TEST(AccountAnswers, ProfileSummaryInItsOwnOrder) {
    auto got = MeteInfoJSON(R"({"EMAIL":"e","Region":"CN","passwordempty":true,"nickname":"\u00e9"})");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, R"({"region":"CN","username":"","nickname":"é","phoneNumber":"","email":"e","profileImage":"",)"
                    R"("passwordEmpty":true,"encryptPhoneNumber":"","encryptEmail":""})");
    EXPECT_FALSE(MeteInfoJSON(R"({"passwordEmpty":"yes"})"));
    EXPECT_FALSE(MeteInfoJSON(R"({"email":5})"));
}

TEST(AccountAnswers, SingleFields) {
    EXPECT_EQ(AnswerString(R"({"ubid":"u-1"})", "UBID").value(), "u-1");
    EXPECT_EQ(AnswerString(R"({"UBID":null})", "UBID").value(), "");
    EXPECT_EQ(AnswerString(R"({"other":"x"})", "UBID").value(), "");
    EXPECT_FALSE(AnswerString(R"({"UBID":1})", "UBID"));
    EXPECT_FALSE(AnswerString(R"("text")", "UBID"));
    EXPECT_EQ(AnswerInt(R"({"CD":60})", "cd").value(), 60);
    // A whole number with a zero fraction is accepted here, whereas AnswerInt in helper::zelid
    // refuses 2.0.
    EXPECT_EQ(AnswerInt(R"({"cd":60.0})", "cd").value(), 60);
    EXPECT_FALSE(AnswerInt(R"({"cd":"60"})", "cd"));
    // The value is whole but far beyond the range of an integer type, so it must be an error and
    // not a converted number.
    EXPECT_FALSE(AnswerInt(R"({"cd":1e300})", "cd"));
}

}  // namespace
}  // namespace tavrin::account
