#include "vesk/container/encrypt_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/types.h>

#include <filesystem>
#include <atomic>
#include <random>
#include <thread>

#include "testing/tempdir.h"
#include "vesk/base/clock.h"
#include "vesk/base/fd.h"
#include "vesk/container/aes_cipher.h"

namespace {

namespace fs = std::filesystem;

const std::string signature = "Veltrimaxoquandle";
const std::string fileKey = std::string("0123456789abcdef0123456789ABCDEF");

// A 32-byte-block cipher standing in for the wide-block variant: each block is
// rotated and mixed with the key, so zero plaintext does not give zero bytes.
class Rotor32 final : public vesk::Cipher {
public:
    int64_t BlockSize() const override { return 32; }
    std::string Encrypt(std::string_view data) const override { return run(data, true); }
    std::string Decrypt(std::string_view data) const override { return run(data, false); }
    void Init(std::string_view key) override { key_ = key; }
    void Release() override {}

private:
    unsigned char mask(size_t i) const {
        return static_cast<unsigned char>((key_.empty() ? 0 : key_[i % key_.size()]) ^ (0xA5 + i * 7));
    }
    std::string run(std::string_view data, bool encrypting) const {
        std::string in(data);
        in.resize((in.size() + 31) / 32 * 32, '\0');
        std::string out(in.size(), '\0');
        for (size_t at = 0; at < in.size(); at += 32) {
            for (size_t i = 0; i < 32; ++i) {
                if (encrypting) out[at + i] = static_cast<char>(in[at + (i + 5) % 32] ^ mask(i));
                else out[at + (i + 5) % 32] = static_cast<char>(in[at + i] ^ mask(i));
            }
        }
        return out;
    }
    std::string key_;
};

std::unique_ptr<vesk::Cipher> makeCipher(int blockSize, const std::string& key = fileKey) {
    std::unique_ptr<vesk::Cipher> cipher;
    if (blockSize == 32) cipher = std::make_unique<Rotor32>();
    else cipher = std::make_unique<vesk::AES>();
    cipher->Init(key);
    return cipher;
}

std::shared_ptr<vesk::EncryptFile> container(int blockSize) {
    return vesk::CreateEncryptFile(makeCipher(blockSize), signature);
}

class Fd {
public:
    Fd(const fs::path& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0666)) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string pattern(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

std::string sizeField(uint64_t p) { return vesk::Int64ToBytes(p); }

TEST(SizeField, HalvesLowFirstEachBigEndian) {
    struct Case {
        uint64_t value;
        std::string bytes;
    };
    const Case cases[] = {
        {0, std::string(8, '\0')},
        {3, std::string("\0\0\0\x03\0\0\0\0", 8)},
        {(uint64_t{1} << 32) + 2, std::string("\0\0\0\x02\0\0\0\x01", 8)},
        {0x0102030405060708, std::string("\x05\x06\x07\x08\x01\x02\x03\x04", 8)},
        {~uint64_t{0}, std::string(8, '\xff')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vesk::Int64ToBytes(c.value), c.bytes) << c.value;
        EXPECT_EQ(vesk::BytesToInt64(c.bytes + "tail"), c.value) << c.value;
    }
}

// The exact stored bytes of converted files of several sizes, for both block sizes.
TEST(EncryptFile, ConvertedFilesHaveTheStoredLayout) {
    for (int b : {16, 32}) {
        auto ef = container(b);
        auto cipher = makeCipher(b);
        ASSERT_EQ(ef->BlockSize(), b);
        ASSERT_EQ(ef->HeadSize(), 25);
        for (size_t p : {0, 1, 3, 15, 16, 17, 31, 32, 33, 8191, 8192, 8193, 20000}) {
            vtest::TempDir dir;
            const std::string plain = pattern(p, static_cast<unsigned>(p));
            vtest::writeFile(dir / "plain", plain);
            ASSERT_FALSE(ef->EncryptFileTo((dir / "plain").string(), (dir / "stored").string())) << b << "/" << p;

            const std::string stored = vtest::readFile(dir / "stored");
            const size_t blocks = (p + b - 1) / b;
            ASSERT_EQ(stored.size(), 25 + blocks * b) << b << "/" << p;
            EXPECT_EQ(stored.substr(0, 17), signature);
            EXPECT_EQ(stored.substr(17, 8), sizeField(p));
            // Every block on its own: ECB over the zero-padded plaintext.
            EXPECT_EQ(stored.substr(25), cipher->Encrypt(plain)) << b << "/" << p;
            EXPECT_EQ(ef->GetFileSize((dir / "stored").string()), p);

            auto back = ef->DecryptFile((dir / "stored").string(), (dir / "back").string());
            ASSERT_TRUE(back.ok()) << back.err.text();
            EXPECT_TRUE(back.value);
            EXPECT_EQ(vtest::readFile(dir / "back"), plain) << b << "/" << p;
        }
    }
}

TEST(EncryptFile, SmallFileExamples) {
    vtest::TempDir dir;
    auto aes = container(16);
    vtest::writeFile(dir / "three", "xyz");
    ASSERT_FALSE(aes->EncryptFileTo((dir / "three").string(), (dir / "three.enc").string()));
    const std::string stored = vtest::readFile(dir / "three.enc");
    ASSERT_EQ(stored.size(), 41u);
    EXPECT_EQ(stored.substr(17, 8), std::string("\0\0\0\x03\0\0\0\0", 8));
    EXPECT_EQ(stored.substr(25), vesk::EncryptAESEx(fileKey, "xyz"));

    // An empty file: head and size only; a read finds no block.
    vtest::writeFile(dir / "empty", "");
    ASSERT_FALSE(aes->EncryptFileTo((dir / "empty").string(), (dir / "empty.enc").string()));
    EXPECT_EQ(vtest::readFile(dir / "empty.enc"), signature + std::string(8, '\0'));
    {
        Fd fd(dir / "empty.enc", O_RDONLY);
        EXPECT_EQ(aes->Read(fd.get(), 0, 10).err, vesk::EndOfFile());
        EXPECT_TRUE(aes->Read(fd.get(), 0, 10).err.Is(vesk::ErrKind::EndOfFile));
    }

    // 16 bytes: one block; setting the size to 16 adds the spare block.
    vtest::writeFile(dir / "sixteen", std::string(16, 's'));
    ASSERT_FALSE(aes->EncryptFileTo((dir / "sixteen").string(), (dir / "sixteen.enc").string()));
    EXPECT_EQ(fs::file_size(dir / "sixteen.enc"), 41u);
    {
        Fd fd(dir / "sixteen.enc", O_RDWR);
        ASSERT_FALSE(aes->TruncateSize(fd.get(), 16));
        EXPECT_EQ(aes->Read(fd.get(), 0, 100).value, std::string(16, 's'));
    }
    EXPECT_EQ(fs::file_size(dir / "sixteen.enc"), 57u);

    // Writing 16 bytes into a fresh container leaves the spare block too.
    {
        Fd fd(dir / "fresh.enc", O_RDWR | O_CREAT);
        ASSERT_TRUE(aes->WriteHeader(fd.get(), 0));
        EXPECT_EQ(fs::file_size(dir / "fresh.enc"), 25u);
        ASSERT_FALSE(aes->Write(fd.get(), 0, std::string(16, 'w')));
        EXPECT_EQ(aes->readHeader(fd.get()), std::optional<uint64_t>(16));
    }
    EXPECT_EQ(fs::file_size(dir / "fresh.enc"), 57u);

    // The wide block: a 3-byte file gives 57 bytes.
    auto wide = container(32);
    ASSERT_FALSE(wide->EncryptFileTo((dir / "three").string(), (dir / "three.wide").string()));
    EXPECT_EQ(fs::file_size(dir / "three.wide"), 57u);
}

TEST(EncryptFile, WhatCountsAsAContainer) {
    vtest::TempDir dir;
    auto ef = container(16);
    struct Case {
        std::string content;
        bool container;
        uint64_t size;
    };
    const Case cases[] = {
        {signature + std::string(7, '\0'), false, 0},                      // 24 bytes
        {signature + std::string("\0\0\0\x09\0\0\0\0", 8), true, 9},     // head only
        {"Veltrimaxoquandlf" + std::string(8, '\0'), false, 0},           // wrong head
        {"", false, 0},
    };
    for (const Case& c : cases) {
        vtest::writeFile(dir / "f", c.content);
        EXPECT_EQ(ef->IsEncryptedFile((dir / "f").string()), c.container) << c.content.size();
        EXPECT_EQ(ef->GetFileSize((dir / "f").string()), c.size) << c.content.size();
    }
    EXPECT_FALSE(ef->IsEncryptedFile((dir / "missing").string()));
    EXPECT_EQ(ef->GetFileSize((dir / "missing").string()), 0u);
}

TEST(EncryptFile, RangeReadsAndWrites) {
    for (int b : {16, 32}) {
        vtest::TempDir dir;
        auto ef = container(b);
        const std::string plain = pattern(100, 7);
        vtest::writeFile(dir / "plain", plain);
        ASSERT_FALSE(ef->EncryptFileTo((dir / "plain").string(), (dir / "stored").string()));
        Fd fd(dir / "stored", O_RDWR);

        struct Case {
            uint64_t offset, length;
            std::string want;
        };
        const Case reads[] = {
            {0, 100, plain},
            {10, 20, plain.substr(10, 20)},
            {90, 50, plain.substr(90)},   // crosses the stored size
            {99, 1, plain.substr(99)},
            {100, 5, ""},                 // at the size, inside the last block
            {b == 16 ? 110u : 120u, 3, ""},
            {5, 0, ""},
            {0, uint64_t{1} << 62, plain},  // clamped before anything is allocated
        };
        for (const Case& c : reads) {
            auto got = ef->Read(fd.get(), c.offset, c.length);
            ASSERT_TRUE(got.ok()) << b << " " << c.offset << ": " << got.err.text();
            EXPECT_EQ(got.value, c.want) << b << " " << c.offset;
        }
        // No block lies there.
        EXPECT_EQ(ef->Read(fd.get(), 500, 4).err, vesk::EndOfFile());
        // Offset and length that wrap are refused.
        EXPECT_FALSE(ef->Read(fd.get(), ~uint64_t{0}, 2).ok());
        EXPECT_FALSE(ef->Read(fd.get(), 10, ~uint64_t{0} - 5).ok());

        // A write inside the size keeps the size; one across it grows it.
        ASSERT_FALSE(ef->Write(fd.get(), 40, "inside"));
        EXPECT_EQ(ef->readHeader(fd.get()), std::optional<uint64_t>(100));
        ASSERT_FALSE(ef->Write(fd.get(), 98, "across"));
        EXPECT_EQ(ef->readHeader(fd.get()), std::optional<uint64_t>(104));
        std::string want = plain;
        want.replace(40, 6, "inside");
        want.replace(98, 2, "across");
        EXPECT_EQ(ef->Read(fd.get(), 0, 1000).value, want);
        EXPECT_TRUE(ef->Write(fd.get(), ~uint64_t{0} - 2, "wrap"));
        EXPECT_TRUE(ef->TruncateSize(fd.get(), ~uint64_t{0}));
    }
}

// A new container file holding no byte yet, open for reading and writing,
// for each block size.
class FreshContainer : public ::testing::TestWithParam<int> {
protected:
    const int b = GetParam();
    vtest::TempDir dir;
    std::shared_ptr<vesk::EncryptFile> ef = container(b);
    Fd fd{dir / "c", O_RDWR | O_CREAT};

    void SetUp() override { ASSERT_TRUE(ef->WriteHeader(fd.get(), 0)); }
};

INSTANTIATE_TEST_SUITE_P(BlockSizes, FreshContainer, ::testing::Values(16, 32));

// Blocks that were never written (holes) read as zeros, and a size that grows
// again after shrinking shows zeros, not the bytes it had before.
TEST_P(FreshContainer, UnwrittenBytesReadAsZeros) {
    ASSERT_FALSE(ef->Write(fd.get(), 200, "tail"));
    const std::string disk = vtest::readFile(dir / "c");
    ASSERT_EQ(disk.substr(25, 64), std::string(64, '\0')) << "a hole on disk";
    EXPECT_EQ(ef->Read(fd.get(), 0, 300).value, std::string(200, '\0') + "tail");

    // Writing into a hole keeps the rest of its block zero.
    ASSERT_FALSE(ef->Write(fd.get(), 3, "x"));
    EXPECT_EQ(ef->Read(fd.get(), 0, 8).value, std::string("\0\0\0x\0\0\0\0", 8));

    // Growing the size by truncation.
    ASSERT_FALSE(ef->TruncateSize(fd.get(), 400));
    EXPECT_EQ(ef->Read(fd.get(), 196, 300).value, std::string(4, '\0') + "tail" + std::string(196, '\0'));

    // Shrink into the middle of "tail" and grow again.
    ASSERT_FALSE(ef->TruncateSize(fd.get(), 202));
    EXPECT_EQ(fs::file_size(dir / "c"), 25u + b * (202 / b + 1));
    ASSERT_FALSE(ef->TruncateSize(fd.get(), 210));
    EXPECT_EQ(ef->Read(fd.get(), 200, 20).value, "ta" + std::string(8, '\0'));
    ASSERT_FALSE(ef->Write(fd.get(), 230, "z"));
    EXPECT_EQ(ef->Read(fd.get(), 200, 40).value, "ta" + std::string(28, '\0') + "z");
}

// A random run of writes and size changes reads back like a plain file.
TEST_P(FreshContainer, AgreesWithAPlainModel) {
    std::string model;
    std::mt19937_64 gen(20240501 + b);
    auto below = [&](uint64_t n) { return gen() % n; };

    for (int step = 0; step < 400; ++step) {
        if (below(5) == 0) {
            const uint64_t size = below(300);
            ASSERT_FALSE(ef->TruncateSize(fd.get(), size)) << step;
            model.resize(size, '\0');
            EXPECT_EQ(fs::file_size(dir / "c"), 25u + b * (size / b + 1)) << step;
        } else {
            const uint64_t offset = below(300);
            const std::string data = pattern(below(70), static_cast<unsigned>(step));
            ASSERT_FALSE(ef->Write(fd.get(), offset, data)) << step;
            if (model.size() < offset + data.size()) model.resize(offset + data.size(), '\0');
            model.replace(offset, data.size(), data);
            EXPECT_GE(fs::file_size(dir / "c"), 25u + b * ((offset + data.size()) / b + 1)) << step;
        }
        ASSERT_EQ(ef->GetFileSize((dir / "c").string()), model.size()) << step;
        ASSERT_EQ(ef->Read(fd.get(), 0, model.size() + 40).value, model) << step;
        const uint64_t from = below(model.size() + 1);
        const uint64_t len = below(100);
        auto part = ef->Read(fd.get(), from, len);
        if (part.ok()) {
            EXPECT_EQ(part.value, model.substr(from, len)) << step;
        } else {
            EXPECT_EQ(part.err, vesk::EndOfFile()) << step;
            EXPECT_EQ(from, model.size()) << step;
        }
    }
    auto back = ef->DecryptFile((dir / "c").string(), (dir / "plain").string());
    ASSERT_TRUE(back.ok()) << back.err.text();
    EXPECT_EQ(vtest::readFile(dir / "plain"), model);
}

TEST(EncryptFile, ConversionsLeaveFilesInTheTargetFormAlone) {
    vtest::TempDir dir;
    auto ef = container(16);
    vtest::writeFile(dir / "plain", "plain text");
    ASSERT_FALSE(ef->EncryptFileTo((dir / "plain").string(), (dir / "stored").string()));

    EXPECT_FALSE(ef->EncryptFileTo((dir / "stored").string(), (dir / "again").string()));
    EXPECT_FALSE(fs::exists(dir / "again"));
    auto res = ef->DecryptFile((dir / "plain").string(), (dir / "out").string());
    EXPECT_TRUE(res.ok());
    EXPECT_TRUE(res.value);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(EncryptFile, ConversionOntoItsOwnSourceIsRefused) {
    vtest::TempDir dir;
    auto ef = container(16);
    vtest::writeFile(dir / "plain", "plain text");
    fs::create_hard_link(dir / "plain", dir / "hard");
    fs::create_symlink(dir / "plain", dir / "soft");
    for (const char* name : {"plain", "hard", "soft"}) {
        EXPECT_FALSE(ef->EncryptFileTo((dir / "plain").string(), (dir / name).string()).text().empty()) << name;
        EXPECT_EQ(vtest::readFile(dir / "plain"), "plain text") << name;
    }
    ASSERT_FALSE(ef->EncryptFileTo((dir / "plain").string(), (dir / "stored").string()));
    const std::string stored = vtest::readFile(dir / "stored");
    auto res = ef->DecryptFile((dir / "stored").string(), (dir / "stored").string());
    EXPECT_FALSE(res.ok());
    EXPECT_FALSE(res.value);
    EXPECT_EQ(vtest::readFile(dir / "stored"), stored);
}

// The descriptor forms read the file opened, whatever its name has become,
// and write into the folder held: a link at the destination's name is
// replaced, never written through.
TEST(EncryptFile, DescriptorFormsReadTheOpenedFileAndReplaceALinkAtTheName) {
    vtest::TempDir dir;
    auto ef = container(16);
    vtest::writeFile(dir / "plain", "plain text");
    vtest::writeFile(dir / "target", "target text");
    fs::create_directory(dir / "out");
    fs::create_symlink(dir / "target", dir / "out/copy");
    const vesk::UniqueFd plain(::open((dir / "plain").c_str(), O_RDONLY | O_CLOEXEC));
    const vesk::UniqueFd out(::open((dir / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(plain && out);
    vtest::writeFile(dir / "next", "another text");
    fs::rename(dir / "next", dir / "plain");

    ASSERT_FALSE(ef->EncryptFileTo(plain.get(), "plain", out.get(), "copy"));
    EXPECT_FALSE(fs::is_symlink(dir / "out/copy"));
    EXPECT_EQ(vtest::readFile(dir / "target"), "target text");
    const vesk::UniqueFd sealed(::open((dir / "out/copy").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(ef->readHeader(sealed.get()).value_or(0), 10u);

    fs::create_symlink(dir / "target", dir / "out/back");
    auto back = ef->DecryptFile(sealed.get(), "copy", out.get(), "back");
    ASSERT_TRUE(back.ok()) << back.err.text();
    EXPECT_TRUE(back.value);
    EXPECT_EQ(vtest::readFile(dir / "out/back"), "plain text");
    EXPECT_FALSE(fs::is_symlink(dir / "out/back"));
    EXPECT_EQ(vtest::readFile(dir / "target"), "target text");

    // Files in the target form are left alone; the source itself and what is
    // no regular file are refused.
    EXPECT_FALSE(ef->EncryptFileTo(sealed.get(), "copy", out.get(), "again"));
    back = ef->DecryptFile(plain.get(), "plain", out.get(), "again");
    EXPECT_TRUE(back.ok() && back.value);
    EXPECT_FALSE(fs::exists(dir / "out/again"));
    back = ef->DecryptFile(sealed.get(), "copy", out.get(), "copy");
    EXPECT_FALSE(back.ok());
    EXPECT_EQ(ef->readHeader(sealed.get()).value_or(0), 10u);
    const vesk::Error err = ef->EncryptFileTo(out.get(), "out", out.get(), "again");
    EXPECT_EQ(err.text(), "out is not a regular file");
    EXPECT_FALSE(fs::exists(dir / "out/again"));
}

TEST(EncryptFile, ConversionReplacesTheDestinationOnlyWhenItSucceeds) {
    vtest::TempDir dir;
    auto ef = container(16);
    const auto entries = [&] {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++n;
        return n;
    };

    // A source that cannot be read is an error, not an empty file.
    fs::create_directory(dir / "folder");
    vtest::writeFile(dir / "dest", "keep me");
    fs::permissions(dir / "dest", fs::perms::owner_read | fs::perms::owner_write);
    const vesk::Error err = ef->EncryptFileTo((dir / "folder").string(), (dir / "dest").string());
    EXPECT_TRUE(err);
    EXPECT_EQ(vtest::readFile(dir / "dest"), "keep me");
    EXPECT_EQ(entries(), 2u) << "no temporary file left behind";

    // A container whose blocks are missing is damaged and cannot be decrypted.
    vtest::writeFile(dir / "headonly", signature + sizeField(40));
    auto res = ef->DecryptFile((dir / "headonly").string(), (dir / "dest").string());
    EXPECT_NE(res.err.text().find("headonly"), std::string::npos) << res.err.text();
    EXPECT_EQ(vtest::readFile(dir / "dest"), "keep me");
    EXPECT_EQ(entries(), 3u);

    // Success replaces the destination and keeps its permission bits.
    vtest::writeFile(dir / "plain", "new content");
    ASSERT_FALSE(ef->EncryptFileTo((dir / "plain").string(), (dir / "dest").string()));
    EXPECT_EQ(ef->GetFileSize((dir / "dest").string()), 11u);
    EXPECT_EQ(fs::status(dir / "dest").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    res = ef->DecryptFile((dir / "dest").string(), (dir / "fresh").string());
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(vtest::readFile(dir / "fresh"), "new content");
    EXPECT_EQ(entries(), 5u);
}

TEST(EncryptFile, FailuresOfTheDescriptorAreReported) {
    vtest::TempDir dir;
    auto ef = container(16);
    vtest::writeFile(dir / "plain", std::string(40, 'p'));
    ASSERT_FALSE(ef->EncryptFileTo((dir / "plain").string(), (dir / "stored").string()));
    const std::string before = vtest::readFile(dir / "stored");
    Fd readOnly(dir / "stored", O_RDONLY);
    EXPECT_TRUE(ef->Write(readOnly.get(), 0, "x"));
    EXPECT_TRUE(ef->TruncateSize(readOnly.get(), 5));
    EXPECT_TRUE(ef->TruncateSize(readOnly.get(), 40));
    EXPECT_EQ(vtest::readFile(dir / "stored"), before);
    EXPECT_EQ(ef->Read(readOnly.get(), 0, 40).value, std::string(40, 'p'));
    EXPECT_FALSE(ef->UpdateSize(readOnly.get(), 1));
    EXPECT_FALSE(ef->WriteHeader(readOnly.get(), 1));
}

TEST(EncryptFile, AnUnusableCipherFailsEveryBlockOperation) {
    vtest::TempDir dir;
    auto ef = vesk::CreateEncryptFile(makeCipher(16, std::string(40, 'L')), signature);
    ASSERT_EQ(ef->BlockSize(), 0);
    vtest::writeFile(dir / "plain", "abc");
    vtest::writeFile(dir / "stored", signature + sizeField(3) + std::string(16, 'x'));
    Fd fd(dir / "stored", O_RDWR);

    EXPECT_TRUE(ef->Read(fd.get(), 0, 3).err);
    EXPECT_TRUE(ef->Write(fd.get(), 0, "abc"));
    EXPECT_TRUE(ef->TruncateSize(fd.get(), 1));
    EXPECT_TRUE(ef->EncryptFileTo((dir / "plain").string(), (dir / "out").string()));
    auto res = ef->DecryptFile((dir / "stored").string(), (dir / "out").string());
    EXPECT_TRUE(res.err);
    EXPECT_FALSE(res.value);
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_EQ(ef->GetFileSize((dir / "stored").string()), 3u);

    auto none = vesk::CreateEncryptFile(nullptr, signature);
    EXPECT_EQ(none->BlockSize(), 0);
    EXPECT_TRUE(none->Read(fd.get(), 0, 3).err);
}

TEST(EncryptFile, AnotherKeyReadsWrongBytesWithoutError) {
    vtest::TempDir dir;
    vtest::writeFile(dir / "plain", "sixteen byte txt");
    ASSERT_FALSE(container(16)->EncryptFileTo((dir / "plain").string(), (dir / "stored").string()));
    auto other = vesk::CreateEncryptFile(makeCipher(16, std::string(32, 'o')), signature);
    Fd fd(dir / "stored", O_RDONLY);
    auto got = other->Read(fd.get(), 0, 16);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value.size(), 16u);
    EXPECT_NE(got.value, "sixteen byte txt");
}

// Calls of the sizes the file data path makes, mixed, through one container
// whose workers and buffers are reused from call to call, against a plain model.
TEST(EncryptFile, LargeAndMixedCallsAgreeWithAPlainModel) {
    for (int b : {16, 32}) {
        vtest::TempDir dir;
        auto ef = container(b);
        Fd fd(dir / "c", O_RDWR | O_CREAT);
        ASSERT_TRUE(ef->WriteHeader(fd.get(), 0));
        std::string model;
        std::mt19937_64 gen(77 + b);
        const size_t sizes[] = {4096, 65536, 1 << 20, 1, 4095, 65537, 100000};
        const uint64_t span = 3 << 20;
        for (int step = 0; step < 30; ++step) {
            const size_t size = sizes[gen() % std::size(sizes)];
            // Aligned offsets half of the time, any offset otherwise.
            uint64_t offset = gen() % span;
            if (gen() % 2 == 0) offset -= offset % 4096;
            const std::string data = pattern(size, static_cast<unsigned>(step * 31 + b));
            ASSERT_FALSE(ef->Write(fd.get(), offset, data)) << b << "/" << step;
            if (model.size() < offset + size) model.resize(offset + size, '\0');
            model.replace(offset, size, data);
            ASSERT_EQ(ef->readHeader(fd.get()), std::optional<uint64_t>(model.size())) << b << "/" << step;
            EXPECT_GE(fs::file_size(dir / "c"), 25u + b * ((offset + size) / b + 1)) << b << "/" << step;

            const size_t readSize = sizes[gen() % std::size(sizes)];
            const uint64_t from = gen() % (model.size() + 1);
            auto got = ef->Read(fd.get(), from, readSize);
            ASSERT_TRUE(got.ok() || got.err.Is(vesk::ErrKind::EndOfFile)) << got.err.text();
            EXPECT_TRUE(got.value == model.substr(from, readSize)) << b << "/" << step << " read at " << from;
            std::string into(readSize, '\x5a');
            auto n = ef->ReadInto(fd.get(), from, into.data(), into.size());
            if (n.ok()) {
                into.resize(n.value);
                EXPECT_TRUE(into == model.substr(from, readSize)) << b << "/" << step << " read into at " << from;
            }
        }
        // The same run goes on through a ContainerFile of the same file.
        {
            vesk::ContainerFile handle(ef, fd.get());
            for (int step = 0; step < 10; ++step) {
                const size_t size = sizes[gen() % std::size(sizes)];
                const uint64_t offset = gen() % span;
                const std::string data = pattern(size, static_cast<unsigned>(step * 17 + b));
                ASSERT_FALSE(handle.Write(offset, data)) << b << "/" << step;
                if (model.size() < offset + size) model.resize(offset + size, '\0');
                model.replace(offset, size, data);
                ASSERT_EQ(handle.Size(), model.size());
                const uint64_t from = gen() % (model.size() + 1);
                const size_t readSize = sizes[gen() % std::size(sizes)];
                std::string into(readSize, '\x5a');
                auto n = handle.ReadInto(from, into.data(), into.size());
                if (n.ok()) {
                    into.resize(n.value);
                    EXPECT_TRUE(into == model.substr(from, readSize)) << b << "/" << step << " handle at " << from;
                }
            }
        }
        ASSERT_EQ(ef->Read(fd.get(), 0, model.size()).value.size(), model.size());
        EXPECT_TRUE(ef->Read(fd.get(), 0, model.size()).value == model);
        auto back = ef->DecryptFile((dir / "c").string(), (dir / "plain").string());
        ASSERT_TRUE(back.ok()) << back.err.text();
        EXPECT_TRUE(vtest::readFile(dir / "plain") == model);
    }
}

// Data enciphered in place while it arrives, in pieces of any size and
// stopped anywhere, is stored byte for byte as the same data written in the
// clear, through the descriptor calls and a ContainerFile alike; Unseal gives
// the clear bytes back.
TEST(EncryptFile, DataSealedAsItArrivesIsStoredAsTheClearWrite) {
    for (int b : {16, 32}) {
        vtest::TempDir dir;
        auto ef = container(b);
        Fd sealedFd(dir / "sealed", O_RDWR | O_CREAT), clearFd(dir / "clear", O_RDWR | O_CREAT);
        ASSERT_TRUE(ef->WriteHeader(sealedFd.get(), 0));
        ASSERT_TRUE(ef->WriteHeader(clearFd.get(), 0));
        vesk::ContainerFile handle(ef, sealedFd.get());
        std::mt19937_64 gen(5150 + b);
        const size_t sizes[] = {1, 5, 16, 31, 33, 100, 4096, 65537, 1 << 20};
        for (int step = 0; step < 40; ++step) {
            const size_t size = sizes[gen() % std::size(sizes)];
            const uint64_t offset = gen() % 3 == 0 ? gen() % 8 * 16 : gen() % 200000;
            const std::string clear = pattern(size, static_cast<unsigned>(step * 13 + b));
            std::string data = clear;
            // The data arrives in pieces; sealing may stop before its end.
            const size_t stopAt = gen() % 4 == 0 ? gen() % (size + 1) : size;
            size_t arrived = 0, sealed = 0;
            while (arrived < stopAt) {
                arrived = std::min(stopAt, arrived + 1 + gen() % 70000);
                const auto mark = ef->SealArrived(offset, data, arrived, sealed);
                ASSERT_FALSE(mark.err) << mark.err.text();
                ASSERT_GE(mark.value, sealed);
                sealed = mark.value;
            }
            const std::string what = std::to_string(b) + "/" + std::to_string(step);
            if (step % 5 == 4) {
                std::string back = data;
                ASSERT_FALSE(ef->Unseal(offset, back, sealed)) << what;
                EXPECT_TRUE(back == clear) << what;
            }
            if (step % 2 == 0) {
                ASSERT_FALSE(ef->WriteSealed(sealedFd.get(), offset, data, sealed)) << what;
            } else {
                ASSERT_FALSE(handle.WriteSealed(offset, data, sealed)) << what;
            }
            ASSERT_FALSE(ef->Write(clearFd.get(), offset, clear)) << what;
            ASSERT_TRUE(vtest::readFile(dir / "sealed") == vtest::readFile(dir / "clear")) << what;
        }
    }
}

// Two tasks, each with its own container object and descriptor, write
// interleaved runs of one file at once, front to back, so that they meet in
// the same blocks all the time; each byte is written once. Every byte either
// wrote is there afterwards, and the stored size is the end of the file.
// Writers go through the calls that take a descriptor or through a
// ContainerFile that keeps the size, in every pairing.
TEST(EncryptFile, TwoWritersOnOneFileLoseNothing) {
    for (int handles = 0; handles <= 2; ++handles) {
        vtest::TempDir dir;
        const fs::path file = dir / "shared";
        {
            Fd fd(file, O_RDWR | O_CREAT);
            ASSERT_TRUE(container(16)->WriteHeader(fd.get(), 0));
        }
        constexpr uint64_t run = 5;  // byte i belongs to writer (i / run) % 2
        constexpr uint64_t span = 40000;
        const std::string content = pattern(span, 99);
        std::atomic<int> ready{0};
        auto writer = [&](int who) {
            auto ef = container(16);
            Fd fd(file, O_RDWR);
            std::optional<vesk::ContainerFile> handle;
            if (who < handles) handle.emplace(ef, fd.get());
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
            for (uint64_t at = who * run; at < span; at += 2 * run) {
                const std::string_view data = std::string_view(content).substr(at, run);
                if (handle ? handle->Write(at, data) : ef->Write(fd.get(), at, data)) return;
            }
        };
        std::thread a(writer, 0);
        std::thread b(writer, 1);
        a.join();
        b.join();

        auto ef = container(16);
        Fd fd(file, O_RDONLY);
        ASSERT_EQ(ef->readHeader(fd.get()), std::optional<uint64_t>(span)) << handles;
        const std::string got = ef->Read(fd.get(), 0, span).value;
        ASSERT_EQ(got.size(), span);
        size_t lost = 0;
        for (uint64_t i = 0; i < span; ++i) {
            if (got[i] != content[i]) ++lost;
        }
        EXPECT_EQ(lost, 0u) << handles;
    }
}

// Large reads are read and deciphered piece by piece, their pieces shared
// with the read helpers or not, by one reader or several at once:
// ranges at odd offsets and lengths, across never-written blocks (holes, read
// as zeros) and past the end, read what one byte-by-byte model holds.
TEST(EncryptFile, LargeReadsInPartsReadWhatWasWritten) {
    // The clock stands still: no wait for a helper counts as long, so the
    // helpers are not put aside while a busy machine runs this.
    const vesk::ScopedClock still(std::make_shared<vesk::TestClock>(vesk::Clock::time_point{}));
    for (int b : {16, 32}) {
        vtest::TempDir dir;
        auto ef = container(b);
        Fd fd(dir / "big", O_RDWR | O_CREAT);
        ASSERT_TRUE(ef->WriteHeader(fd.get(), 0));
        std::string model;
        // Pieces with holes between them: the blocks in a gap were never written.
        for (const auto& [at, n] : std::vector<std::pair<uint64_t, size_t>>{
                 {0, 300001}, {400013, 1 << 20}, {1600000, 7}, {2000003, 900000}}) {
            const std::string data = pattern(n, static_cast<unsigned>(at));
            ASSERT_FALSE(ef->Write(fd.get(), at, data)) << b;
            if (model.size() < at + n) model.resize(at + n, '\0');
            model.replace(at, n, data);
        }
        const std::vector<std::pair<uint64_t, size_t>> ranges{
            {0, model.size()}, {13, 1048575}, {300000, 1 << 20}, {1599999, 400011}, {2500000, 1 << 20},
            {4097, 262145}, {model.size() - 5, 1 << 20}};
        // Each reader keeps its own handle, as connections do; failures are
        // counted and reported on the test's task.
        std::atomic<int> wrong{0};
        std::atomic<int> streamed{0};
        auto readAll = [&] {
            vesk::ContainerFile file(ef, fd.get());
            if (file.Size() != model.size()) ++wrong;
            for (const auto& [at, n] : ranges) {
                const std::string want = model.substr(at, n);
                if (file.Read(at, n).value != want) ++wrong;
                std::string into(n, 'x');
                const auto got = file.ReadInto(at, into.data(), n);
                if (got.err || into.substr(0, got.value) != want) ++wrong;
                if (ef->Read(fd.get(), at, n).value != want) ++wrong;
                // Arriving front to back: what is said to be there is right
                // when it is said, and never shrinks.
                std::string arrived(n, 'x');
                std::unique_ptr<vesk::ArrivingBytes> arriving;
                const auto count = file.ReadArriving(at, arrived.data(), n, arriving);
                if (count.err || count.value != want.size()) ++wrong;
                if (arriving) ++streamed;
                for (size_t there = 0; arriving && there < count.value;) {
                    const auto more = arriving->advance();
                    if (more.err || more.value < there || more.value > count.value ||
                        arrived.compare(0, more.value, want, 0, more.value) != 0) {
                        ++wrong;
                        break;
                    }
                    there = more.value;
                }
                if (arrived.substr(0, count.value) != want) ++wrong;
                // A read dropped when it has only begun ends cleanly.
                if (file.ReadArriving(at, arrived.data(), n, arriving).err) ++wrong;
                arriving.reset();
            }
        };
        for (bool share : {true, false}) {
            vesk::EncryptFile::ShareLargeReads(share);
            readAll();
            EXPECT_EQ(wrong.load(), 0) << b << (share ? " shared" : " alone");
            std::vector<std::thread> readers;
            for (int i = 0; i < 4; ++i) readers.emplace_back(readAll);
            for (auto& t : readers) t.join();
            EXPECT_EQ(wrong.load(), 0) << b << (share ? " shared, four readers" : " alone, four readers");
            if (!share) {
                EXPECT_EQ(streamed.exchange(0), 0) << b;
            } else if (std::thread::hardware_concurrency() > 1) {
                EXPECT_GT(streamed.exchange(0), 0) << b;
            }
        }
        vesk::EncryptFile::ShareLargeReads(true);
    }
}

// A ContainerFile keeps the size it read and learns every change made through
// any container of this process; it agrees with the calls that read the header.
TEST(EncryptFile, ContainerFileKeepsTheSizeOfEveryWriter) {
    vtest::TempDir dir;
    auto ef = container(16);
    Fd fd(dir / "c", O_RDWR | O_CREAT);
    ASSERT_TRUE(ef->WriteHeader(fd.get(), 0));
    vesk::ContainerFile handle(ef, fd.get());
    EXPECT_EQ(handle.Size(), 0u);
    ASSERT_FALSE(handle.Write(0, "hello"));
    EXPECT_EQ(handle.Size(), 5u);
    EXPECT_EQ(ef->readHeader(fd.get()), std::optional<uint64_t>(5));

    // Another object and descriptor grow and shrink the file.
    auto other = container(16);
    Fd fd2(dir / "c", O_RDWR);
    ASSERT_FALSE(other->Write(fd2.get(), 20, "world"));
    EXPECT_EQ(handle.Size(), 25u);
    EXPECT_EQ(handle.Read(0, 100).value, "hello" + std::string(15, '\0') + "world");
    ASSERT_FALSE(other->TruncateSize(fd2.get(), 3));
    EXPECT_EQ(handle.Size(), 3u);
    EXPECT_EQ(handle.Read(0, 100).value, "hel");
    ASSERT_FALSE(handle.TruncateSize(40));
    EXPECT_EQ(other->GetFileSize((dir / "c").string()), 40u);
    EXPECT_EQ(fs::file_size(dir / "c"), 25u + 16 * (40 / 16 + 1));
    EXPECT_TRUE(handle.Read(500, 4).err.Is(vesk::ErrKind::EndOfFile));

    // A file that cannot be served makes every call fail.
    vesk::ContainerFile closed(ef, -1);
    EXPECT_TRUE(closed.Write(0, "x"));
    EXPECT_TRUE(closed.Read(0, 1).err);
    EXPECT_EQ(closed.Size(), 0u);
    vesk::ContainerFile unusable(vesk::CreateEncryptFile(nullptr, signature), fd.get());
    EXPECT_TRUE(unusable.Write(0, "x"));
}

// A container shorter than its stored size needs is damaged: the conversion
// names the file and leaves the destination as it was. A range read keeps its
// rule and reads zeros where blocks are missing.
TEST(EncryptFile, CutShortContainerIsReportedDamaged) {
    vtest::TempDir dir;
    auto ef = container(16);
    const std::string plain = pattern(5000, 3);
    vtest::writeFile(dir / "plain", plain);
    ASSERT_FALSE(ef->EncryptFileTo((dir / "plain").string(), (dir / "stored").string()));
    const std::string whole = vtest::readFile(dir / "stored");
    struct Case {
        size_t keep;  // bytes of the container left
    };
    for (const Case c : {Case{whole.size() - 1}, Case{whole.size() - 16}, Case{25 + 4096}, Case{25}}) {
        vtest::writeFile(dir / "cut", whole.substr(0, c.keep));
        vtest::writeFile(dir / "dest", "keep me");
        auto res = ef->DecryptFile((dir / "cut").string(), (dir / "dest").string());
        EXPECT_FALSE(res.ok()) << c.keep;
        EXPECT_FALSE(res.value) << c.keep;
        EXPECT_NE(res.err.text().find((dir / "cut").string()), std::string::npos) << res.err.text();
        EXPECT_EQ(vtest::readFile(dir / "dest"), "keep me") << c.keep;
    }
    vtest::writeFile(dir / "cut", whole.substr(0, 25 + 4096));
    Fd fd(dir / "cut", O_RDONLY);
    auto got = ef->Read(fd.get(), 4090, 20);
    ASSERT_TRUE(got.ok()) << got.err.text();
    EXPECT_EQ(got.value, plain.substr(4090, 6) + std::string(14, '\0'));
}

// A header that claims far more than the file holds (64 GiB in a file of
// one block) reads what is there and a little zero run, never a buffer of
// the claimed size.
TEST(EncryptFile, AHeaderClaimingMoreThanTheFileHoldsReadsWhatIsThere) {
    vtest::TempDir dir;
    auto ef = container(16);
    vtest::writeFile(dir / "plain", pattern(100, 5));
    ASSERT_FALSE(ef->EncryptFileTo((dir / "plain").string(), (dir / "stored").string()));
    Fd fd(dir / "stored", O_RDWR);
    ASSERT_TRUE(ef->UpdateSize(fd.get(), uint64_t{64} << 30));
    auto whole = ef->Read(fd.get(), 0, uint64_t{64} << 30);
    ASSERT_TRUE(whole.ok()) << whole.err.text();
    EXPECT_LE(whole.value.size(), size_t{2} << 20);
    EXPECT_EQ(whole.value.substr(0, 100), pattern(100, 5));
    auto far = ef->Read(fd.get(), uint64_t{32} << 30, 4096);
    EXPECT_TRUE(far.ok() || far.err.Is(vesk::ErrKind::EndOfFile)) << far.err.text();
    EXPECT_TRUE(far.value.empty());
}

// Paths are opened without blocking and anything but a regular file is
// refused at once: a FIFO with no writer would otherwise hang every call.
TEST(EncryptFile, NonRegularFilesAreRefusedAtOnce) {
    vtest::TempDir dir;
    auto ef = container(16);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    vtest::writeFile(dir / "plain", "plain text");
    for (const char* name : {"fifo", "folder"}) {
        const std::string path = (dir / name).string();
        EXPECT_FALSE(ef->IsEncryptedFile(path)) << name;
        EXPECT_EQ(ef->GetFileSize(path), 0u) << name;
        EXPECT_TRUE(ef->EncryptFileTo(path, (dir / "out").string())) << name;
        auto res = ef->DecryptFile(path, (dir / "out").string());
        EXPECT_TRUE(res.err) << name;
        EXPECT_FALSE(res.value) << name;
        EXPECT_FALSE(fs::exists(dir / "out")) << name;
    }
}

}  // namespace
