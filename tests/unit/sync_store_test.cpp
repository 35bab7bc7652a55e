// The store's naming rules, content sniffing, and the UpYun and UCloud answer readers.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "sync/store/mime_sniff.h"
#include "sync/store/shared_writer.h"
#include "sync/store/storage.h"
#include "sync/store/ucloud/ucloud_bucket.h"
#include "sync/store/upyun/upyun_bucket.h"
#include "sync/store/upyun/upyun_errors.h"

namespace tavrin::sync::store {
namespace {

// The bucket argument is null, so the result can answer naming questions through ToPath and refuse
// bad keys, but a call that reaches the bucket would dereference nothing.
Storage Store(const std::string& prefix) { return Storage("tok", prefix, nullptr, nullptr); }

// The path is built by joining prefix and key, cleaning the result, and then adding "." and the
// version if there is one. "P/" with "/dock" collapses its run of slashes to "P/dock", and three
// empty strings give "" rather than ".". ToPath does not refuse a key that climbs out: "a/b" with
// "../c" cleans to "a/c". That refusal belongs to Set, Get and Remove, tested further down.
TEST(StoreNaming, ToPathJoinsCleansAndAppendsTheVersion) {
    struct Case {
        std::string prefix, key, version, want;
    } cases[] = {
        {"P", "dock", "17000000000001", "P/dock.17000000000001"},
        {"P", "dock", "", "P/dock"},
        {"P/", "/dock", "", "P/dock"},
        {"a//b", "c/./d", "", "a/b/c/d"},
        {"a/b", "../c", "", "a/c"},
        {"", "dock", "", "dock"},
        {"", "", "", ""},
        {"P", "", "", "P"},
        {"P", "background/files/x.png", "V", "P/background/files/x.png.V"},
    };
    for (const auto& c : cases) EXPECT_EQ(Store(c.prefix).ToPath(c.key, c.version), c.want) << c.prefix << " + " << c.key;
}

// The rule goes by length alone: a dot plus 14 characters, found in the last path element, is cut
// off as the version. An extension of another length stays in the key, so a key whose own
// extension happened to have 15 characters would be read back as versioned. A path outside the
// prefix, such as "Q/dock" under "P", comes back whole as the key.
TEST(StoreNaming, ReadBackTakesAVersionOnlyFromA15CharacterExtension) {
    struct Case {
        std::string prefix, path, key, version;
    } cases[] = {
        {"P", "P/dock.17000000000001", "dock", "17000000000001"},
        {"P", "P/dock", "dock", ""},
        {"P", "P/dock.1700000000000", "dock.1700000000000", ""},      // 14 with the dot
        {"P", "P/dock.170000000000012", "dock.170000000000012", ""},  // 16 with the dot
        {"P", "P/a.17000000000001/dock", "a.17000000000001/dock", ""},  // dot before the last "/"
        {"P", "P/background/files/x.png.17000000000001", "background/files/x.png", "17000000000001"},
        {"", "dock.17000000000001", "dock", "17000000000001"},
        {"P", "P", "", ""},  // the prefix alone: nothing left, no read past the end
        {"P", "Q/dock", "Q/dock", ""},
    };
    for (const auto& c : cases) {
        auto [key, version] = ParseObjectPath(c.prefix, c.path);
        EXPECT_EQ(key, c.key) << c.path;
        EXPECT_EQ(version, c.version) << c.path;
    }
}

// A bucket held in a map, listing every object under the asked prefix on one page.
class MapBucket final : public Bucket {
public:
    // Tests fill this map directly, since NewTypedWriter below only fails. The map holds full
    // object paths, prefix and version included, not the keys that callers of Storage use.
    std::map<std::string, std::string> objects;

    // The match is on plain leading text, so asking for "users/1/dock" would list
    // "users/1/dockbar.…" as well; telling the two keys apart is left to the caller. No next-page
    // token is set, which is what ends the listing after one page.
    Result<ListPage> ListPaged(const Context&, const ListPageOptions& opts) override {
        ListPage page;
        for (const auto& [k, v] : objects)
            if (k.starts_with(opts.Prefix)) page.Objects.push_back({.Key = k, .Size = static_cast<int64_t>(v.size())});
        return page;
    }
    Result<ObjectAttrs> Attributes(const Context&, const std::string& key) override {
        // The check must come before objects[key], because operator[] on a map inserts a missing
        // key, and the object would then appear to exist in later calls.
        if (!objects.contains(key)) return Fail(ErrNotFound);
        return ObjectAttrs {.Size = static_cast<int64_t>(objects[key].size())};
    }
    // The offset and length are ignored and the whole object is returned, so this fake suits tests
    // that read objects in full but cannot show that a range is honoured.
    Result<ObjectReader> NewRangeReader(const Context&, const std::string& key, int64_t, int64_t) override {
        if (!objects.contains(key)) return Fail(ErrNotFound);
        return ObjectReader {.Attributes = {.Size = static_cast<int64_t>(objects[key].size())}, .Body = objects[key]};
    }
    Result<std::unique_ptr<BlobWriter>> NewTypedWriter(const Context&, const std::string&, const std::string&,
                                                       const WriterOptions&) override {
        return Fail("not used");
    }
    Result<> Delete(const Context&, const std::string& key) override {
        // Erasing a missing key does nothing, so deleting an absent object succeeds here, unlike
        // the two reads above, which report ErrNotFound.
        objects.erase(key);
        return {};
    }
};

// Whatever form the account's prefix comes in, the versions written under it (at the
// cleaned path) are found again when listed: otherwise every "latest" read misses and
// every run is a first synchronisation.
TEST(StoreNaming, VersionsRoundTripThroughTheListingForEveryPrefixForm) {
    for (const std::string& prefix : std::vector<std::string> {"users/1", "users/1/", "./users/1", "users//1", "/users/1", "users/./1/", "/", ""}) {
        SCOPED_TRACE(prefix);
        auto owned = std::make_unique<MapBucket>();
        // The reference is taken before ownership moves into the Storage. Moving a unique_ptr
        // leaves the object where it is, so the test can go on adding objects through it while s
        // is alive.
        MapBucket& bucket = *owned;
        Storage s("tok", prefix, std::move(owned), nullptr);
        // ToPath supplies the stored path, so the objects sit at the cleaned form of the prefix
        // while s was built with the raw one. "./users/1" and "users//1" both store under
        // "users/1/".
        bucket.objects[s.ToPath("dock", "17000000000001")] = "old";
        bucket.objects[s.ToPath("dock", "17000000000002")] = "new";
        // This version is the highest of the three, so if "dockbar" were mistaken for "dock" the
        // latest version would come out as 17000000000009 and the check below would fail.
        bucket.objects[s.ToPath("dockbar", "17000000000009")] = "another key";
        auto latest = s.Latest(Context::Background(), "dock");
        ASSERT_TRUE(latest) << latest.error().Text();
        EXPECT_EQ(*latest, "17000000000002");
        // Without options Get asks for the bare path of "dock", and only versioned paths were
        // stored. It must fail rather than fall back to the newest version.
        auto got = s.Get(Context::Background(), "dock", nullptr);
        EXPECT_FALSE(got) << "the unversioned object does not exist";
        GetOptions opts {.Version = "latest"};
        auto read = s.Get(Context::Background(), "dock", &opts);
        ASSERT_TRUE(read) << read.error().Text();
        EXPECT_EQ(std::string(read->Content.begin(), read->Content.end()), "new");
    }
    // "users/1" is the leading text of "users/10", but the next character is "0" and not "/", so
    // the prefix is not removed. The version is still cut off, as the two steps are independent.
    EXPECT_EQ(ParseObjectPath("users/1", "users/10/dock.17000000000001").first, "users/10/dock")
        << "a longer element that starts like the prefix is not under it";
}

TEST(StoreNaming, KeysThatLeaveThePrefixAreRefusedBeforeAnyRequest) {
    Storage s = Store("users/1");  // no bucket: a request would crash
    // The first two keys would leave the prefix once cleaned: "../2/dock" under "users/1" becomes
    // "users/2/dock", another prefix's object. The rest would stay inside or name nothing, but
    // they are not in clean form, and are refused instead of being silently rewritten to a
    // different key.
    for (const char* key : {"../2/dock", "a/../../x", "a//b", "/abs", "dir/", "", "./x"}) {
        SCOPED_TRACE(key);
        auto set = s.Set(Context::Background(), key, "x");
        ASSERT_FALSE(set);
        EXPECT_TRUE(set.error().Text().starts_with("invalid key")) << set.error().Text();
        EXPECT_FALSE(s.Get(Context::Background(), key));
        EXPECT_FALSE(s.Remove(Context::Background(), key));
    }
}

// Leading blanks are skipped before a markup tag is looked for, and the tag must be properly
// ended, so "<html>" is HTML while "<htmlx" is plain text. One control byte, as in "ab\x01", turns
// otherwise plain text into octet-stream. Samples with zero bytes carry an explicit length, since
// a string built from a bare literal would stop at the first zero. The MP4 literal is split after
// \x18 because the "f" that follows would be read as another hex digit.
TEST(ContentSniffing, FollowsTheStandardTable) {
    struct Case {
        std::string data, want;
    } cases[] = {
        {"", "text/plain; charset=utf-8"},
        {"{\"dock\":1}", "text/plain; charset=utf-8"},
        {"  <!DOCTYPE html><p>", "text/html; charset=utf-8"},
        {"<html>", "text/html; charset=utf-8"},
        {"<htmlx", "text/plain; charset=utf-8"},
        {"\n<?xml version", "text/xml; charset=utf-8"},
        {"%PDF-1.4", "application/pdf"},
        {std::string("\xFE\xFF", 2), "text/plain; charset=utf-16be"},
        {std::string("\xEF\xBB\xBFx", 4), "text/plain; charset=utf-8"},
        {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
        {std::string("\xFF\xD8\xFF\xE0", 4), "image/jpeg"},
        {"GIF89a...", "image/gif"},
        {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
        {std::string("\x1F\x8B\x08\0", 4), "application/x-gzip"},
        {std::string("PK\x03\x04", 4), "application/zip"},
        {std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24), "video/mp4"},
        {std::string("ab\x01", 3), "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
    // Only the first 512 bytes count.
    EXPECT_EQ(DetectContentType(std::string(512, 'a') + std::string("\x01", 1)), "text/plain; charset=utf-8");
}

TEST(UpyunErrors, TableHasEveryRowAndTheTellingDescriptions) {
    // The exact size catches a row lost or added by accident, so a deliberate change to the table
    // has to change this number too.
    EXPECT_EQ(upyun::ErrorTable().size(), 193u);
    // An empty code and an unlisted code give different answers: "unknown" for the first, and an
    // empty string for the second, as the last loop of this test checks.
    EXPECT_EQ(upyun::ErrorDescription(""), "unknown");
    EXPECT_EQ(upyun::ErrorDescription("40400001"), "file or directory not found");
    EXPECT_EQ(upyun::ErrorDescription("40100005"), "signature error");
    EXPECT_EQ(upyun::ErrorDescription("40300006"), "authorization has expired");
    EXPECT_EQ(upyun::ErrorDescription("40100012"), "bucket not exist");
    EXPECT_EQ(upyun::ErrorDescription("42900001"), "too many requests");
    for (const char* c : {"40000038", "40010033", "40011062", "50300043", "50300020"})
        EXPECT_FALSE(upyun::ErrorDescription(c).empty()) << c;
    // Codes close to listed ones must not match: 40000038 has a description and 40000039 has none,
    // so the lookup is exact and not by range or leading digits.
    for (const char* c : {"40000039", "50300004", "50300019", "50300037", "x"}) EXPECT_EQ(upyun::ErrorDescription(c), "") << c;
}

// Each row is a name, a type, a size and a time, separated by tabs. "launcher" is dropped because
// it does not begin with "dock", while "dockbar" stays although it is another key, since the match
// is only on leading text. The quoted name shows that a doubled quote becomes one quote, and the
// same row shows that a CRLF ending and a blank line are accepted.
TEST(UpyunListing, KeepsNamesOfTheNamePartUnderTheDirectory) {
    auto objs = upyun::ParseListing("dock.17000000000001\tN\t12\t1700000000\n"
                                    "launcher\tN\t3\t1700000001\n"
                                    "\"dock\"\"q\"\tN\t0\t5\r\n\n"
                                    "dockbar\tF\t0\t7\n",
                                    "a/b/", "dock");
    ASSERT_TRUE(objs) << objs.error().Text();
    ASSERT_EQ(objs->size(), 3u);
    EXPECT_EQ((*objs)[0].Key, "a/b/dock.17000000000001");
    EXPECT_EQ((*objs)[0].Size, 12);
    EXPECT_EQ((*objs)[1].Key, "a/b/dock\"q");
    EXPECT_EQ((*objs)[2].Key, "a/b/dockbar");
}

TEST(UpyunListing, MalformedBodiesFailWithTheirTexts) {
    struct Case {
        std::string body, want;
    } cases[] = {
        {"dock\tN\t12\n", "Parse List: bad result"},
        {"dock\tN\t12\t1\textra\n", "Parse List: bad result"},
        {"dock\tN\tbig\t1\n", "Parse file size: bad size \"big\""},
        {"dock\tN\t1\tsoon\n", "Parse file date: bad date \"soon\""},
        {"dock\tN\t1\t99999999999999999\n", "Parse file date: bad date \"99999999999999999\""},
        {"do\"ck\tN\t1\t1\n", "Parse List: line 1: bare \" in non-quoted-field"},
        {"\"dock\tN\t1\t1\n", "Parse List: line 2: extraneous or missing \" in quoted-field"},
    };
    for (const auto& c : cases) {
        // With an empty directory and name part, the name filter has no reason to skip a row
        // before its fields are checked.
        auto r = upyun::ParseListing(c.body, "", "");
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().Text(), c.want);
    }
}

TEST(UcloudAnswers, ListingAndErrorBodies) {
    auto page = ucloud::DecodeListing(
        R"({"NextMarker":"m2","DataSet":[{"FileName":"P/dock.17000000000001","Size":5,"ModifyTime":1700000000}]})");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->NextPageToken, "m2");
    ASSERT_EQ(page->Objects.size(), 1u);
    EXPECT_EQ(page->Objects[0].Key, "P/dock.17000000000001");
    EXPECT_EQ(page->Objects[0].Size, 5);
    EXPECT_EQ(ucloud::DecodeRespError(R"({"retcode":15000,"errmsg":"T"})").value_or("?"), "15000: T");
    // A field of the wrong JSON type fails the whole listing instead of being read as empty or
    // zero. Treating it as empty would make a broken answer look like a bucket without objects.
    for (const char* bad : {"[]", "{\"DataSet\":{}}", "{\"DataSet\":[{\"Size\":\"5\"}]}", "{\"NextMarker\":1}", "{"})
        EXPECT_FALSE(ucloud::DecodeListing(bad)) << bad;
}

TEST(SharedWriter, DeliversTheUploadOutcomeExactlyOnce) {
    // The request reads the whole body, then fails: Close reports that failure.
    std::string seen;
    // The four-byte buffer is smaller than the 11 bytes written, so a single Write has to be
    // served over at least three reads. A read of zero bytes is the end of the body, and a failed
    // read also leaves the loop.
    SharedWriter failing([&](BlobPipe& p) -> Result<> {
        char buf[4];
        while (auto n = p.Read(buf, sizeof buf)) {
            if (*n == 0) break;
            seen.append(buf, *n);
        }
        return Fail("API: 500: boom");
    });
    // The write succeeds even though the upload is going to fail, because the request returns its
    // error only after it has seen the end of the body, and that end comes from Close.
    ASSERT_TRUE(failing.Write("hello world"));
    auto closed = failing.Close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().Text(), "API: 500: boom");
    EXPECT_EQ(seen, "hello world");

    // The request gives up before reading: the pending write returns its error rather
    // than waiting forever, and Close gives the same one without waiting for a second.
    SharedWriter refused([](BlobPipe&) -> Result<> { return Fail("Http: refused"); });
    auto w = refused.Write("data");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), "Http: refused");
    EXPECT_EQ(refused.Close().error().Text(), "Http: refused");

    // Success is returned only at a clean end of the body. A failed read leaves the loop and
    // reports "aborted", so an interrupted body cannot pass for a complete one.
    SharedWriter ok([](BlobPipe& p) -> Result<> {
        char buf[64];
        while (auto n = p.Read(buf, sizeof buf))
            if (*n == 0) return {};
        return Fail("aborted");
    });
    ASSERT_TRUE(ok.Write("a"));
    EXPECT_TRUE(ok.Close());
}

// What one upload's request was handed, and on which thread it ran.
struct SeenUpload {
    // These are plain fields without a lock, and a streamed request fills them on another thread.
    // A test may read them only after a call that has waited for the request, such as Close or the
    // writer's destruction.
    int requests = 0;
    bool streamed = false;
    bool aborted = false;
    std::string body;
    std::thread::id thread;
};

// A request that takes its body as the drivers do, through an exchange.
std::function<Result<>(UploadBody&)> Recorder(SeenUpload& seen, Result<> outcome = {}) {
    // The record is captured by reference, so it must outlive the writer; the tests declare it
    // first. The outcome is copied and returned only after the body has been read to its end.
    return [&seen, outcome](UploadBody& b) -> Result<> {
        ++seen.requests;
        seen.thread = std::this_thread::get_id();
        // The exchange is only filled in and never sent, so the address is not contacted.
        web::HttpExchange ex{.method = "PUT", .url = "http://127.0.0.1:1/x"};
        b.AttachTo(ex);
        // AttachTo leaves the body in one of two forms: a source to be read piece by piece, or a
        // complete string in ex.body. Which one it chose tells the test whether the writer
        // streamed.
        seen.streamed = static_cast<bool>(ex.body_source);
        if (!ex.body_source) {
            // The flag matters when nothing was written: an empty string alone could not be told
            // from a request that has no body.
            if (!ex.has_body) return Fail("whole body not marked as a body");
            seen.body = ex.body;
            return outcome;
        }
        // Three bytes do not line up with the sizes written, so the pieces read cross the borders
        // between writes. "0123456789" needs at least four reads.
        char buf[3];
        for (;;) {
            auto n = ex.body_source(buf, sizeof buf);
            // An error from the source, as opposed to a zero count, means the writer was dropped
            // before its body was complete. The request must then fail, not return its outcome.
            if (!n) {
                seen.aborted = true;
                return Fail("aborted");
            }
            if (*n == 0) return outcome;
            seen.body.append(buf, *n);
        }
    };
}

TEST(SharedWriter, SmallBodiesGoWholeFromCloseLargerOnesAreStreamedInOrder) {
    // The limit is inclusive: "abc" and "defgh" make exactly 8 bytes and stay held. In the last
    // case four writes of two bytes reach 8, and the fifth brings the total to 10 and starts the
    // stream, which must begin with the held bytes to keep the order.
    constexpr std::size_t kLimit = 8;
    struct Case {
        std::string name;
        std::vector<std::string> writes;
        bool streamed;
    } cases[] = {
        {"nothing written", {}, false},
        {"one small write", {"abc"}, false},
        {"writes up to the limit", {"abc", "defgh"}, false},
        {"one write over the limit", {"0123456789"}, true},
        {"held bytes then a write over the limit", {"abcdef", "ghij", "k"}, true},
        {"held bytes then many", {"ab", "cd", "ef", "gh", "ij", "kl"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SeenUpload seen;
        std::string all;
        {
            SharedWriter w(Recorder(seen), kLimit);
            for (const auto& part : c.writes) {
                auto n = w.Write(part);
                ASSERT_TRUE(n) << n.error().Text();
                EXPECT_EQ(*n, part.size());
                all += part;
            }
            // A held body is not sent before Close; a streamed one is under way.
            EXPECT_EQ(seen.requests, c.streamed ? 1 : 0);
            auto closed = w.Close();
            ASSERT_TRUE(closed) << closed.error().Text();
        }
        // Counted after the writer is destroyed, so a second request sent by its destructor after
        // Close would show up here.
        EXPECT_EQ(seen.requests, 1);
        EXPECT_EQ(seen.streamed, c.streamed);
        EXPECT_EQ(seen.body, all);
        EXPECT_FALSE(seen.aborted);
        // A held body is sent by Close on the caller's own thread; a streamed one needs a thread
        // of its own, because the caller is still producing the body while the request reads it.
        EXPECT_EQ(seen.thread == std::this_thread::get_id(), !c.streamed);
    }
}

TEST(SharedWriter, EndsAndMisuseGiveOneOutcomeWithoutHanging) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "streamed" : "held");
        // With the limit of 16 used below, five bytes stay held and 100 bytes stream, so the same
        // ends are checked on both paths.
        const std::string body = big ? std::string(100, 'b') : "small";

        // The request's failure is the outcome of Close, and only of the first Close.
        SeenUpload seen;
        SharedWriter refused(Recorder(seen, Fail("API: 503: down")), 16);
        // This succeeds for the streamed body too, as Recorder reads everything before it returns
        // the failure.
        ASSERT_TRUE(refused.Write(body));
        auto closed = refused.Close();
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error().Text(), "API: 503: down");
        EXPECT_EQ(refused.Close().error().Text(), "io: read/write on closed pipe");
        auto late = refused.Write("more");
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().Text(), "io: read/write on closed pipe");
        EXPECT_EQ(seen.requests, 1);

        // A request that throws is a failed upload, not an exception out of the writer.
        SharedWriter throwing([](UploadBody&) -> Result<> { throw std::runtime_error("boom"); }, 16);
        (void)throwing.Write(body);
        // Only Close is checked. The result of the Write is dropped because it depends on the
        // path: a held body is merely stored, while a streamed one meets a request that throws
        // without reading.
        auto thrown = throwing.Close();
        ASSERT_FALSE(thrown);
        EXPECT_TRUE(thrown.error().Text().starts_with("upload task failed")) << thrown.error().Text();

        // Abandoned without Close: a held body is never sent; a streamed one is aborted,
        // so its request cannot complete.
        SeenUpload abandoned;
        {
            SharedWriter w(Recorder(abandoned), 16);
            ASSERT_TRUE(w.Write(body));
        }
        // Reading the record here relies on the writer's destructor having waited for the streamed
        // request to end.
        EXPECT_EQ(abandoned.requests, big ? 1 : 0);
        EXPECT_EQ(abandoned.aborted, big);
    }
}


// A body given whole goes out as one request on the calling thread, with its length, read
// in place and readable again from the start (a request sent again on a fresh
// connection); given after earlier writes, it follows them in order.
TEST(SharedWriter, AWholeBodyGoesOutWithItsLengthFromTheCallingThread) {
    const std::string big(200, 'w');
    struct Seen {
        int requests = 0;
        // The starting value is no possible length, so it remains visible if the request never got
        // a body source.
        std::int64_t length = -2;
        std::string body, again;
        std::thread::id thread;
    };
    auto request = [](Seen& seen, Result<> outcome) {
        return [&seen, outcome](UploadBody& b) -> Result<> {
            ++seen.requests;
            seen.thread = std::this_thread::get_id();
            web::HttpExchange ex{.method = "PUT", .url = "http://127.0.0.1:1/x"};
            b.AttachTo(ex);
            // No length is recorded on this path. The check for length 0 further down therefore
            // also proves that an empty whole body arrives through a source, not as a plain
            // string.
            if (!ex.body_source) {
                seen.body = ex.body;
                return outcome;
            }
            seen.length = ex.body_length;
            char buf[7];
            // An error ends the reading just as the end of the body does. A body cut short is
            // caught by comparing it with what was written.
            auto drain = [&](std::string& into) {
                while (auto n = ex.body_source(buf, sizeof buf)) {
                    if (*n == 0) return;
                    into.append(buf, *n);
                }
            };
            drain(seen.body);
            // The second reading happens only if the body offers a rewind and the rewind succeeds.
            // Otherwise "again" stays empty and the comparison with the full body fails.
            if (ex.body_rewind && ex.body_rewind()) drain(seen.again);
            return outcome;
        };
    };

    Seen whole;
    {
        SharedWriter w(request(whole, {}), 16);
        // WriteWhole sends the request and returns its outcome itself, which leaves the writer
        // closed. Close has nothing left to report and gives the closed-pipe error. Although 200
        // bytes are far over the limit of 16, no second thread is used.
        ASSERT_TRUE(w.WriteWhole(big));
        EXPECT_EQ(w.Close().error().Text(), "io: read/write on closed pipe");
        EXPECT_FALSE(w.Write("more"));
    }
    EXPECT_EQ(whole.requests, 1);
    EXPECT_EQ(whole.thread, std::this_thread::get_id());
    EXPECT_EQ(whole.length, static_cast<std::int64_t>(big.size()));
    EXPECT_EQ(whole.body, big);
    EXPECT_EQ(whole.again, big);

    Seen empty;
    SharedWriter e(request(empty, {}), 16);
    ASSERT_TRUE(e.WriteWhole(""));
    EXPECT_EQ(empty.requests, 1);
    EXPECT_EQ(empty.length, 0);
    EXPECT_EQ(empty.body, "");

    Seen refused;
    SharedWriter r(request(refused, Fail("API: 503: down")), 16);
    auto out = r.WriteWhole(big);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), "API: 503: down");
    EXPECT_EQ(refused.requests, 1);

    // After a write the writer has begun its body: the whole one follows it.
    for (std::size_t first : {std::size_t(4), std::size_t(40)}) {
        SeenUpload seen;
        SharedWriter w(Recorder(seen), 16);
        const std::string head(first, 'h');
        ASSERT_TRUE(w.Write(head));
        ASSERT_TRUE(w.WriteWhole(big));
        // There is no Close before these checks, so WriteWhole must itself have waited for the
        // streamed request to finish.
        EXPECT_EQ(seen.requests, 1);
        EXPECT_EQ(seen.body, head + big);
        EXPECT_TRUE(seen.streamed);
    }
}

// What a range read's answer tells of the object, in place of a HEAD.
TEST(UcloudRangeRead, AttributesComeFromTheRangeAnswerOrNotAtAll) {
    const std::string date = "Mon, 02 Jan 2006 15:04:05 GMT";
    struct Case {
        std::string name;
        int64_t from;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<int64_t> size;  // nullopt: a HEAD is needed
    } cases[] = {
        {"whole object", 0, {{"Content-Length", "10"}, {"Content-Range", "bytes 0-9/10"}, {"Last-Modified", date}}, 10},
        {"cut short by the server", 0, {{"Content-Length", "4"}, {"Content-Range", "bytes 0-3/10"}, {"Last-Modified", date}}, 10},
        {"from the first byte without Content-Range", 0, {{"Content-Length", "10"}, {"Last-Modified", date}}, 10},
        {"from later without Content-Range", 5, {{"Content-Length", "5"}, {"Last-Modified", date}}, std::nullopt},
        {"another range than asked", 0, {{"Content-Range", "bytes 2-9/10"}, {"Last-Modified", date}}, std::nullopt},
        {"unknown total", 0, {{"Content-Range", "bytes 0-9/*"}, {"Last-Modified", date}}, std::nullopt},
        {"total inside the range", 0, {{"Content-Range", "bytes 0-9/9"}, {"Last-Modified", date}}, std::nullopt},
        {"trailing words", 0, {{"Content-Range", "bytes 0-9/10 x"}, {"Last-Modified", date}}, std::nullopt},
        {"no last change", 0, {{"Content-Length", "10"}, {"Content-Range", "bytes 0-9/10"}}, std::nullopt},
        {"bad last change", 0, {{"Content-Range", "bytes 0-9/10"}, {"Last-Modified", "yesterday"}}, std::nullopt},
        {"no length at all", 0, {{"Last-Modified", date}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        web::HttpOutcome out;
        out.status = 206;
        out.headers = c.headers;
        out.headers.emplace_back("Content-Type", "text/plain");
        auto a = ucloud::RangeAttributes(out, c.from);
        // An assertion that ends the test, because the lines below dereference both optionals.
        ASSERT_EQ(a.has_value(), c.size.has_value());
        if (!a) continue;
        EXPECT_EQ(a->Size, *c.size);
        EXPECT_EQ(a->ContentType, "text/plain");
        // The same moment as the date above, in seconds since 1970 in UTC. The result must not
        // shift with the time zone of the machine running the test.
        EXPECT_EQ(a->ModTime, std::chrono::system_clock::from_time_t(1136214245));
    }
}

}  // namespace
}  // namespace tavrin::sync::store
