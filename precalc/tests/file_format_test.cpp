#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "precalc/file_format.h"
#include "precalc/loader.h"
#include "precalc/saver.h"
#include "support/precalc_fixtures.h"
#include "synth/blocking_inputs.h"
#include "utils/owned_temporaries.h"
#include "utils/zip_archive.h"

namespace {

using ot::precalc::FeatureInfo;
using ot::precalc::Info;
using ot::precalc::Loader;
using ot::precalc::LoadingException;
using ot::precalc::detail::partialFileOwner;
using ot::precalc::detail::Saver;

const std::string CORRUPTED = "file is corrupted or has a wrong version";
const std::string NO_FRAME = "there is no precalculated data for that frame";
const std::string FAILED_TO_OPEN = "failed to open the file";

FeatureInfo record(std::uint32_t id, float x, float y) {
    FeatureInfo f;
    f.id = id;
    f.x = x;
    f.y = y;
    f.minEigenValue = 0.25f * static_cast<float>(id);
    f.flowQuality = {0.5f, 3.0f, static_cast<std::uint8_t>(id % 2)};
    return f;
}

bool sameRecord(const FeatureInfo& a, const FeatureInfo& b) {
    return a.id == b.id && a.x == b.x && a.y == b.y && a.minEigenValue == b.minEigenValue &&
           a.flowQuality.forwardBackwardDistance == b.flowQuality.forwardBackwardDistance &&
           a.flowQuality.trackerError == b.flowQuality.trackerError && a.flowQuality.valid == b.flowQuality.valid;
}

std::string loadError(const std::function<void()>& read) {
    try {
        read();
    } catch (const LoadingException& e) {
        return e.what();
    }
    return "(no error)";
}

template <typename T>
void put(std::vector<unsigned char>& bytes, std::size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof(value));
}

std::vector<unsigned char> mainHeaderBytes(std::size_t size, std::uint64_t magic, std::uint64_t version) {
    std::vector<unsigned char> bytes(std::max<std::size_t>(size, 40), 0);
    put(bytes, 0, magic);
    put(bytes, 8, version);
    put<std::uint64_t>(bytes, 16, 640);
    put<std::uint64_t>(bytes, 24, 480);
    put<std::int32_t>(bytes, 32, 1);
    put<std::int32_t>(bytes, 36, 9);
    bytes.resize(size);
    return bytes;
}

std::vector<unsigned char> frameBytes(std::uint64_t offset, std::uint64_t size, std::size_t records,
                                      std::uint64_t magic = ot::precalc::detail::PRECALC_MAGIC,
                                      std::uint64_t version = 7) {
    std::vector<unsigned char> bytes(32 + 28 * records, 0);
    put(bytes, 0, magic);
    put(bytes, 8, version);
    put(bytes, 16, offset);
    put(bytes, 24, size);
    for (std::size_t i = 0; i < records; ++i) {
        put<std::uint32_t>(bytes, 32 + 28 * i, static_cast<std::uint32_t>(i + 1));
    }
    return bytes;
}

void writeArchive(const std::string& path,
                  const std::vector<std::pair<std::string, std::vector<unsigned char>>>& entries) {
    zip_utils::ZipWriter writer(path);
    for (const auto& [name, bytes] : entries) {
        ASSERT_TRUE(writer.writeEntry(name, bytes.data(), bytes.size()));
    }
    ASSERT_TRUE(writer.finish());
}

TEST(AnalysisFile, EntryNamesAndTextForm) {
    struct Case {
        double frame;
        bool forward;
        const char* name;
    };
    const Case cases[] = {{-3, true, "-3"}, {17, false, "17_backward"},     {12.5, true, "12.5"},
                          {0, true, "0"},   {1001, false, "1001_backward"}, {2147483647.0, true, "2147483647"}};
    for (const Case& c : cases) {
        EXPECT_EQ(ot::precalc::detail::makeFrameEntryName(c.frame, c.forward), c.name);
    }
    EXPECT_EQ(ot::precalc::makeString(Info(1920, 1080, 1, 250)), "Image format: 1920x1080\nFrame range: [1, 250]");
    EXPECT_EQ(ui_strings::precalcWrongVersionError(6, 7),
              "the analysis version (6) doesn't match the expected version (7)");
}

TEST(AnalysisFile, RoundTripKeepsHeaderAndRecordsSortedById) {
    precalc_test::TempDir dir;
    const std::string path = dir.file("clip.zip");
    const std::vector<FeatureInfo> forward3{record(4, 1.5f, 2.5f), record(1, 0.0f, 0.0f), record(9, 639.f, 479.f)};
    const std::vector<FeatureInfo> backward3{record(12, 3.f, 4.f), record(12, 5.f, 6.f), record(13, 7.f, 8.f)};
    const Info info(640, 480, 3, 4);
    {
        Saver saver(path);
        std::vector<FeatureInfo> copy = forward3;
        ASSERT_TRUE(saver.save(3, copy, true));
        ASSERT_TRUE(saver.save(4, {}, true));
        ASSERT_TRUE(saver.save(4, {record(20, 1.f, 1.f)}, false));
        ASSERT_TRUE(saver.save(3, backward3, false));
        ASSERT_TRUE(saver.saveInfo(info));
        ASSERT_TRUE(saver.commit());
        // The caller's out-of-order vector is left as it was.
        for (std::size_t i = 0; i < copy.size(); ++i) {
            EXPECT_TRUE(sameRecord(copy[i], forward3[i]));
        }
    }
    const Loader loader(path);
    EXPECT_EQ(loader.loadInfo(), info);
    const std::vector<FeatureInfo> f3 = loader.load(3, true);
    ASSERT_EQ(f3.size(), 3u);
    EXPECT_TRUE(sameRecord(f3[0], forward3[1]));
    EXPECT_TRUE(sameRecord(f3[1], forward3[0]));
    EXPECT_TRUE(sameRecord(f3[2], forward3[2]));
    EXPECT_TRUE(loader.load(4, true).empty());
    const std::vector<FeatureInfo> b3 = loader.load(3, false);
    ASSERT_EQ(b3.size(), 3u);  // equal neighbouring ids count as ordered
    for (std::size_t i = 0; i < b3.size(); ++i) {
        EXPECT_TRUE(sameRecord(b3[i], backward3[i]));
    }
    EXPECT_EQ(loader.load(4, false).size(), 1u);
    // Both passes at once: the named pass first.
    for (const bool forward : {true, false}) {
        const auto both = loader.loadBothPasses(3, forward);
        const std::vector<FeatureInfo>& named = forward ? f3 : b3;
        const std::vector<FeatureInfo>& other = forward ? b3 : f3;
        ASSERT_EQ(both.first.size(), named.size());
        ASSERT_EQ(both.second.size(), other.size());
        for (std::size_t i = 0; i < named.size(); ++i) {
            EXPECT_TRUE(sameRecord(both.first[i], named[i]));
            EXPECT_TRUE(sameRecord(both.second[i], other[i]));
        }
    }
    EXPECT_EQ(loadError([&] { loader.loadBothPasses(5, true); }), NO_FRAME);
    // A failed read leaves the loader usable.
    EXPECT_EQ(loadError([&] { loader.load(5, true); }), NO_FRAME);
    EXPECT_EQ(loadError([&] { loader.load(12.5, true); }), NO_FRAME);
    EXPECT_EQ(loader.load(3, true).size(), 3u);
}

TEST(AnalysisFile, EntriesAreExactBytesWithZeroPadding) {
    precalc_test::TempDir dir;
    const std::string path = dir.file("bytes.zip");
    FeatureInfo dirty;
    std::memset(static_cast<void*>(&dirty), 0xAB, sizeof(dirty));
    dirty.id = 5;
    {
        Saver saver(path);
        ASSERT_TRUE(saver.save(0, {dirty}, true));
        ASSERT_TRUE(saver.save(1, {}, true));
        ASSERT_TRUE(saver.saveInfo(Info(1920, 1080, -5, 250)));
        ASSERT_TRUE(saver.commit());
    }
    const zip_utils::ZipReader reader(path);
    const auto header = reader.readEntry("HEADER");
    ASSERT_EQ(header.bufferSize(), 40u);
    const auto* h = static_cast<const unsigned char*>(header.buffer());
    EXPECT_EQ(std::memcmp(h, "STPC\0\0\0\0", 8), 0);
    std::uint64_t u64;
    std::int32_t i32;
    std::memcpy(&u64, h + 8, 8);
    EXPECT_EQ(u64, 7u);
    std::memcpy(&u64, h + 16, 8);
    EXPECT_EQ(u64, 1920u);
    std::memcpy(&u64, h + 24, 8);
    EXPECT_EQ(u64, 1080u);
    std::memcpy(&i32, h + 32, 4);
    EXPECT_EQ(i32, -5);
    std::memcpy(&i32, h + 36, 4);
    EXPECT_EQ(i32, 250);

    const auto frame = reader.readEntry("0");
    ASSERT_EQ(frame.bufferSize(), 32u + 28u);
    const auto* b = static_cast<const unsigned char*>(frame.buffer());
    std::memcpy(&u64, b + 16, 8);
    EXPECT_EQ(u64, 32u);
    std::memcpy(&u64, b + 24, 8);
    EXPECT_EQ(u64, 28u);
    EXPECT_EQ(b[32 + 25], 0);
    EXPECT_EQ(b[32 + 26], 0);
    EXPECT_EQ(b[32 + 27], 0);
    EXPECT_EQ(reader.readEntry("1").bufferSize(), 32u);
}

// Every reader check, with the archive crafted byte by byte.
TEST(AnalysisFile, RejectsDamagedArchivesWithTheirMessages) {
    const std::uint64_t magic = ot::precalc::detail::PRECALC_MAGIC;
    const std::uint64_t foreign = magic | (1ULL << 40);  // "STPC" in the low bytes, upper bytes not zero
    const std::uint64_t fullBytes = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::vector<unsigned char>>> entries;
        bool readInfo;  // else frame 1, forward
        std::string message;
    };
    const std::vector<Case> cases = {
        {"header of 39 bytes", {{"HEADER", mainHeaderBytes(39, magic, 7)}}, true, CORRUPTED},
        {"header of 41 bytes", {{"HEADER", mainHeaderBytes(41, magic, 7)}}, true, CORRUPTED},
        {"header of version 6",
         {{"HEADER", mainHeaderBytes(40, magic, 6)}},
         true,
         "the analysis version (6) doesn't match the expected version (7)"},
        {"header with foreign magic, version 6", {{"HEADER", mainHeaderBytes(40, foreign, 6)}}, true, CORRUPTED},
        {"no header (stopped analysis)", {{"1", frameBytes(32, 28, 1)}}, true, CORRUPTED},
        {"frame of 31 bytes", {{"1", std::vector<unsigned char>(31, 0)}}, false, CORRUPTED},
        {"frame of version 6",
         {{"1", frameBytes(32, 28, 1, magic, 6)}},
         false,
         "the analysis version (6) doesn't match the expected version (7)"},
        {"frame with foreign magic", {{"1", frameBytes(32, 28, 1, foreign, 7)}}, false, CORRUPTED},
        {"data size not a multiple of 28", {{"1", frameBytes(32, 27, 1)}}, false, CORRUPTED},
        {"offset plus size past the entry", {{"1", frameBytes(33, 28, 1)}}, false, CORRUPTED},
        {"size past the entry", {{"1", frameBytes(32, 56, 1)}}, false, CORRUPTED},
        {"offset wrapping around", {{"1", frameBytes(fullBytes - 3, 28, 1)}}, false, CORRUPTED},
        {"size wrapping around", {{"1", frameBytes(32, fullBytes - 27, 1)}}, false, CORRUPTED},
        {"missing frame", {{"2", frameBytes(32, 28, 1)}}, false, NO_FRAME},
    };
    precalc_test::TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = dir.file("case" + std::to_string(n++) + ".zip");
        writeArchive(path, c.entries);
        const Loader loader(path);
        const std::string message =
            c.readInfo ? loadError([&] { loader.loadInfo(); }) : loadError([&] { loader.load(1, true); });
        EXPECT_EQ(message, c.message) << c.name;
    }
}

// A frame entry whose bytes are damaged is a damaged file, not a frame without analysis.
TEST(AnalysisFile, DamagedFrameEntryReadsAsCorruptedNotMissing) {
    precalc_test::TempDir dir;
    const std::string path = dir.file("damaged.zip");
    std::vector<unsigned char> frame = frameBytes(32, 28 * 400, 400);
    std::mt19937 rng(7);  // incompressible records, so the entry's data spans the bytes damaged below
    for (std::size_t i = 32; i < frame.size(); ++i) frame[i] = static_cast<unsigned char>(rng());
    writeArchive(path, {{"1", frame}});
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Inside the first entry's compressed data, past its 30-byte local header and one-letter name.
    ASSERT_GT(bytes.size(), 10000u);
    for (std::size_t i = 200; i < 300; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const Loader loader(path);
    EXPECT_EQ(loadError([&] { loader.load(1, true); }), CORRUPTED);
    EXPECT_EQ(loadError([&] { loader.load(2, true); }), NO_FRAME);
    // Both passes at once report the opposite pass's failure, as loading it first would: the damaged
    // forward entry when tracking backward, the missing backward one when tracking forward.
    EXPECT_EQ(loadError([&] { loader.loadBothPasses(1, false); }), CORRUPTED);
    EXPECT_EQ(loadError([&] { loader.loadBothPasses(1, true); }), NO_FRAME);
}

TEST(AnalysisFile, ReaderTrustsTheOffsetAndStoppedAnalysesKeepTheirFrames) {
    precalc_test::TempDir dir;
    const std::string path = dir.file("offset.zip");
    // Records at offset 36 (four spare bytes), the header missing.
    std::vector<unsigned char> bytes = frameBytes(36, 56, 2);
    bytes.insert(bytes.begin() + 32, 4, 0xEE);
    writeArchive(path, {{"1", bytes}});
    const Loader loader(path);
    const std::vector<FeatureInfo> records = loader.load(1, true);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].id, 1u);
    EXPECT_EQ(records[1].id, 2u);
    EXPECT_EQ(loadError([&] { loader.loadInfo(); }), CORRUPTED);
}

TEST(AnalysisFile, UnopenableFilesFailEveryReadNamingTheFileAndWhatIsWrong) {
    precalc_test::TempDir dir;
    const auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir.file(name), std::ios::binary) << bytes;
        return dir.file(name);
    };
    std::string archive;
    {
        Saver saver(dir.file("good.zip"));
        ASSERT_TRUE(saver.save(1, {record(1, 2, 3)}, true));
        ASSERT_TRUE(saver.saveInfo(Info(64, 48, 1, 1)));
        ASSERT_TRUE(saver.commit());
        std::ifstream in(dir.file("good.zip"), std::ios::binary);
        archive.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(archive.size(), 100u);
    const auto failed = [](const std::string& path, const std::string& why) {
        return FAILED_TO_OPEN + " \"" + path + "\": " + why;
    };
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"", FAILED_TO_OPEN + ": no file is named"},
        {dir.file("missing.zip"), failed(dir.file("missing.zip"), "it does not exist")},
        {dir.path(), failed(dir.path(), "it is a folder")},
        {write("empty.zip", ""), failed(dir.file("empty.zip"), "it is empty")},
        {write("notes.txt", "not an archive at all"), failed(dir.file("notes.txt"), "it is no analysis file")},
        {write("cut.zip", archive.substr(0, archive.size() / 2)),
         failed(dir.file("cut.zip"), "it is cut short or damaged (its archive directory cannot be read)")},
        {"/dev/zero", failed("/dev/zero", "it is no analysis file")},
    };
    for (const Case& c : cases) {
        const Loader loader(c.path);
        EXPECT_EQ(loadError([&] { loader.loadInfo(); }), c.error) << c.path;
        EXPECT_EQ(loadError([&] { loader.load(1, true); }), c.error) << c.path;
        EXPECT_EQ(loadError([&] { loader.loadBothPasses(1, true); }), c.error) << c.path;
    }
    // What a read would wait on for ever (a FIFO nobody writes to) is refused before anything waits.
    for (const synth::BlockingInput::Kind kind : synth::BlockingInput::kinds()) {
        const synth::BlockingInput input(kind, dir.file("waiting.precalc"));
        const std::string error = failed(input.path(), "it is not a regular file");
        const Loader loader(input.path());
        EXPECT_EQ(loadError([&] { loader.loadInfo(); }), error) << input.name();
        EXPECT_EQ(loadError([&] { loader.load(1, true); }), error) << input.name();
        EXPECT_EQ(loadError([&] { loader.loadBothPasses(1, true); }), error) << input.name();
        EXPECT_FALSE(input.wasOpened()) << input.name();
    }
}

// The file at the path is replaced only by a committed analysis; anything else leaves it untouched and
// leaves no temporary file behind.
TEST(AnalysisFile, SaverNeverDestroysTheFileAtItsPath) {
    precalc_test::TempDir dir;
    const std::string path = dir.file("clip.zip");
    {
        Saver saver(path);
        ASSERT_TRUE(saver.save(1, {record(1, 1.f, 1.f)}, true));
        ASSERT_TRUE(saver.saveInfo(Info(10, 10, 1, 1)));
        ASSERT_TRUE(saver.commit());
        EXPECT_FALSE(saver.save(2, {}, true));  // nothing after the commit
    }
    {
        Saver abandoned(path);
        ASSERT_TRUE(abandoned.save(1, {}, true));
        ASSERT_TRUE(abandoned.saveInfo(Info(20, 20, 1, 1)));
    }
    EXPECT_EQ(dir.listing(), std::vector<std::string>{"clip.zip"});
    EXPECT_EQ(Loader(path).loadInfo(), Info(10, 10, 1, 1));

    Saver unwritable(dir.file("clip.zip/inside.zip"));
    EXPECT_FALSE(unwritable.save(1, {}, true));
    EXPECT_FALSE(unwritable.saveInfo(Info(1, 1, 1, 1)));
    EXPECT_FALSE(unwritable.commit());

    // A directory at the path: refused before anything is written, and left as it was.
    const std::string blocked = dir.file("blocked");
    std::filesystem::create_directories(blocked + "/inside");
    {
        Saver saver(blocked);
        EXPECT_FALSE(saver.saveInfo(Info(1, 1, 1, 1)));
        EXPECT_FALSE(saver.commit());
        EXPECT_EQ(saver.error(),
                  "cannot write \"" + blocked + "\": " + std::error_code(EISDIR, std::generic_category()).message());
    }
    EXPECT_TRUE(std::filesystem::is_directory(blocked + "/inside"));
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"blocked", "clip.zip"}));
}

TEST(AnalysisFile, PartialFileNamesNameTheirProcess) {
    // A name leaving no room for the numbers: the writer's prefix stands for it (utils/owned_temporaries.h).
    const std::string longName = std::string(230, 'c') + ".precalc";
    const std::string longPrefix = utils::partialFilePrefix(longName);
    const struct {
        std::string target;
        std::string file;
        long pid;
    } cases[] = {
        {longName, longPrefix + "4242-987654321-0.partial", 4242},
        {longName, longName + ".4242-987654321-0.partial", 0},
        {"clip.precalc", "clip.precalc.4242-987654321-0.partial", 4242},
        {"clip.precalc", "clip.precalc.1-0-17.partial", 1},
        {"clip", "clip.7-8-9.partial", 7},
        {"clip.precalc", "clip.precalc", 0},
        {"clip.precalc", "clip.precalc.partial", 0},
        {"clip.precalc", "clip.precalc.4242-987654321.partial", 0},      // a number missing
        {"clip.precalc", "clip.precalc.4242-987654321-0-1.partial", 0},  // one too many
        {"clip.precalc", "clip.precalc.4242-98x-0.partial", 0},
        {"clip.precalc", "clip.precalc.-4242-987654321-0.partial", 0},
        {"clip.precalc", "clip.precalc.4242--0.partial", 0},
        {"clip.precalc", "clip.precalc.4242-987654321-0.partial.bak", 0},
        {"clip.precalc", "clip.precalc.4242-987654321-0.partia", 0},
        {"clip.precalc", "clip.precalc4242-987654321-0.partial", 0},
        {"clip.precalc", "other.precalc.4242-987654321-0.partial", 0},  // another target
        {"clip", "clip.precalc.4242-987654321-0.partial", 0},           // a longer name's partial
        {"clip", "clip.1-2-3.4-5-6.partial", 0},                        // the partial of "clip.1-2-3"
        {"clip.precalc", "clip.precalc.12345678901-1-0.partial", 0},    // no process has such an id
        {"", ".4242-1-0.partial", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(partialFileOwner(c.target, c.file), c.pid) << c.target << " / " << c.file;
}

// A process killed while analysing leaves its temporary file, as big as what it had written; the next
// analysis of the same file removes it, and never the file of a process that still runs.
TEST(AnalysisFile, SaverRemovesPartialFilesOfProcessesThatNoLongerRun) {
    precalc_test::TempDir dir;
    const std::string path = dir.file("clip.precalc");
    {
        Saver saver(path);
        ASSERT_TRUE(saver.saveInfo(Info(10, 10, 1, 1)));
        ASSERT_TRUE(saver.commit());
    }
    // No process has the id pid_max: the kernel hands out ids below it.
    long gone = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> gone;
    ASSERT_GT(gone, 1);
    ASSERT_EQ(::kill(static_cast<pid_t>(gone), 0), -1);
    // A process that runs until the test lets it end.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte;
        ::close(pipeEnds[1]);
        while (::read(pipeEnds[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(pipeEnds[0]);

    const auto partial = [](const std::string& target, long pid) {
        return target + "." + std::to_string(pid) + "-123456-0.partial";
    };
    const std::vector<std::string> kept = {partial("clip.precalc", ::getpid()), partial("clip.precalc", child),
                                           partial("other.precalc", gone), partial("clip.precalc", gone) + ".bak",
                                           "clip.precalc." + std::to_string(gone) + "-1.partial"};
    for (const std::string& name : kept) std::ofstream(dir.file(name)) << "kept";
    std::ofstream(dir.file(partial("clip.precalc", gone))) << "stale";
    std::filesystem::create_directory(dir.file(partial("clip.precalc", gone + 1)));
    // A writer on another machine: its id means nothing here, but it holds its file locked.
    const std::string remote = partial("clip.precalc", gone - 1);
    std::ofstream(dir.file(remote)) << "written elsewhere";
    const int remoteLock = ::open(dir.file(remote).c_str(), O_RDONLY);
    ASSERT_GE(remoteLock, 0);
    ASSERT_EQ(::flock(remoteLock, LOCK_EX | LOCK_NB), 0);

    {
        Saver saver(path);
        std::vector<std::string> expected = kept;
        expected.push_back("clip.precalc");
        expected.push_back(partial("clip.precalc", gone + 1));  // a folder is no file of ours
        expected.push_back(remote);
        expected.push_back(std::filesystem::path(saver.temporaryPath()).filename().string());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(dir.listing(), expected);
        // The Saver's own file is locked as well, against other processes' cleaning.
        const int own = ::open(saver.temporaryPath().c_str(), O_RDONLY);
        ASSERT_GE(own, 0);
        EXPECT_NE(::flock(own, LOCK_EX | LOCK_NB), 0);
        ::close(own);
    }
    ::close(remoteLock);
    ::close(pipeEnds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(Loader(path).loadInfo(), Info(10, 10, 1, 1));
}

// An id no process has: the kernel hands out ids below pid_max.
long noSuchProcess() {
    long pidMax = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
    return pidMax > 1 && ::kill(static_cast<pid_t>(pidMax), 0) == -1 ? pidMax : 0;
}

// The descriptors of this process open on the file.
std::vector<int> descriptorsOf(const std::string& file) {
    std::vector<int> found;
    std::error_code ec;
    const std::filesystem::path wanted = std::filesystem::canonical(file, ec);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == wanted)
            found.push_back(std::stoi(entry.path().filename().string()));
    }
    return found;
}

// Whether another open of the file could take its lock now, as a cleaning elsewhere would.
bool lockable(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return locked;
}

// The temporary file is locked from its creation, by the very file description the archive is written
// through (a lock bound to another would refuse those writes where locks are mandatory, and over NFS
// an exclusive lock needs a descriptor open for writing), and no longer than until the commit.
TEST(AnalysisFile, SaverLocksItsFileWhereItWritesUntilTheCommit) {
    precalc_test::TempDir dir;
    const std::string path = dir.file("clip.precalc");
    Saver saver(path);
    EXPECT_EQ(saver.error(), "");
    EXPECT_FALSE(lockable(saver.temporaryPath()));
    std::vector<FeatureInfo> records;
    for (std::uint32_t i = 0; i < 2000; ++i) records.push_back(record(i, 0.5f * i, 0.25f * i));
    ASSERT_TRUE(saver.save(1, records, true));
    EXPECT_FALSE(lockable(saver.temporaryPath()));
    const std::vector<int> descriptors = descriptorsOf(saver.temporaryPath());
    EXPECT_FALSE(descriptors.empty());
    for (const int fd : descriptors) {
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR) << "descriptor " << fd;
        // Granted at once to the description that holds it, refused to any other.
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "descriptor " << fd << ": " << std::strerror(errno);
    }
    ASSERT_TRUE(saver.saveInfo(Info(64, 48, 1, 1)));
    ASSERT_TRUE(saver.commit());
    EXPECT_TRUE(lockable(path));
    EXPECT_TRUE(descriptorsOf(path).empty());
    EXPECT_EQ(saver.error(), "");
    EXPECT_EQ(Loader(path).load(1, true).size(), records.size());
}

TEST(AnalysisFile, SaverThatCannotMakeItsFileSaysWhichAndWhy) {
    precalc_test::TempDir dir;
    std::ofstream(dir.file("file")) << "a file, not a folder";
    const std::string path = dir.file("file/clip.precalc");
    Saver saver(path);
    EXPECT_FALSE(saver.save(1, {}, true));
    // The path is resolved before anything is made: no temporary file.
    EXPECT_EQ(saver.error(),
              "cannot write \"" + path + "\": " + std::error_code(ENOTDIR, std::generic_category()).message());
    EXPECT_EQ(saver.temporaryPath(), "");
}

// Whatever stops the file being written, the Saver says which file and the system's reason, as every
// output says it; the folders on the way are made. Each case runs in a child, which may limit the size
// of the files it writes (SIGXFSZ ignored, as a shell's "ulimit -f" leaves a program to meet it).
TEST(AnalysisFile, SaverSaysTheSystemsReason) {
    precalc_test::TempDir dir;
    std::filesystem::create_directories(dir.file("folder.precalc/inside"));
    // Random positions, which deflate cannot shrink below the limit.
    std::mt19937 random(5);
    std::uniform_real_distribution<float> position(0.f, 100.f);
    std::vector<FeatureInfo> records;
    for (std::uint32_t id = 0; id < 400; ++id) records.push_back(record(id, position(random), position(random)));
    struct Case {
        const char* name;
        std::string path;
        bool limited;
        int error;  // 0: written
    };
    const Case cases[] = {
        {"a folder at the path", dir.file("folder.precalc"), false, EISDIR},
        {"a file size limit", dir.file("limited.precalc"), true, EFBIG},
        {"missing folders", dir.file("new/folders/clip.precalc"), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int said[2];
        ASSERT_EQ(::pipe(said), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(said[0]);
            if (c.limited) {
                ::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{1024, 1024};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            std::string error;
            {
                Saver saver(c.path);
                const bool saved = saver.save(1, records, true) && saver.save(2, records, true) &&
                                   saver.saveInfo(Info(10, 10, 1, 2)) && saver.commit();
                error = saved ? std::string() : saver.error();
            }
            const ssize_t written = ::write(said[1], error.data(), error.size());
            ::_exit(written == static_cast<ssize_t>(error.size()) ? 0 : 1);
        }
        ::close(said[1]);
        std::string error;
        char buffer[512];
        for (ssize_t n; (n = ::read(said[0], buffer, sizeof buffer)) > 0;)
            error.append(buffer, static_cast<std::size_t>(n));
        ::close(said[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (c.error == 0) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(Loader(c.path).loadInfo(), Info(10, 10, 1, 2));
            continue;
        }
        EXPECT_EQ(error,
                  "cannot write \"" + c.path + "\": " + std::error_code(c.error, std::generic_category()).message());
    }
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"folder.precalc", "new"}));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("folder.precalc/inside")));
}

// Only regular files of this user, named as a temporary file of the target whose process is gone and
// that no writer holds, are removed: nothing a name merely points to, no pipe (opening one for reading
// would wait for a writer), no file of another user.
TEST(AnalysisFile, SaverCleansOnlyItsUsersAbandonedFiles) {
    precalc_test::TempDir dir;
    const std::string path = dir.file("clip.precalc");
    const long gone = noSuchProcess();
    ASSERT_GT(gone, 2);
    const auto partial = [](long pid, int n) {
        return "clip.precalc." + std::to_string(pid) + "-123456-" + std::to_string(n) + ".partial";
    };
    std::ofstream(dir.file("elsewhere.txt")) << "not ours to remove";
    std::ofstream(dir.file(partial(gone, 0))) << "abandoned";
    ASSERT_EQ(::symlink(dir.file("elsewhere.txt").c_str(), dir.file(partial(gone, 1)).c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file(partial(gone, 2)).c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(dir.file("pipe").c_str(), dir.file(partial(gone, 3)).c_str()), 0);
    std::vector<std::string> expected = {"clip.precalc",   "elsewhere.txt",  "pipe",
                                         partial(gone, 1), partial(gone, 2), partial(gone, 3)};
    const bool root = ::geteuid() == 0;
    if (root) {
        std::ofstream(dir.file(partial(gone, 4))) << "another user's";
        ASSERT_EQ(::chown(dir.file(partial(gone, 4)).c_str(), 65534, 65534), 0);
        expected.push_back(partial(gone, 4));
    }
    std::sort(expected.begin(), expected.end());
    {
        Saver saver(path);
        ASSERT_TRUE(saver.saveInfo(Info(10, 10, 1, 1)));
        ASSERT_TRUE(saver.commit());
    }
    EXPECT_EQ(dir.listing(), expected);
    std::ifstream in(dir.file("elsewhere.txt"));
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "not ours to remove");
    if (!root) GTEST_SKIP() << "another user's file needs root to make";
}

// A good file cut short or with damaged bytes reads as a LoadingException (or, for bytes the zip layer
// does not check, as well-formed records), never as a crash or a partial list.
TEST(AnalysisFile, TruncatedOrDamagedFilesFailCleanly) {
    precalc_test::TempDir dir;
    const std::string good = dir.file("good.zip");
    std::vector<FeatureInfo> records;
    for (std::uint32_t i = 0; i < 200; ++i) {
        records.push_back(record(i, 0.5f * i, 0.25f * i));
    }
    {
        Saver saver(good);
        ASSERT_TRUE(saver.save(1, records, true));
        ASSERT_TRUE(saver.save(1, records, false));
        ASSERT_TRUE(saver.saveInfo(Info(64, 48, 1, 1)));
        ASSERT_TRUE(saver.commit());
    }
    std::vector<char> bytes;
    {
        std::ifstream in(good, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(bytes.size(), 200u);
    struct Damage {
        std::size_t keep;    // bytes kept from the start
        std::size_t flipAt;  // byte flipped, or npos
    };
    const std::size_t none = std::string::npos;
    const Damage damages[] = {{0, none},
                              {10, none},
                              {bytes.size() / 2, none},
                              {bytes.size() - 1, none},
                              {bytes.size(), 60},
                              {bytes.size(), bytes.size() / 3},
                              {bytes.size(), bytes.size() - 30}};
    int n = 0;
    for (const Damage& d : damages) {
        std::vector<char> damaged(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(d.keep));
        if (d.flipAt != none) {
            damaged[d.flipAt] = static_cast<char>(damaged[d.flipAt] ^ 0x5A);
        }
        const std::string path = dir.file("damaged" + std::to_string(n++) + ".zip");
        {
            std::ofstream out(path, std::ios::binary);
            out.write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
        }
        const Loader loader(path);
        for (const bool forward : {true, false}) {
            try {
                const std::vector<FeatureInfo> read = loader.load(1, forward);
                EXPECT_EQ(read.size(), records.size()) << "keep " << d.keep << " flip " << d.flipAt;
            } catch (const LoadingException&) {
            }
        }
        try {
            loader.loadInfo();
        } catch (const LoadingException&) {
        }
    }
}

}  // namespace
