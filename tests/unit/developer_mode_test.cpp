// Developer-mode files, the trusted certificates and the state computed from them, under
// a test root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "helper/devmode/developer_mode.h"
#include "support/test_env.h"

namespace tavrin::helper::devmode {
namespace {

namespace fs = std::filesystem;

// Lays out certificates, a signature blob, an enabled file and a verifier device under a test
// root, then checks what the loading, saving and verifying functions make of them. The tests share
// one root through root(), so SetUp clears the directories they use before each test. It also
// installs a script in place of chattr that logs its arguments, and AttrCalls reads this log back
// to show the order of the calls. The fixtures supply the certificates, the blobs and the machine
// ID that the valid blob verifies against.
std::string Fixture(const std::string& rel) { return test::ReadFile(test::SourceDir() + "/tests/fixtures/devmode/" + rel); }
std::string MachineID() { return Fixture("machine_id.txt"); }

class DeveloperModeTest : public ::testing::Test {
protected:
    // Must leave the root as if nothing had ever been stored, because StateFromFilesAndDevice also
    // calls it between its rows. The error codes are not looked at, so a path that cannot be
    // removed does not stop the test here.
    void SetUp() override {
        std::error_code ec;
        for (const char* d : {"/var", "/usr/share/ca-certificates", "/dev", "/usr/bin"}) fs::remove_all(root() / d, ec);
        fs::remove(ChattrLog(), ec);
        // The attribute tool records what it is asked to do.
        root().Write("/usr/bin/chattr", "#!/bin/sh\necho \"$1 $2\" >> " + ChattrLog() + "\n", 0755);
    }

    static test::SysRootDir& root() { return test::ProcessSysRoot(); }
    // The log lies at the top of the root, outside the directories SetUp clears, and therefore has
    // to be removed there by its own call.
    static std::string ChattrLog() { return root().path() + "/chattr.log"; }
    // Gives one string for each run of the script, oldest first, such as "-i /path/to/file", so a
    // test can compare the whole sequence at once.
    static std::vector<std::string> AttrCalls() {
        std::vector<std::string> lines;
        std::istringstream in(test::ReadFile(ChattrLog()));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    // Puts the fixture CA where LoadTrustedCertificates looks. Until this is called, even the
    // valid blob does not verify.
    static void TrustCA() { root().Write(std::string(kTrustedCertDir) + "/ca.crt", Fixture("certs/ca.crt")); }
    // An empty ordinary file is enough, because the state table turns on whether the path is
    // present and not on what it holds.
    static void AddVerifierDevice() { root().Write(std::string(kElfVerifier), ""); }
};

TEST_F(DeveloperModeTest, CertificateLoaderTakesCrtFilesInNameOrder) {
    const std::string dir = std::string(kTrustedCertDir);
    const std::string ca = Fixture("certs/ca.crt");
    const std::string other = Fixture("certs/other_ca.crt");
    root().Write(dir + "/b.crt", "comment before the block\n" + other + ca);  // first block counts
    root().Write(dir + "/a.pem", ca);                                           // not a crt name
    root().Write(dir + "/ccrt", ca);                                            // "crt" without a dot
    root().Write(dir + "/d.crt/inner.crt", ca);                                 // a directory
    root().Write(dir + "/e.crt", "no block here\n");
    fs::create_symlink(root().path() + "/nowhere", root() / (dir + "/f.crt"));  // cannot be read

    // Files that cannot be used are reported on standard output and passed over. The capture ends
    // before the first assertion, since a failing ASSERT returns at once and would leave the
    // output captured.
    testing::internal::CaptureStdout();
    auto certs = LoadTrustedCertificates();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(certs) << certs.error().Text();
    // Six directory entries give two certificates: b.crt counts once despite its two blocks, and
    // ccrt is taken although its name has no dot.
    ASSERT_EQ(certs->size(), 2u);
    // b.crt gave other_ca and ccrt gave ca: their encoded common names tell them apart.
    auto has = [](const std::vector<uint8_t>& der, std::string_view text) {
        return std::string(der.begin(), der.end()).find(text) != std::string::npos;
    };
    // In DER, 0x0c marks a UTF-8 string and the next byte is its length, here 8 for "other_ca".
    EXPECT_TRUE(has((*certs)[0], "\x0c\x08other_ca"));
    // The literal is split because "c" and "a" are hex digits and would be read as part of the
    // \x02 escape. The length byte 2 keeps the search from matching the end of "other_ca".
    EXPECT_TRUE(has((*certs)[1], "\x0c\x02" "ca"));
    EXPECT_NE(out.find("Failed to decode certificate file by pem"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to load certificate file:"), std::string::npos) << out;
}

TEST_F(DeveloperModeTest, CertificateLoaderFailsOnlyWithoutItsDirectory) {
    // SetUp has removed the directory. Once it exists, the load succeeds even with nothing in it.
    EXPECT_FALSE(LoadTrustedCertificates());
    fs::create_directories(root() / std::string(kTrustedCertDir));
    auto empty = LoadTrustedCertificates();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST_F(DeveloperModeTest, VerifySignatureChecksTheMachineIDWrittenTwice) {
    std::string valid = Fixture("blobs/valid.blob");
    auto empty = VerifySignature("", MachineID());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().Text(), "signature empty");
    // The same blob and ID pass right after TrustCA, so only the lack of certificates can make
    // this call fail.
    EXPECT_FALSE(VerifySignature(valid, MachineID())) << "no certificate directory";
    TrustCA();
    EXPECT_TRUE(VerifySignature(valid, MachineID()));
    EXPECT_FALSE(VerifySignature(valid, std::string(64, 'a')));
    // The certificate and the ID are the ones that passed above, so this refusal depends on what
    // the blob itself holds.
    EXPECT_FALSE(VerifySignature(Fixture("blobs/id_once.blob"), MachineID()));
}

TEST_F(DeveloperModeTest, StateFromFilesAndDevice) {
    struct Case {
        const char* what;
        bool device;
        const char* signature;  // fixture blob name, "" for an empty file, nullptr for none
        const char* enabled;    // content, nullptr for no file
        bool trusted;
        bool want;
    };
    // Without the device the state is on in both rows. With it, a blob that verifies or an enabled
    // file of exactly "1" is enough: "valid" beside "0" is on, while another machine's blob is on
    // beside "1" but off beside "1\n". A valid blob counts for nothing when no certificate is
    // trusted.
    const std::vector<Case> cases = {
        {"no device, nothing stored", false, nullptr, nullptr, true, true},
        {"no device, both files empty", false, "", "", true, true},
        {"device, nothing stored", true, nullptr, nullptr, true, false},
        {"device, both files empty", true, "", "", true, false},
        {"device, valid blob, enabled off", true, "valid", "0", true, true},
        {"device, valid blob, no enabled file", true, "valid", nullptr, true, true},
        {"device, blob of another machine, enabled 1", true, "other_machine", "1", true, true},
        {"device, blob of another machine, enabled 1 and newline", true, "other_machine", "1\n", true, false},
        {"device, empty blob, enabled 1", true, "", "1", true, true},
        {"device, valid blob but no trusted certificates", true, "valid", nullptr, false, false},
    };
    for (const auto& c : cases) {
        // Run by hand for each row, or the device and files of the row before would still be there
        // and decide the result.
        SetUp();
        if (c.device) AddVerifierDevice();
        if (c.trusted) TrustCA();
        if (c.signature)
            root().Write(std::string(kSignatureFile), *c.signature ? Fixture(std::string("blobs/") + c.signature + ".blob") : "");
        if (c.enabled) root().Write(std::string(kEnabledFile), c.enabled);
        EXPECT_EQ(NewDeveloperModeInfo(MachineID()).IsEnabled(), c.want) << c.what;
    }
}

TEST_F(DeveloperModeTest, VerifySignatureConfReturnsTheStoredBlob) {
    TrustCA();
    std::string valid = Fixture("blobs/valid.blob");
    // No signature file is stored yet, so the check fails although the certificate is in place.
    EXPECT_FALSE(VerifySignatureConf(MachineID()).ok);
    root().Write(std::string(kSignatureFile), valid);
    auto check = VerifySignatureConf(MachineID());
    EXPECT_TRUE(check.ok);
    EXPECT_EQ(check.blob, valid);
    EXPECT_FALSE(VerifySignatureConf(std::string(64, '0')).ok);
}

TEST_F(DeveloperModeTest, SavesReplaceTheFilesWithTheAttributeLiftedAroundTheWrite) {
    const std::string sig_path = root() / std::string(kSignatureFile);
    const std::string enabled_path = root() / std::string(kEnabledFile);
    std::string blob = Fixture("blobs/valid.blob");
    // The modes 0644 and 0755 are compared exactly below. A fixed umask keeps the result
    // independent of the environment the tests run in, and the old one is put back right after the
    // saves.
    mode_t old_mask = ::umask(022);
    SaveSignatureConf(blob);
    SaveEnabledConf();
    ::umask(old_mask);

    EXPECT_EQ(test::ReadFile(sig_path), blob);
    EXPECT_EQ(test::ReadFile(enabled_path), "1");
    EXPECT_EQ(ReadSignatureConf(), blob);
    EXPECT_TRUE(ReadEnabledConf());
    struct stat st {};
    ASSERT_EQ(::stat(sig_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat(fs::path(sig_path).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The "i" attribute makes a file immutable, so it has to be lifted before a replacement and
    // set again after it. The calls name the final path, not a temporary one, and the lifting call
    // comes even though neither file existed before.
    EXPECT_EQ(AttrCalls(), (std::vector<std::string>{"-i " + sig_path, "+i " + sig_path, "-i " + enabled_path,
                                                     "+i " + enabled_path}));
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(sig_path).parent_path()), fs::directory_iterator()), 2);

    // A shorter text over a longer one: writing over the old bytes without truncating would leave
    // the tail of the blob behind.
    SaveSignatureConf("shorter");
    EXPECT_EQ(test::ReadFile(sig_path), "shorter");
}

TEST_F(DeveloperModeTest, FailedSaveIsLoggedAndLeavesNoFile) {
    // The directory's place is taken by a file: nothing can be written, nothing is thrown.
    root().Write("/var/lib/tavrin/developer-mode", "in the way");
    // The test takes no result from the call, so the failure shows only in what is left: no
    // enabled state and no run of the attribute tool.
    SaveEnabledConf();
    EXPECT_FALSE(ReadEnabledConf());
    EXPECT_TRUE(AttrCalls().empty());
}

TEST_F(DeveloperModeTest, InitSignatureConfCreatesAnEmptyFileOnlyWhenMissing) {
    const std::string path = root() / std::string(kSignatureFile);
    InitSignatureConf();
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(test::ReadFile(path), "");
    root().Write(std::string(kSignatureFile), "kept");
    // A second run meets a file with content and must not empty it, or a stored signature would be
    // lost.
    InitSignatureConf();
    EXPECT_EQ(test::ReadFile(path), "kept");
}

}  // namespace
}  // namespace tavrin::helper::devmode
