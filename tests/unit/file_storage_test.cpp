// The app file store's local checks and records, and the transfer against the object
// store stand-in.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <filesystem>
#include <string>

#include "cloud/file_storage.h"
#include "cloud/oss_transfer.h"
#include "common/web/numbered_error.h"
#include "lib/presigned_store.h"
#include "lib/web_server.h"
#include "support/test_env.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using cloud::PutObject;
using cloud::GetObject;
namespace fs = std::filesystem;

// The numbered code an error carries, 7500 for a plain text.
int CodeOf(const Error& e) {
    // An error without a number falls back to one fixed code, so the tests can compare plain
    // integers whichever kind of error comes back.
    auto n = web::errSt::From(e);
    return n ? n->Ret : web::kUnknownErrorCode;
}

// md5("hello") and its base64 form.
constexpr const char* kHelloMd5 = "5d41402abc4b2a76b9719d911017c592";
// Encodes the 16 raw bytes, not the 32 hex digits: the bytes 5d 41 40 become "XUFA", and the whole
// has 24 characters with its padding.
constexpr const char* kHelloMd5B64 = "XUFAKrxLKna5cZ2REBfFkg==";

TEST(FileCheck, SizeAndDigestOfFilesAndRefusals) {
    test::TempDir dir;
    test::WriteFile(dir / "hello", "hello");
    // Larger than one 4 KiB read piece, and not a multiple of it.
    const std::string big(4096 * 3 + 7, 'z');
    test::WriteFile(dir / "big", big);

    auto s = cloud::Md5sumAndSize(dir / "hello", true);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->size, 5);
    EXPECT_EQ(s->md5, kHelloMd5);
    auto b = cloud::Md5sumAndSize(dir / "big", true);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size, static_cast<int64_t>(big.size()));
    // The expected digest comes from another program, so a mistake in the tested reading loop
    // cannot hide in the comparison.
    auto independent = test::RunCommand({"md5sum", dir / "big"}, {});
    ASSERT_TRUE(independent);
    EXPECT_EQ(b->md5, independent->substr(0, 32));
    // With the flag off the call still succeeds and leaves the digest empty, which callers must
    // not take for a real one.
    auto no_digest = cloud::Md5sumAndSize(dir / "hello", false);
    ASSERT_TRUE(no_digest);
    EXPECT_EQ(no_digest->md5, "");

    // The two refusals have different codes: 7512 for a directory and 7505 for a missing path, the
    // latter even when no digest is asked for.
    EXPECT_EQ(CodeOf(cloud::Md5sumAndSize(dir.path(), true).error()), 7512);
    EXPECT_EQ(CodeOf(cloud::Md5sumAndSize(dir / "missing", false).error()), 7505);
}

TEST(TargetPathCheck, WritableByModeBitsOrCreatable) {
    test::TempDir dir;
    test::WriteFile(dir / "rw", "x", 0644);
    test::WriteFile(dir / "ro", "x", 0444);
    test::WriteFile(dir / "other-w", "x", 0602);
    fs::create_directory(dir / "rodir");
    ::chmod((dir / "rodir").c_str(), 0555);
    fs::create_directory(dir / "rwdir");
    struct Case {
        std::string path;
        int code;  // 0: passes
    } cases[] = {
        {dir / "rw", 0},
        {dir / "other-w", 0},
        {dir / "rwdir", 0},
        {dir / "ro", 7505},
        {dir / "rodir", 7512},
        {dir / "new/deeper/file", 0},  // parents made
        {"bare-name-that-does-not-exist", 7505},
    };
    // "ro" with mode 0444 and "rodir" with 0555 have no write bit, and the code tells them apart:
    // 7505 for the file, 7512 for the directory.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = cloud::CheckWriteFile(c.path);
        if (c.code == 0) EXPECT_TRUE(r) << r.error().Text();
        else EXPECT_EQ(r ? 0 : CodeOf(r.error()), c.code);
    }
    // A passing check has a side effect: it makes the missing parent directories, but not the file
    // itself.
    EXPECT_TRUE(fs::is_directory(dir / "new/deeper"));
    EXPECT_FALSE(fs::exists(dir / "new/deeper/file"));
    ::chmod((dir / "rodir").c_str(), 0755);
}

TEST(TempDownloadPath, ElementsInOrderAndOnlyPlainOpenIDs) {
    auto p = cloud::TempDownloadPath("/cache-1000", "open-1", "/usr/bin/notes", "/home/u/a/../b.txt", 1234567890123);
    ASSERT_TRUE(p);
    // The first argument after the script of sh -c becomes $0, so the text needs no quoting of its
    // own. printf %s adds no newline, which would change the digest.
    auto md5 = [](const std::string& s) {
        return test::RunCommand({"sh", "-c", "printf %s \"$0\" | md5sum", s}, {})->substr(0, 32);
    };
    // The program gives its file name and the digest of its full path; the key gives the digest of
    // the whole key and its last element, followed by the number passed in. The key is hashed as
    // written, with "a/../" still in it.
    EXPECT_EQ(*p, "/cache-1000/open-1/notes_" + md5("/usr/bin/notes") + "/" + md5("/home/u/a/../b.txt") +
                      "_b.txt.1234567890123");
    // A key whose last element is ".." still becomes one plain file name.
    auto dots = cloud::TempDownloadPath("/c", "o", "notes", "a/..", 1);
    ASSERT_TRUE(dots);
    EXPECT_EQ(fs::path(*dots).parent_path().string().substr(0, 5), "/c/o/");
    // The name ends in "_", the element "..", a dot and the number 1, which gives "_...1". With
    // the digest in front, the ".." is only part of a name and does not climb out of the parent
    // checked above.
    EXPECT_TRUE(fs::path(*dots).filename().string().ends_with("_...1"));
    // The open ID becomes a directory name without being hashed. An empty one, a dot name or one
    // with a slash would change the depth of the path or lead out of the cache directory.
    for (const char* bad : {"", ".", "..", "../x", "a/b"})
        EXPECT_FALSE(cloud::TempDownloadPath("/c", bad, "/usr/bin/notes", "k", 1)) << bad;
    EXPECT_FALSE(cloud::TempDownloadPath("/c", "o", "", "k", 1));
}

TEST(MoveFile, BehavesLikeTheMoveCommand) {
    test::TempDir dir;
    // Each move needs a source of its own, because a move that succeeds takes the file away.
    auto fresh = [&](const std::string& name) {
        test::WriteFile(dir / name, "payload");
        return dir / name;
    };
    // Into an existing directory under its own name.
    fs::create_directory(dir / "d");
    // The result names the place where the file ended up, "d/t1", and not the directory that was
    // given.
    auto into = cloud::MoveFile(fresh("t1"), dir / "d");
    ASSERT_TRUE(into);
    EXPECT_EQ(*into, dir / "d/t1");
    EXPECT_EQ(test::ReadFile(dir / "d/t1"), "payload");
    // Over an existing file.
    test::WriteFile(dir / "old", "old");
    ASSERT_TRUE(cloud::MoveFile(fresh("t2"), dir / "old"));
    EXPECT_EQ(test::ReadFile(dir / "old"), "payload");
    // A symbolic link at the target is replaced, not written through.
    test::WriteFile(dir / "victim", "keep");
    fs::create_symlink(dir / "victim", dir / "link");
    ASSERT_TRUE(cloud::MoveFile(fresh("t3"), dir / "link"));
    EXPECT_EQ(test::ReadFile(dir / "victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    // A target in a missing directory fails and leaves the source.
    EXPECT_FALSE(cloud::MoveFile(fresh("t4"), dir / "nope/x"));
    EXPECT_TRUE(fs::exists(dir / "t4"));
}

TEST(Placement, TargetWhenMovableElseTheTemporaryPath) {
    test::TempDir dir;
    auto tmp = [&](const std::string& name) {
        test::WriteFile(dir / ("cache/" + name), "data");
        return dir / ("cache/" + name);
    };
    fs::create_directory(dir / "ro");
    ::chmod((dir / "ro").c_str(), 0555);
    // The fourth row moves a file called f3 into "busy". A directory of that name that is not
    // empty cannot be replaced by a file, so the move has to fail.
    fs::create_directories(dir / "busy/f3/inner");
    struct Case {
        std::string target;
        bool placed;
    } cases[] = {
        {"", false},
        {dir / "made/dir/file", true},
        {dir / "ro", false},        // a directory this user may not write
        {dir / "busy", false},      // writable, but holds a directory of the file's name
        {"plain-name", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // The counter names the files f0, f1 and so on in row order. Moving the "busy" row would
        // break its match with the f3 directory made above.
        const std::string t = tmp("f" + std::to_string(n++));
        // The returned path is where the data now lies. A target that cannot be used is not an
        // error here but shows as the temporary path coming back, so reading from the result works
        // in both outcomes.
        const std::string got = cloud::CheckMetadata("/usr/bin/notes", "k", t, c.target);
        EXPECT_EQ(got, c.placed ? c.target : t);
        EXPECT_EQ(test::ReadFile(got), "data");
    }
    ::chmod((dir / "ro").c_str(), 0755);
}

TEST(Records, MetaDataRoundTripAndStrictTypes) {
    // The unknown field "extra" is passed over, and a null bucket counts as not given.
    auto m = cloud::DecodeMetaData(
        R"({"id":"u1","appid":"a","key":"/k<x>","md5":"m","size":12,"uss":4,"extra":1,"bucket":null})");
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(cloud::EncodeMetaData(*m), R"({"id":"u1","appid":"a","key":"/k\u003cx\u003e","md5":"m","size":12,"uss":4})");
    m->Encrypted = true;
    m->Bucket = "b";
    // Once set, both fields appear at fixed places, the bucket between key and digest and the flag
    // at the end, because the comparison is on the exact text.
    EXPECT_EQ(cloud::EncodeMetaData(*m),
              R"({"id":"u1","appid":"a","key":"/k\u003cx\u003e","bucket":"b","md5":"m","size":12,"uss":4,"encrypted":true})");
    // Types are not converted: a quoted 12 is no size, 4.5 no whole number and 1 no boolean. The
    // outermost value must be an object.
    for (const char* bad : {R"({"size":"12"})", R"({"uss":4.5})", R"({"encrypted":1})", R"([1])", "not json"})
        EXPECT_FALSE(cloud::DecodeMetaData(bad)) << bad;
    // The data goes in as JSON and is not quoted again as a string.
    EXPECT_EQ(cloud::RespDataModel(R"({"a":1})"), R"({"version":"1.0","data":{"a":1}})");
}

TEST(Records, SpaceFitsAtTheExactByteAndNeverOverflows) {
    auto usage = [](int64_t total, std::vector<int64_t> used) {
        cloud::UserSpaceUsage u {.TotalSize = total};
        for (auto s : used) u.UseList.push_back({"/x", s});
        return u;
    };
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // 100 - 30 - 20 leaves exactly 50, which still fits. One more byte in use leaves 49, and the
    // next check fails.
    EXPECT_TRUE(cloud::SpaceFits(usage(100, {30, 20}), 50));
    EXPECT_FALSE(cloud::SpaceFits(usage(100, {30, 21}), 50));
    // The difference is about twice the lowest int64 value and cannot be held. Wrapping around
    // would give a small positive number and wrongly report room for one byte.
    EXPECT_FALSE(cloud::SpaceFits(usage(-kMax, {kMax}), 1));
    // The opposite end: negative usage adds up to three times the maximum, which must count as
    // enough room and not wrap around.
    EXPECT_TRUE(cloud::SpaceFits(usage(kMax, {-kMax, -kMax}), kMax));
    auto decoded = cloud::DecodeUserSpaceUsage(R"({"userid":"1","total_size":10,"use_list":[{"bin_path":"/a","size":4}]})");
    ASSERT_TRUE(decoded);
    // The decoded record has 10 - 4 = 6 bytes free, so 6 fits and 7 does not.
    EXPECT_TRUE(cloud::SpaceFits(*decoded, 6));
    EXPECT_FALSE(cloud::SpaceFits(*decoded, 7));
    EXPECT_FALSE(cloud::DecodeUserSpaceUsage(R"({"use_list":{}})"));
}

TEST(Records, ContentMd5IsTheBase64OfTheRawDigest) {
    EXPECT_EQ(cloud::ContentMd5FromHex(kHelloMd5), kHelloMd5B64);
    // Valid hex, but two bytes where an MD5 digest has 16. The next input has the right length and
    // fails on its first two characters.
    EXPECT_FALSE(cloud::ContentMd5FromHex("5d41"));
    EXPECT_FALSE(cloud::ContentMd5FromHex("zz41402abc4b2a76b9719d911017c592"));
    auto e = cloud::ParseOssError(404, "<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>");
    EXPECT_EQ(e.code, "NoSuchKey");
    EXPECT_EQ(e.message, "gone");
}

// The transfer against the store stand-in.
class Transfer : public ::testing::Test {
protected:
    sim::PresignedStore store;
    test::TempDir dir;
    // Only the endpoint is set, since the signed address given to each call already names the
    // object.
    cloud::Bucket bucket {.endpoint = "store"};

    // Signs an upload address that is bound to the digest, so the request must carry the same one.
    // The conversion result is used unchecked, which requires md5hex to be 32 hex digits.
    std::string Put(const std::string& object, const std::string& md5hex) {
        return store.Sign("PUT", object, *cloud::ContentMd5FromHex(md5hex), 60s);
    }
    std::string GetURL(const std::string& object) { return store.Sign("GET", object, "", 60s); }
    // Nothing but the named files in the download directory.
    std::vector<std::string> Listing(const std::string& d) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename());
        // A directory iterator gives no fixed order, so the names are sorted to compare them with
        // a literal list.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(Transfer, PutSendsTheDigestAndGetStreamsTheObjectBack) {
    test::WriteFile(dir / "hello", "hello");
    ASSERT_TRUE(PutObject(&bucket, Put("o1", kHelloMd5), dir / "hello", kHelloMd5));
    // The caller passes the digest in hex, but the store must receive it in base64.
    ASSERT_EQ(store.Requests().back().content_md5, kHelloMd5B64);
    ASSERT_TRUE(store.Get("o1"));
    EXPECT_EQ(store.Get("o1")->data, "hello");

    fs::create_directory(dir / "dl");
    ASSERT_TRUE(GetObject(&bucket, GetURL("o1"), dir / "dl/copy"));
    EXPECT_EQ(test::ReadFile(dir / "dl/copy"), "hello");
    // Without a Content-MD5 in the answer the body is taken as it is.
    store.SendContentMd5(false);
    ASSERT_TRUE(GetObject(&bucket, GetURL("o1"), dir / "dl/copy2"));
    // The listing covers the whole directory, so a temporary file left by either download would
    // show up here.
    EXPECT_EQ(Listing(dir / "dl"), (std::vector<std::string> {"copy", "copy2"}));
    // A null bucket is refused with 7501 in both directions, although the address itself is valid.
    EXPECT_EQ(CodeOf(PutObject(nullptr, Put("o1", kHelloMd5), dir / "hello", kHelloMd5).error()), 7501);
    EXPECT_EQ(CodeOf(GetObject(nullptr, GetURL("o1"), dir / "dl/x").error()), 7501);
}

TEST_F(Transfer, StoreRefusalsGiveTheirNumberedErrors) {
    test::WriteFile(dir / "hello", "hello");
    const std::string wrong = "00000000000000000000000000000000";
    std::string tampered = Put("o2", kHelloMd5);
    // If the last character is already "A" it becomes "B", so the signature is changed whatever it
    // ended in.
    tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
    // Each transfer is held as a function and starts only when the loop reaches its row. Run while
    // the table is built, it would fall outside the trace that names the row.
    struct Case {
        const char* name;
        std::function<Result<>()> run;
        int code;
    } cases[] = {
        // The address is bound to a digest the body does not have.
        {"bad digest", [&] { return PutObject(&bucket, Put("o2", wrong), dir / "hello", wrong); }, 7507},
        {"digest other than signed", [&] { return PutObject(&bucket, Put("o2", wrong), dir / "hello", kHelloMd5); }, 7507},
        {"tampered signature", [&] { return PutObject(&bucket, tampered, dir / "hello", kHelloMd5); }, 7507},
        {"expired", [&] { return PutObject(&bucket, store.Sign("PUT", "o2", kHelloMd5B64, -5s), dir / "hello", kHelloMd5); }, 7507},
        {"missing local file", [&] { return PutObject(&bucket, Put("o2", kHelloMd5), dir / "absent", kHelloMd5); }, 7509},
        {"missing object", [&] { return GetObject(&bucket, GetURL("none"), dir / "out"); }, 7504},
        {"expired get", [&] { return GetObject(&bucket, store.Sign("GET", "none", "", -5s), dir / "out"); }, 7507},
        {"not an address", [&] { return cloud::GetBucket("ftp://x/y") ? Result<>() : Fail(cloud::GetBucket("ftp://x/y").error()); }, 7507},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(CodeOf(r.error()), c.code) << r.error().Text();
    }
    // A refused upload must not leave an object in the store, just as a failed download must not
    // leave a file.
    EXPECT_FALSE(store.Get("o2"));
    EXPECT_FALSE(fs::exists(dir / "out"));
    // A 200 would mean that the store had accepted a request and that the error of some row came
    // from elsewhere.
    for (const auto& q : store.Requests()) EXPECT_NE(q.status, 200) << q.method << " " << q.path;
}

// A signed address of this machine goes straight to the store even with a proxy set, in
// whatever spelling the address comes.
TEST_F(Transfer, AddressesOfThisMachineBypassTheProxy) {
    // Stands in as the proxy and records what reaches it, so a transfer that takes the detour is
    // seen at the end even if it fails.
    sim::WebServer proxy;
    ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
    test::WriteFile(dir / "hello", "hello");
    fs::create_directory(dir / "dl");
    auto on_host = [](std::string url, const std::string& host) {
        return url.replace(url.find("127.0.0.1"), std::string("127.0.0.1").size(), host);
    };
    int n = 0;
    for (const char* host : {"127.0.0.1", "localhost", "[::ffff:127.0.0.1]"}) {
        SCOPED_TRACE(host);
        // A new object name for each host means that a download can only find what the upload of
        // the same round stored.
        const std::string object = "direct-" + std::to_string(++n);
        auto put = PutObject(&bucket, on_host(Put(object, kHelloMd5), host), dir / "hello", kHelloMd5);
        EXPECT_TRUE(put) << put.error().Text();
        auto get = GetObject(&bucket, on_host(GetURL(object), host), dir / "dl/copy");
        EXPECT_TRUE(get) << get.error().Text();
        EXPECT_EQ(test::ReadFile(dir / "dl/copy"), "hello");
    }
    ::unsetenv("HTTP_PROXY");
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(proxy.Requests().empty()) << proxy.Requests().front().target;
}

TEST_F(Transfer, BrokenDownloadsLeaveNoFile) {
    const std::string body(300 * 1024, 'q');
    store.Put("big", body);
    fs::create_directory(dir / "dl");
    // Shorter than the 4000 ms of the stalled row, so that row ends through the limit and not when
    // the store goes on. The setting outlives this call, and is therefore raised again after the
    // loop.
    cloud::SetOssStallTime(1s);
    using K = sim::PresignedStore::FaultKind;
    struct Case {
        const char* name;
        sim::PresignedStore::Fault fault;
        int code;
    } cases[] = {
        {"cut short", {.kind = K::Cut, .after = 1000}, 7507},
        {"wrong digest", {.kind = K::WrongMd5}, 7507},
        {"refused", {.kind = K::Refuse, .status = 503, .code = "ServiceUnavailable"}, 7507},
        {"stalled", {.kind = K::Stall, .delay = 4000ms, .after = 0}, 7507},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.SetFault(c.fault, 1);
        auto r = GetObject(&bucket, GetURL("big"), dir / "dl/file");
        ASSERT_FALSE(r);
        EXPECT_EQ(CodeOf(r.error()), c.code) << r.error().Text();
        // The whole directory must be empty, not just free of "file", so a partial body may not
        // stay under a temporary name either. It also gives the next row a clean start.
        EXPECT_TRUE(Listing(dir / "dl").empty());
    }
    // Slow is only slow, under the stall limit the programs keep.
    cloud::SetOssStallTime(60s);
    // The delay of 1500 ms is longer than the 1 s limit used for the faults, which is why the
    // limit is raised first.
    store.SetFault({.kind = K::Slow, .delay = 1500ms}, 1);
    ASSERT_TRUE(GetObject(&bucket, GetURL("big"), dir / "dl/file"));
    // The full body is compared because a download that only reports success could still have lost
    // part of it.
    EXPECT_EQ(test::ReadFile(dir / "dl/file"), body);
}

}  // namespace
}  // namespace tavrin
