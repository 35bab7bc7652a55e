// Developer-mode files, the trusted certificates and the state computed from them, under
// a test root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "helper/devmode/developer_mode.h"
#include "support/test_env.h"

namespace tavrin::devmode {
namespace {

namespace fs = std::filesystem;

std::string Fixture(const std::string& rel) { return test::ReadFile(test::SourceDir() + "/tests/fixtures/devmode/" + rel); }
std::string MachineID() { return Fixture("machine_id.txt"); }

class DeveloperModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::error_code ec;
        for (const char* d : {"/var", "/usr/share/ca-certificates", "/dev"}) fs::remove_all(root() / d, ec);
        attr_calls_.clear();
        SetFileAttrModifier([this](const std::string& path, const std::string& flag) {
            std::lock_guard lk(attr_mu_);
            attr_calls_.push_back(flag + " " + path);
        });
    }
    void TearDown() override { SetFileAttrModifier({}); }

    static test::SysRootDir& root() { return test::ProcessSysRoot(); }
    static void TrustCA() { root().Write(std::string(kTrustedCertDir) + "/ca.crt", Fixture("certs/ca.crt")); }
    static void AddVerifierDevice() { root().Write(std::string(kElfVerifier), ""); }

    std::mutex attr_mu_;
    std::vector<std::string> attr_calls_;
};

TEST(ErrCodeText, EveryCodeAndUnknownNumbers) {
    const std::vector<std::pair<int, std::string>> cases = {
        {1001, "1001: invalid arguments"},
        {1002, "1002: not login"},
        {1003, "1003: failed to get hardware info"},
        {1004, "1004: failed to send network request"},
        {1005, "1005: failed to load certificates"},
        {1006, "1006: failed to verify signature"},
        {1007, "1007: failed to save file"},
        {1008, "1008: no permission"},
        {999, "0: unknown error"},
        {0, "0: unknown error"},
        {1009, "0: unknown error"},
    };
    for (auto& [code, text] : cases) EXPECT_EQ(String(static_cast<ErrCode>(code)), text) << code;
}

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

    testing::internal::CaptureStdout();
    auto certs = LoadTrustedCertificates();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(certs) << certs.error().Text();
    ASSERT_EQ(certs->size(), 2u);
    // b.crt gave other_ca and ccrt gave ca: their encoded common names tell them apart.
    auto has = [](const std::vector<uint8_t>& der, std::string_view text) {
        return std::string(der.begin(), der.end()).find(text) != std::string::npos;
    };
    EXPECT_TRUE(has((*certs)[0], "\x0c\x08other_ca"));
    EXPECT_TRUE(has((*certs)[1], "\x0c\x02" "ca"));
    EXPECT_NE(out.find("Failed to decode certificate file by pem"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to load certificate file:"), std::string::npos) << out;
}

TEST_F(DeveloperModeTest, CertificateLoaderFailsOnlyWithoutItsDirectory) {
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
    EXPECT_FALSE(VerifySignature(valid, MachineID())) << "no certificate directory";
    TrustCA();
    EXPECT_TRUE(VerifySignature(valid, MachineID()));
    EXPECT_FALSE(VerifySignature(valid, std::string(64, 'a')));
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
    EXPECT_EQ(attr_calls_, (std::vector<std::string>{"-i " + sig_path, "+i " + sig_path, "-i " + enabled_path,
                                                     "+i " + enabled_path}));
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(sig_path).parent_path()), fs::directory_iterator()), 2);

    SaveSignatureConf("shorter");
    EXPECT_EQ(test::ReadFile(sig_path), "shorter");
}

TEST_F(DeveloperModeTest, FailedSaveIsLoggedAndLeavesNoFile) {
    // The directory's place is taken by a file: nothing can be written, nothing is thrown.
    root().Write("/var/lib/tavrin/developer-mode", "in the way");
    SaveEnabledConf();
    EXPECT_FALSE(ReadEnabledConf());
    EXPECT_TRUE(attr_calls_.empty());
}

TEST_F(DeveloperModeTest, InitSignatureConfCreatesAnEmptyFileOnlyWhenMissing) {
    const std::string path = root() / std::string(kSignatureFile);
    InitSignatureConf();
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(test::ReadFile(path), "");
    root().Write(std::string(kSignatureFile), "kept");
    InitSignatureConf();
    EXPECT_EQ(test::ReadFile(path), "kept");
}

}  // namespace
}  // namespace tavrin::devmode
