/*
 * Gives store tests a device made from a freshly generated key, push tokens of two shapes, and a
 * fixture that makes a new folder before each test and deletes it afterwards. The fixture's
 * helpers read, write, list and inspect files, so a test can compare what is on disk.
 */
#pragma once

// Devices with real keys and a private temporary folder for store tests.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "e2e/e2e_keys.hpp"
#include "e2e/key_id.hpp"
#include "kit/api/paired_device_store.hpp"
#include "kit/support/private_file.hpp"

namespace veltrimora::testing {

namespace fs = std::filesystem;

// Each call generates a new key, so two devices with the same name still differ in key and devId.
// The last three members start empty.
inline PairedDevice makeDevice(const std::string& name, double pairedAt = 1700000000) {
    PublicKey key = PrivateKey::generate().publicKey();
    return PairedDevice{key.base64url(), KeyId::of(key.raw), name, pairedAt, {}, {}, {}};
}

inline const std::string kApnsToken = std::string(64, 'a');
inline const std::string kOtherApnsToken = std::string(64, 'b');
inline const std::string kFcmToken = "fcm-token:ABCDEFGHIJ_0123456789";

class TemporaryFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/veltrimora-devices-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override {
        // With the error code, a failed removal does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string readText(const fs::path& file) const {
        return toString(PrivateFile::read(file).bytes);
    }
    void writeText(const fs::path& file, const std::string& text) const {
        PrivateFile::writeAtomically(file, toBytes(text));
    }
    std::vector<std::string> namesIn(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        // Directory order is unspecified; sorting lets tests compare with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
    static mode_t modeOf(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        // Drops the file type bits: 0100600 becomes 0600.
        return st.st_mode & 07777;
    }
    fs::path root;
};

}  // namespace veltrimora::testing
