/*
 * Tests ZipWriter and ZipReader in a folder of each test's own. Entries written by one are read
 * back by the other under names that ignore case. A writer completes the archive on finish() or on
 * destruction, and can write through a descriptor the caller owns. Unusable paths give a not-ok
 * object and empty entries. Damaged archives, whether truncated, with flipped bytes or with wrong
 * stated sizes, read as Unreadable rather than as wrong data. Moves of EntryBufferOwner and
 * exchange of archives with the zip and unzip tools are checked as well.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "synth/blocking_inputs.h"
#include "utils/zip_archive.h"

namespace {

namespace fs = std::filesystem;

class ZipArchiveTest : public testing::Test {
protected:
    void SetUp() override {
        // The folder name joins the process id and the test's name, so tests and concurrent runs
        // never share a folder.
        m_dir = fs::temp_directory_path() / ("zantrope_zip_" + std::to_string(::getpid()) + "_" +
                                             testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears whatever an earlier run with the same process id and test name left behind.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    static std::string text(const zip_utils::ZipReader::EntryBufferOwner& e) {
        return std::string(static_cast<const char*>(e.buffer()), e.bufferSize());
    }

    fs::path m_dir;
};

TEST_F(ZipArchiveTest, EntriesRoundTripWithCaseInsensitiveLookup) {
    const std::string path = (m_dir / "a.zip").string();
    // 300000 bytes of a varied pattern, so the round trip checks a large entry that is more than a
    // run of one value.
    std::vector<char> big(300000);
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>((i * 7919) % 251);
    }
    {
        zip_utils::ZipWriter writer(path);
        ASSERT_TRUE(writer);
        EXPECT_TRUE(writer.writeEntry("A", "first", 5));
        EXPECT_TRUE(writer.writeEntry("b", "second!", 7));
        EXPECT_TRUE(writer.writeEntry("12_backward", big.data(), big.size()));
        // Null data of length 0 is accepted; it reads back as a present entry of size 0 (see the
        // checks on `empty`), unlike a missing one.
        EXPECT_TRUE(writer.writeEntry("empty", nullptr, 0));
        EXPECT_TRUE(writer.finish());
        // Once finished, the writer reports not ok and refuses further entries.
        EXPECT_FALSE(writer);
        EXPECT_FALSE(writer.writeEntry("late", "x", 1));
    }
    zip_utils::ZipReader reader(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(text(reader.readEntry("A")), "first");
    EXPECT_EQ(text(reader.readEntry("a")), "first");
    EXPECT_EQ(text(reader.readEntry("B")), "second!");
    auto bigEntry = reader.readEntry("12_BACKWARD");
    ASSERT_EQ(bigEntry.bufferSize(), big.size());
    EXPECT_EQ(std::memcmp(bigEntry.buffer(), big.data(), big.size()), 0);
    auto empty = reader.readEntry("empty");
    EXPECT_TRUE(empty);
    EXPECT_EQ(empty.bufferSize(), 0u);
    auto missing = reader.readEntry("c");
    // A name that was never written gives a null buffer and size 0.
    EXPECT_EQ(missing.buffer(), nullptr);
    EXPECT_EQ(missing.bufferSize(), 0u);
}

// Every entry of a many-entry archive is found by its own name, names of any length are found,
// and of two names that differ only in case the first written is read.
TEST_F(ZipArchiveTest, LooksUpEveryEntryOfALargeDirectory) {
    const std::string path = (m_dir / "many.zip").string();
    // 5 + 400 + 4 = 409 characters.
    const std::string longName = "pass_" + std::string(400, 'x') + "_end";
    constexpr int FRAMES = 500;
    {
        zip_utils::ZipWriter writer(path);
        for (int i = 0; i < FRAMES; ++i) {
            const std::string value = std::to_string(i * 7);
            ASSERT_TRUE(writer.writeEntry(std::to_string(i) + "_forward", value.data(), value.size()));
        }
        ASSERT_TRUE(writer.writeEntry(longName, "long", 4));
        ASSERT_TRUE(writer.writeEntry("Twin", "first", 5));
        ASSERT_TRUE(writer.writeEntry("TWIN", "second", 6));
        ASSERT_TRUE(writer.finish());
    }
    zip_utils::ZipReader reader(path);
    ASSERT_TRUE(reader);
    // Reads every seventh entry from the last one down, so lookups do not follow the order of
    // writing.
    for (int i = FRAMES - 1; i >= 0; i -= 7) {
        EXPECT_EQ(text(reader.readEntry(std::to_string(i) + "_FORWARD")), std::to_string(i * 7)) << i;
    }
    EXPECT_EQ(text(reader.readEntry(longName)), "long");
    EXPECT_EQ(text(reader.readEntry("PASS_" + std::string(400, 'X') + "_END")), "long");
    // "Twin" and "TWIN" are the same name once case is ignored; the one written first is returned.
    EXPECT_EQ(text(reader.readEntry("twin")), "first");
    // Entries run from 0 to 499, so 500 is absent.
    EXPECT_EQ(reader.readEntry(std::to_string(FRAMES) + "_forward").buffer(), nullptr);
    EXPECT_EQ(reader.readEntry("").buffer(), nullptr);
}

TEST_F(ZipArchiveTest, DestructorFinishesTheArchive) {
    const std::string path = (m_dir / "d.zip").string();
    {
        zip_utils::ZipWriter writer(path);
        ASSERT_TRUE(writer.writeEntry("HEADER", "STPC", 4));
    }
    zip_utils::ZipReader reader(path);
    EXPECT_EQ(text(reader.readEntry("header")), "STPC");
}

// The caller's descriptor stays open and at its place, so a lock held through it outlives the writer.
TEST_F(ZipArchiveTest, WritesThroughTheCallersDescriptorAndLeavesItOpen) {
    const std::string path = (m_dir / "given.zip").string();
    // O_EXCL guarantees a new file, and O_CLOEXEC sets the flag that is checked after the writer
    // is gone.
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        zip_utils::ZipWriter writer(path, fd);
        ASSERT_TRUE(writer);
        EXPECT_TRUE(writer.writeEntry("A", "through the descriptor", 22));
        EXPECT_TRUE(writer.finish());
    }
    // The descriptor is still valid with its flag unchanged, so the writer neither closed it nor
    // altered it.
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
    EXPECT_GT(::lseek(fd, 0, SEEK_END), 0);
    ::close(fd);
    zip_utils::ZipReader reader(path);
    EXPECT_EQ(text(reader.readEntry("a")), "through the descriptor");

    // With a descriptor of -1 the writer is not ok and creates nothing at the path.
    zip_utils::ZipWriter none((m_dir / "none.zip").string(), -1);
    EXPECT_FALSE(none);
    EXPECT_FALSE(none.writeEntry("A", "x", 1));
    EXPECT_FALSE(fs::exists(m_dir / "none.zip"));
}

TEST_F(ZipArchiveTest, UnusableFilesGiveNotOkOrEmpty) {
    zip_utils::ZipReader missing((m_dir / "none.zip").string());
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.readEntry("A").buffer(), nullptr);

    // The writer does not create missing folders; the assertion below that "no" does not exist
    // checks this.
    zip_utils::ZipWriter noFolder((m_dir / "no" / "such" / "x.zip").string());
    EXPECT_FALSE(noFolder);
    EXPECT_FALSE(noFolder.writeEntry("A", "x", 1));
    EXPECT_FALSE(noFolder.finish());
    EXPECT_FALSE(fs::exists(m_dir / "no"));

    const std::string notZip = (m_dir / "text.zip").string();
    std::ofstream(notZip) << "this is not an archive at all, only text";
    zip_utils::ZipReader garbage(notZip);
    EXPECT_FALSE(garbage);
    EXPECT_EQ(garbage.readEntry("A").bufferSize(), 0u);

    zip_utils::ZipReader emptyFile((m_dir / "empty.zip").string());
    // Creates a zero-byte file, which must also open as not ok.
    std::ofstream(m_dir / "empty.zip").close();
    zip_utils::ZipReader emptyReader((m_dir / "empty.zip").string());
    EXPECT_FALSE(emptyReader);
}

// The zip library would open a FIFO and wait there for a writer; the reader must not let it.
TEST_F(ZipArchiveTest, APathAReadWouldWaitOnIsNotOpened) {
    // For each kind of input that synth::BlockingInput provides, the reader must report not ok and
    // return no entry without the input ever being opened, which wasOpened() checks.
    for (const synth::BlockingInput::Kind kind : synth::BlockingInput::kinds()) {
        const synth::BlockingInput input(kind, (m_dir / "waiting.zip").string());
        const zip_utils::ZipReader reader(input.path());
        EXPECT_FALSE(reader) << input.name();
        EXPECT_EQ(reader.readEntry("A").buffer(), nullptr) << input.name();
        EXPECT_FALSE(input.wasOpened()) << input.name();
    }
}

TEST_F(ZipArchiveTest, TruncatedOrCorruptArchiveNeverCrashes) {
    const std::string path = (m_dir / "t.zip").string();
    std::string payload(20000, 'x');
    for (size_t i = 0; i < payload.size(); ++i) {
        // Random bytes barely compress, so the archive stays large and the cuts below land inside
        // the data. An unseeded std::rand gives the same bytes on every run.
        payload[i] = static_cast<char>(std::rand() % 256);
    }
    {
        zip_utils::ZipWriter writer(path);
        ASSERT_TRUE(writer.writeEntry("A", payload.data(), payload.size()));
        ASSERT_TRUE(writer.finish());
    }
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Truncated at several points: either not ok or an empty entry.
    for (size_t cut : {bytes.size() / 4, bytes.size() / 2, bytes.size() - 30}) {
        const std::string truncated = (m_dir / "cut.zip").string();
        std::ofstream(truncated, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(cut));
        zip_utils::ZipReader reader(truncated);
        // Only the entry is checked, not whether the reader opened.
        EXPECT_EQ(reader.readEntry("A").buffer(), nullptr) << cut;
    }
    // Flipped bytes inside the compressed data: the CRC check refuses the entry.
    std::string corrupt = bytes;
    // XOR with 0x5a changes each of these 100 bytes while the directory at the end stays intact,
    // so the reader still opens and only the entry's check can fail.
    for (size_t i = 100; i < 200; ++i) {
        corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
    }
    const std::string corruptPath = (m_dir / "corrupt.zip").string();
    std::ofstream(corruptPath, std::ios::binary).write(corrupt.data(), static_cast<std::streamsize>(corrupt.size()));
    zip_utils::ZipReader reader(corruptPath);
    ASSERT_TRUE(reader);
    // Damaged and missing entries both read empty; the state tells them apart.
    using State = zip_utils::ZipReader::EntryState;
    // `state` starts as Read, so each check sees readEntry overwrite it.
    State state = State::Read;
    EXPECT_EQ(reader.readEntry("A", &state).buffer(), nullptr);
    EXPECT_EQ(state, State::Unreadable);
    EXPECT_EQ(reader.readEntry("B", &state).buffer(), nullptr);
    EXPECT_EQ(state, State::Missing);
    zip_utils::ZipReader intact(path);
    EXPECT_EQ(text(intact.readEntry("a", &state)), payload);
    EXPECT_EQ(state, State::Read);
    // A reader that failed to open reports Unreadable, not Missing.
    zip_utils::ZipReader absent((m_dir / "absent.zip").string());
    EXPECT_EQ(absent.readEntry("A", &state).buffer(), nullptr);
    EXPECT_EQ(state, State::Unreadable);
}

// The archive's two records of an entry's size (its local header and the directory) both say one byte
// less, or one more, than the data holds: the entry is unreadable, never cut short or padded.
TEST_F(ZipArchiveTest, EntryWhoseStatedSizeIsWrongIsUnreadable) {
    const std::string path = (m_dir / "s.zip").string();
    std::string payload(5000, 'x');
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>((i * 7919u) % 251u);
    }
    {
        zip_utils::ZipWriter writer(path);
        ASSERT_TRUE(writer.writeEntry("A", payload.data(), payload.size()));
        ASSERT_TRUE(writer.finish());
    }
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u32At = [&bytes](size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, sizeof(v));
        return v;
    };
    // 0x04034b50 is the zip local file header signature.
    ASSERT_EQ(u32At(0), 0x04034b50u) << "a local header opens the archive";
    // "PK\x01\x02" opens a central directory header.
    const size_t central = bytes.find(std::string("PK\x01\x02", 4));
    ASSERT_NE(central, std::string::npos);
    // The uncompressed size sits at offset 22 of the local header and at offset 24 of the central
    // directory header. Asserting that both equal 5000 confirms these offsets before they are
    // patched.
    ASSERT_EQ(u32At(22), payload.size());
    ASSERT_EQ(u32At(central + 24), payload.size());
    for (const std::uint32_t stated :
         {static_cast<std::uint32_t>(payload.size() - 1), static_cast<std::uint32_t>(payload.size() + 1)}) {
        std::string patched = bytes;
        // Both records get the same wrong size, 4999 or 5001, so neither can expose the other;
        // either value must still make the entry Unreadable.
        std::memcpy(&patched[22], &stated, sizeof(stated));
        std::memcpy(&patched[central + 24], &stated, sizeof(stated));
        const std::string patchedPath = (m_dir / "patched.zip").string();
        std::ofstream(patchedPath, std::ios::binary)
            .write(patched.data(), static_cast<std::streamsize>(patched.size()));
        zip_utils::ZipReader reader(patchedPath);
        ASSERT_TRUE(reader);
        zip_utils::ZipReader::EntryState state = zip_utils::ZipReader::EntryState::Read;
        EXPECT_EQ(reader.readEntry("A", &state).buffer(), nullptr) << stated;
        EXPECT_EQ(state, zip_utils::ZipReader::EntryState::Unreadable) << stated;
    }
}

TEST_F(ZipArchiveTest, OwnerTransfersItsBuffer) {
    using Owner = zip_utils::ZipReader::EntryBufferOwner;
    Owner a(std::malloc(4), 4);
    Owner b(std::move(a));
    // The moved-from owner is left empty: null buffer and size 0.
    EXPECT_EQ(a.buffer(), nullptr);
    EXPECT_EQ(a.bufferSize(), 0u);
    EXPECT_EQ(b.bufferSize(), 4u);
    Owner c(std::malloc(8), 8);
    c = std::move(b);  // frees c's old buffer (ASan reports a leak otherwise)
    EXPECT_EQ(c.bufferSize(), 4u);
    EXPECT_EQ(b.buffer(), nullptr);
}

TEST_F(ZipArchiveTest, InteroperatesWithStandardZipTools) {
    // `command -v` fails when a tool is absent; the test is skipped unless both are installed.
    if (std::system("command -v unzip >/dev/null 2>&1 && command -v zip >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "zip and unzip are not installed";
    }
    const std::string ours = (m_dir / "ours.zip").string();
    {
        zip_utils::ZipWriter writer(ours);
        ASSERT_TRUE(writer.writeEntry("HEADER", "hello header", 12));
        ASSERT_TRUE(writer.writeEntry("7_backward", "frame seven", 11));
        ASSERT_TRUE(writer.finish());
    }
    const fs::path out = m_dir / "out";
    fs::create_directories(out);
    // unzip -t checks every entry's CRC and exits with 0 only if all of them pass.
    ASSERT_EQ(std::system(("unzip -tq '" + ours + "' >/dev/null").c_str()), 0);
    // -o overwrites without asking and -q keeps unzip quiet, so only the exit code matters.
    ASSERT_EQ(std::system(("unzip -oq '" + ours + "' -d '" + out.string() + "'").c_str()), 0);
    std::ifstream extracted(out / "7_backward");
    std::string line;
    std::getline(extracted, line);
    EXPECT_EQ(line, "frame seven");

    const fs::path src = m_dir / "src";
    fs::create_directories(src);
    std::ofstream(src / "Entry.bin") << "made by zip";
    const std::string theirs = (m_dir / "theirs.zip").string();
    ASSERT_EQ(std::system(("cd '" + src.string() + "' && zip -q '" + theirs + "' Entry.bin").c_str()), 0);
    zip_utils::ZipReader reader(theirs);
    ASSERT_TRUE(reader);
    // The entry was stored as "Entry.bin" by the zip tool and is found here under a different
    // case.
    EXPECT_EQ(text(reader.readEntry("entry.BIN")), "made by zip");
}

}  // namespace
