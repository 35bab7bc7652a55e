// How every record reader matches the keys of a text to its fields: a key names the field
// spelled exactly like it, or else the first one equal to it ignoring ASCII case; members
// are taken in document order, so of two members naming one field the later counts, and a
// null one leaves the field as it was. The web envelope keeps its own rule (an exactly
// spelled member wins wherever it stands), the account answers theirs (a null last match
// empties the field). The errors keep the wording each reader's callers have always seen.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "cloud/messages.h"
#include "cloud/switcher.h"
#include "cloud/whitelist.h"
#include "common/ascii_fold.h"
#include "common/json/record_json.h"
#include "common/web/response_st.h"
#include "daemon/session_data.h"
#include "helper/zelid/answer_fields.h"
#include "sync/modules/registry.h"

namespace tavrin {
namespace {

// Two fields whose keys differ only in case, and one more.
struct Pair {
    std::string lower;
    std::string upper;
    int64_t size = 0;

    // The order of this list matters: a key such as "Name" equals both names when folded and goes
    // to the first one listed, so lower gets it.
    static constexpr auto Fields() {
        return std::tuple{json::F("name", &Pair::lower), json::F("NAME", &Pair::upper), json::F("size", &Pair::size)};
    }
};

TEST(KeyMatching, ExactBeforeFoldedAndTheLaterMemberWins) {
    struct Case {
        const char* text;
        std::string lower, upper;
        int64_t size;
    };
    // In the row with "nAmE" and "NAME", the first key has no exact match and falls to lower,
    // while the second matches upper exactly, so both fields are filled. "SIZE" and "size" have
    // just one field to go to, so there the document order decides: 1 then 2 gives 2, and the
    // reverse gives 1.
    const Case cases[] = {
        {R"({"name":"a"})", "a", "", 0},
        {R"({"NAME":"a"})", "", "a", 0},  // exact: the second field, not the first folded one
        {R"({"Name":"a"})", "a", "", 0},  // folded only: the first field that folds alike
        {R"({"nAmE":"a","NAME":"b"})", "a", "b", 0},
        {R"({"name":"a","Name":"b"})", "b", "", 0},  // the later one, though folded
        {R"({"Name":"b","name":"a"})", "a", "", 0},
        {R"({"name":"a","name":"b"})", "b", "", 0},
        {R"({"name":"a","Name":"b","name":"c"})", "c", "", 0},
        {R"({"name":"a","NAme":null})", "a", "", 0},  // null leaves the field as it was
        {R"({"SIZE":1,"size":2})", "", "", 2},
        {R"({"size":2,"SIZE":1})", "", "", 1},
        {R"({"size ":1,"siz":2,"other":3})", "", "", 0},
        {"{\"\xC5\xBFize\":7}", "", "", 0},  // only ASCII letters fold: U+017F is not "s"
        {"{\"nam\xC3\x89\":\"x\"}", "", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto doc = json::ParseDoc(c.text);
        ASSERT_TRUE(doc);
        // A fresh record for each row, so a field that no member names must still hold its empty
        // or zero default.
        Pair p;
        // Unknown keys such as "other" are skipped and do not make the decoding fail.
        ASSERT_TRUE(json::DecodeDoc(*doc, p, json::kRecordFormat));
        EXPECT_EQ(p.lower, c.lower);
        EXPECT_EQ(p.upper, c.upper);
        EXPECT_EQ(p.size, c.size);
    }
}

TEST(KeyMatching, FoldingIsAsciiOnly) {
    // "@" and "`", like "[" and "{", lie 0x20 apart just outside the letters, so folding that
    // merely flips that bit would wrongly join them. The second bytes of the two accented letters,
    // 0x89 and 0xA9, differ in the same way. U+212A, the Kelvin sign, folds to "k" under Unicode
    // rules but must not here.
    const struct {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"Access_Token", "access_token", true}, {"ABC", "abc", true},        {"abc", "abd", false},
        {"abc", "abcd", false},                 {"", "", true},               {"@[`{", "@[`{", true},
        {"@", "`", false},                      {"[", "{", false},            {"\xC3\x89", "\xC3\xA9", false},
        {"\xE2\x84\xAA", "k", false},
    };
    for (const auto& c : cases) EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.same) << c.a << " ~ " << c.b;
}

// A name given twice in a map is one entry: the later value replaces the earlier whole.
TEST(KeyMatching, RepeatedMapEntriesAndFreeFormValuesKeepTheLastValue) {
    auto dock = sync::modules::NewRecord("dock");
    ASSERT_TRUE(dock->FromJSON(R"({"plugins":{"p":{"a":1,"x":{"k":1,"k":2}},"p":{"b":2}}})"));
    auto text = dock->ToJSON();
    ASSERT_TRUE(text);
    // Neither "a" nor "x" from the first "p" survives; merging the two entries would have kept
    // them beside "b".
    EXPECT_EQ(nlohmann::json::parse(*text)["plugins"], nlohmann::json::parse(R"({"p":{"b":2}})"));

    ASSERT_TRUE(dock->FromJSON(R"({"plugins":{"q":{"x":{"k":1,"K":3,"k":2}}}})"));
    text = dock->ToJSON();
    ASSERT_TRUE(text);
    // Inside a free-form value keys are compared exactly: "k" and "K" stay two entries, and the
    // repeated "k" ends as 2.
    EXPECT_EQ(nlohmann::json::parse(*text)["plugins"]["q"], nlohmann::json::parse(R"({"x":{"K":3,"k":2}})"));

    auto env = web::ParseResponseSt(R"({"data":{"a":1,"a":{"b":2}},"err":[{"c":1,"c":null}]})");
    ASSERT_TRUE(env) << env.error().Text();
    EXPECT_EQ(env->Data, nlohmann::json::parse(R"({"a":{"b":2}})"));
    // In free-form data a later null replaces the earlier value, unlike a record field, which a
    // null leaves as it was.
    EXPECT_EQ(env->Err, nlohmann::json::parse(R"([{"c":null}])"));

    cloud::SwitcherRecord sw;
    ASSERT_TRUE(cloud::DecodeSwitcher(R"({"appEnabled":{"/a":{"name":"x","show":true},"/a":{"icon":"i"}}})", sw));
    // Only the icon is set in the expected state, so the name and the show flag of the first "/a"
    // entry must be gone.
    EXPECT_EQ(sw.AppEnabled.at("/a"), (cloud::AppState {.Icon = "i"}));
}

template <class T>
std::string Outcome(const Result<T>& r) {
    // Success becomes "ok", so a text that a reader unexpectedly accepts shows up as a mismatch in
    // the error table.
    return r ? std::string("ok") : r.error().Text();
}

// The outcome of a decoder that reads a text over a record.
template <class Rec, class Decoder>
std::string Over(Decoder decode, const std::string& text) {
    // Each call decodes over a new record, so no row sees what another one left behind.
    Rec rec;
    return Outcome(decode(text, rec));
}

// A module record's field as written back, or the decoding error.
std::string ModuleField(const char* module, const std::string& text, const char* field) {
    auto rec = sync::modules::NewRecord(module);
    auto r = rec->FromJSON(text);
    if (!r) return "error: " + r.error().Text();
    auto out = rec->ToJSON();
    // dump() gives JSON text, so a string field comes back with its quotes, as in "later" quoted;
    // a field absent from the output comes back as null.
    return out ? nlohmann::json::parse(*out)[field].dump() : "error";
}

// One field of each reader's record, read from a text.
std::string AppearanceGtk(const std::string& text) { return ModuleField("appearance", text, "gtk"); }

std::string SessionOpenID(const std::string& text) {
    daemon::SessionRecord rec;
    auto r = daemon::DecodeSessionJSON(text, rec);
    // Returning the error text in place of the value makes a failed decoding readable in the
    // comparison.
    return r ? rec.OpenID : r.error().Text();
}

std::string MessageID(const std::string& text) {
    auto msgs = cloud::DecodeClientMsgs(text);
    // Anything but exactly one message gives a fixed text that no row expects, which also keeps
    // the index below in range.
    if (!msgs || msgs->size() != 1) return "not one message";
    return (*msgs)[0].Msgid;
}

std::string ContentAppID(const std::string& text) {
    // This decoder takes a parsed document, so the rows that use it must hold valid JSON.
    auto content = cloud::DecodeCloudContent(*json::ParseDoc(text));
    return content ? content->Appid : content.error().Text();
}

std::string WhiteItemName(const std::string& text) {
    auto items = cloud::DecodeWhiteItems(text);
    if (!items || items->size() != 1) return "not one item";
    return (*items)[0].Name;
}

std::string CachedPathOfID(const std::string& text) {
    cloud::WhiteListData wl;
    auto r = cloud::DecodeWhiteList(text, wl);
    // Indexing the map gives an empty path when "id" is missing, which no row expects.
    return r ? wl.Path["id"] : r.error().Text();
}

std::string MasterSwitch(const std::string& text) {
    cloud::SwitcherRecord rec;
    auto r = cloud::DecodeSwitcher(text, rec);
    // The flag is turned into a word so that this reader fits the table of functions returning
    // strings.
    return r ? (rec.Enabled ? "on" : "off") : r.error().Text();
}

std::string AnswerUBID(const std::string& text) {
    auto v = helper::zelid::AnswerString(text, "UBID");
    return v ? *v : v.error().Text();
}

TEST(KeyMatching, EveryRecordReaderLetsTheLaterMemberWin) {
    // Several readers get the same pair of spellings in both orders, which separates this rule
    // from one that prefers the exact key. For messages, "msgid":"1" then "MSGID":"2" gives 2, and
    // the reverse gives 1; a reader preferring the exact spelling would give 1 both times.
    const struct {
        std::string (*read)(const std::string&);
        std::string text;
        std::string want;
    } cases[] = {
        {AppearanceGtk, R"({"gtk":"exact","GTK":"later"})", R"("later")"},
        {AppearanceGtk, R"({"GTK":"folded","gtk":"later"})", R"("later")"},
        {AppearanceGtk, R"({"gtk":"a","Gtk":null})", R"("a")"},
        {SessionOpenID, R"({"openid":"a","OpenID":"b","openid":"c"})", "c"},
        {SessionOpenID, R"({"OPENID":"b","openid":"a"})", "a"},
        {SessionOpenID, R"({"openid":"b","OPENID":"a"})", "a"},
        {MessageID, R"([{"msgid":"1","MSGID":"2"}])", "2"},
        {MessageID, R"([{"MSGID":"2","msgid":"1"}])", "1"},
        {ContentAppID, R"({"appid":"x","APPID":"y"})", "y"},
        {ContentAppID, R"({"APPID":"y","AppId":"x"})", "x"},
        {WhiteItemName, R"([{"name":"a","NAME":"b"}])", "b"},
        {CachedPathOfID, R"({"path":{"id":"/a"},"PATH":{"id":"/b"}})", "/b"},
        {MasterSwitch, R"({"enabled":false,"ENABLED":true})", "on"},
        {MasterSwitch, R"({"ENABLED":true,"enabled":false})", "off"},
        {AnswerUBID, R"({"ubid":"a","UBID":"b","ubid":"c"})", "c"},
        {AnswerUBID, R"({"ubid":"a","UBID":null})", ""},  // this reader's own rule: the last match, even null
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.want) << c.text;
}

TEST(KeyMatching, TheEnvelopePrefersTheExactlySpelledMember) {
    // Here "code" is the exact spelling and beats the others from either side. Order matters only
    // among members of the same rank: with "code" 2, "code" 4 and "Code" 1 the exact ones leave 4,
    // and with no exact one "CODE" 1 then "Code" 2 gives 2.
    const struct {
        const char* body;
        int64_t code;
    } cases[] = {
        {R"({"Code":1,"code":2})", 2},
        {R"({"code":2,"Code":1})", 2},
        {R"({"code":2,"Code":1,"CODE":3})", 2},
        {R"({"code":2,"code":4,"Code":1})", 4},
        {R"({"CODE":1,"Code":2})", 2},  // none exact: the later one
        {R"({"Code":2,"CODE":1})", 1},
        {R"({"code":5,"Code":"not a number"})", 5},  // a member that does not count is not read
    };
    for (const auto& c : cases) {
        auto r = web::ParseResponseSt(c.body);
        // For the last row, success itself is part of the check: reading the text in "Code" as a
        // number would have been an error.
        ASSERT_TRUE(r) << c.body << ": " << r.error().Text();
        EXPECT_EQ(r->Code, c.code) << c.body;
    }
}

TEST(KeyMatching, ErrorsKeepEachReadersWording) {
    // These adapters bring decoders with different signatures and result types down to one string
    // per text, so a single table can hold them all.
    auto session = [](const char* t) { return Over<daemon::SessionRecord>(daemon::DecodeSessionJSON, t); };
    auto renewal = [](const char* t) { return Over<daemon::RefreshSessData>(daemon::DecodeRefreshSessData, t); };
    auto messages = [](const char* t) { return Outcome(cloud::DecodeClientMsgs(t)); };
    auto content = [](const char* t) { return Outcome(cloud::DecodeUserContent(*json::ParseDoc(t))); };
    auto items = [](const char* t) { return Outcome(cloud::DecodeWhiteItems(t)); };
    auto cache = [](const char* t) { return Over<cloud::WhiteListData>(cloud::DecodeWhiteList, t); };
    auto switches = [](const char* t) { return Over<cloud::SwitcherRecord>(cloud::DecodeSwitcher, t); };
    auto envelope = [](const char* t) { return Outcome(web::ParseResponseSt(t)); };
    // Most messages name the field as the record declares it, whatever the text wrote: "UID" is
    // reported as uid and "OptType" as optType. The white list cache and the switcher's app states
    // quote the text's own key instead, hence WhiteList.LIST and appState.NAME.
    const struct {
        // A number that does not fit its field is worded like a wrong type: 1.5 for an int64 and
        // 300 for content_type are both reported as "number". When two members are wrong, the
        // earlier one is reported, as with "UID" before "username".
        std::string got, want;
    } cases[] = {
        {ModuleField("dock", R"({"Icon_Size":"x"})", "icon_size"),
         R"(error: json: cannot unmarshal string into field "icon_size" of type uint32)"},
        {ModuleField("audio", R"({"soundeffect":[]})", "soundeffect"),
         R"(error: json: cannot unmarshal array into field "soundeffect" of type object)"},
        {ModuleField("power", "[]", "version"), R"(error: json: cannot unmarshal array into field "power" of type object)"},
        {session(R"({"UID":1,"username":true})"), "json: cannot unmarshal number into field SessionData.uid of type string"},
        {session(R"({"file_size_max":1.5})"), "json: cannot unmarshal number into field SessionData.file_size_max of type int64"},
        {session("[1]"), "json: cannot unmarshal array into value of type SessionData"},
        {session(R"({"expiry":5})"), "parsing time of expiry: not a quoted text"},
        {renewal(R"({"info":"x"})"), "json: cannot unmarshal string into value of type IsLoginInfo"},
        {renewal(R"({"info":{"TimeOut":"1"}})"), "json: cannot unmarshal string into field IsLoginInfo.TimeOut of type int64"},
        {messages(R"([{"MSGID":5}])"), "json: cannot unmarshal number into ClientMsg.msgid"},
        {messages(R"([{"content_type":300}])"), "json: cannot unmarshal number into ClientMsg.content_type"},
        {messages(R"([null])"), "json: cannot unmarshal null into ClientMsg"},
        {messages(R"({})"), "json: cannot unmarshal object into []ClientMsg"},
        {content(R"({"OptType":"1"})"), "json: cannot unmarshal string into MsgUserContent.optType"},
        {content(R"([])"), "json: cannot unmarshal array into MsgUserContent"},
        {items(R"([{"Show_Switcher":"yes"}])"), "json: cannot unmarshal string into WhiteItem.show_switcher"},
        {items(R"([null])"), "json: cannot unmarshal null into WhiteItem"},
        {items("null"), "json: cannot unmarshal null into []WhiteItem"},
        {cache(R"({"LIST":[]})"), "json: cannot unmarshal array into WhiteList.LIST"},
        {cache(R"({"list":{"/a":null}})"), "json: cannot unmarshal null into WhiteItem"},
        {cache(R"({"path":{"id":null}})"), "json: cannot unmarshal into WhiteList.path"},
        {switches(R"({"LastSyncTime":"x","enabled":true})"), "json: cannot unmarshal string into Switcher.lastSyncTime"},
        {switches(R"({"appEnabled":{"/a":{"NAME":1}}})"), "json: cannot unmarshal number into appState.NAME"},
        {switches(R"({"appEnabled":{"/a":5}})"), "json: cannot unmarshal into appState"},
        {switches(R"({"appEnabled":[]})"), "json: cannot unmarshal array into Switcher.appEnabled"},
        {switches("[]"), "json: cannot unmarshal array into Switcher"},
        {envelope(R"({"Result":"yes"})"), R"(cannot decode string into field "result")"},
        {envelope("[]"), R"(cannot decode array into field "envelope")"},
    };
    // The whole text is compared, so a change of prefix, type name or quoting in a reader fails
    // here. Null is refused as a list element and as the white items list itself, although it is
    // harmless as the value of an ordinary record field.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace tavrin
