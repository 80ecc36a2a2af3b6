#include "precalc/saver.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "precalc/file_format.h"
#include "utils/owned_temporaries.h"
#include "utils/zip_archive.h"

namespace ot::precalc::detail {

namespace {

constexpr const char* PARTIAL_SUFFIX = ".partial";

std::string inQuotes(const std::string& path) { return "\"" + path + "\""; }

std::string partialPrefix(const std::string& path) { return std::filesystem::path(path).filename().string() + "."; }

// The data must be on disk before the rename replaces a good file, or a crash could leave neither.
bool flushToDisk(int fd) { return ::fsync(fd) == 0; }

void closeDescriptor(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool orderedById(const std::vector<FeatureInfo>& records) {
    return std::is_sorted(records.begin(), records.end(),
                          [](const FeatureInfo& a, const FeatureInfo& b) { return a.id < b.id; });
}

constexpr std::size_t PADDING_OFFSET = offsetof(FeatureInfo, flowQuality) + offsetof(FlowQuality, valid) + 1;

}  // namespace

long partialFileOwner(const std::string& targetName, const std::string& fileName) {
    return targetName.empty() ? 0 : utils::temporaryOwner(targetName + ".", PARTIAL_SUFFIX, fileName);
}

// The temporary file goes beside the target, so that the rename stays within one file system. It is
// written through the descriptor that holds its lock: on file systems whose locks bind every other
// descriptor (SMB), a second descriptor of this process would be refused its own writes.
Saver::Saver(const std::string& path) : m_path(path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    utils::removeLeftovers(folder, {partialPrefix(path)}, PARTIAL_SUFFIX, utils::TemporaryKind::File);
    utils::OwnedFile partial = utils::createOwnedFile(folder, partialPrefix(path), PARTIAL_SUFFIX, 0666, true);
    m_temporaryPath = std::move(partial.path);
    m_error = std::move(partial.error);
    m_lock = partial.fd;
    if (m_lock < 0) return;
    m_writer = std::make_unique<zip_utils::ZipWriter>(m_temporaryPath, m_lock);
    if (!*m_writer) m_error = "can't write the temporary file " + inQuotes(m_temporaryPath);
}

Saver::~Saver() {
    if (!m_committed) {
        discard();
    }
    closeDescriptor(m_lock);
}

void Saver::discard() {
    if (m_writer) {
        m_writer->finish();
        m_writer.reset();
    }
    // Only a file this Saver made, removed while still locked so that no cleaning meets it unlocked.
    if (m_lock < 0) return;
    std::error_code ec;
    std::filesystem::remove(m_temporaryPath, ec);
    closeDescriptor(m_lock);
}

bool Saver::saveInfo(const Info& info) {
    if (!m_writer || !*m_writer) {
        return false;
    }
    const MainHeader header(info);
    return writeEntry(PRECALC_HEADER_NAME, &header, sizeof(header));
}

bool Saver::save(double frame, const std::vector<FeatureInfo>& records, bool forward) {
    if (!m_writer || !*m_writer) {
        return false;
    }
    const std::string name = makeFrameEntryName(frame, forward);
    if (orderedById(records)) {
        return doSave(name, records);
    }
    std::vector<FeatureInfo> sorted(records);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const FeatureInfo& a, const FeatureInfo& b) { return a.id < b.id; });
    return doSave(name, sorted);
}

bool Saver::doSave(const std::string& name, const std::vector<FeatureInfo>& records) {
    if (!m_writer || !*m_writer) {
        return false;
    }
    const std::size_t dataSize = records.size() * sizeof(FeatureInfo);
    std::vector<unsigned char> buffer(sizeof(FrameHeader) + dataSize);
    const FrameHeader header(sizeof(FrameHeader), dataSize);
    std::memcpy(buffer.data(), &header, sizeof(header));
    if (dataSize != 0) {
        std::memcpy(buffer.data() + sizeof(FrameHeader), records.data(), dataSize);
    }
    // The padding of records built in memory is whatever the stack held; the file gets zeros.
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::memset(buffer.data() + sizeof(FrameHeader) + i * sizeof(FeatureInfo) + PADDING_OFFSET, 0,
                    sizeof(FeatureInfo) - PADDING_OFFSET);
    }
    return writeEntry(name, buffer.data(), buffer.size());
}

bool Saver::writeEntry(const std::string& name, const void* data, std::size_t size) {
    if (m_writer->writeEntry(name, data, size)) return true;
    m_error = "can't write the entry " + inQuotes(name) + " to the temporary file " + inQuotes(m_temporaryPath);
    return false;
}

bool Saver::commit() {
    if (m_committed || !m_writer || !*m_writer) {
        return false;
    }
    const bool finished = m_writer->finish();
    m_writer.reset();
    std::error_code ec;
    if (!finished) {
        m_error = "can't complete the temporary file " + inQuotes(m_temporaryPath);
    } else if (!flushToDisk(m_lock)) {
        m_error = "can't flush the temporary file " + inQuotes(m_temporaryPath) + " to disk";
    } else {
        std::filesystem::rename(m_temporaryPath, m_path, ec);
        if (!ec) {
            m_committed = true;
            closeDescriptor(m_lock);
            return true;
        }
        m_error = "can't rename the temporary file " + inQuotes(m_temporaryPath) + " to " + inQuotes(m_path) + ": " +
                  ec.message();
    }
    discard();
    return false;
}

}  // namespace ot::precalc::detail
