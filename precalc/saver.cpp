#include "precalc/saver.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "precalc/file_format.h"
#include "utils/file_writer.h"
#include "utils/owned_temporaries.h"
#include "utils/zip_archive.h"

namespace ot::precalc::detail {

namespace {

// As the one writer says its failures: the file the user named, and the system's reason.
std::string cannotWrite(const std::string& path, int error) {
    return "cannot write \"" + path + "\": " + std::strerror(error != 0 ? error : EIO);
}

bool orderedById(const std::vector<FeatureInfo>& records) {
    return std::is_sorted(records.begin(), records.end(),
                          [](const FeatureInfo& a, const FeatureInfo& b) { return a.id < b.id; });
}

constexpr std::size_t PADDING_OFFSET = offsetof(FeatureInfo, flowQuality) + offsetof(FlowQuality, valid) + 1;

}  // namespace

long partialFileOwner(const std::string& targetName, const std::string& fileName) {
    return targetName.empty()
               ? 0
               : utils::temporaryOwner(utils::partialFilePrefix(targetName), utils::PARTIAL_FILE_SUFFIX, fileName);
}

// Written through the one writer of user files (utils/file_writer.h), which makes the temporary file
// beside the target's real path and locks it; the archive is written through that very descriptor: on
// file systems whose locks bind every other descriptor (SMB), a second descriptor of this process
// would be refused its own writes. An archive is written out of order, so a pipe or a device is
// refused. Missing folders are made, as for every output.
Saver::Saver(const std::string& path) : m_path(path) {
    utils::FileWriterOptions options;
    options.lockRequired = true;
    options.regularFileOnly = true;
    options.makeFolders = true;
    try {
        m_file = std::make_unique<utils::FileWriter>(path, options);
    } catch (const utils::FileWriteError& e) {
        m_error = e.what();
        return;
    }
    m_temporaryPath = m_file->temporaryPath();
    m_writer = std::make_unique<zip_utils::ZipWriter>(m_temporaryPath, m_file->descriptor());
    if (!*m_writer) m_error = cannotWrite(m_path, m_writer->error());
}

Saver::~Saver() {
    if (!m_committed) {
        discard();
    }
}

void Saver::discard() {
    if (m_writer) {
        m_writer->finish();
        m_writer.reset();
    }
    // The temporary file is removed while still locked, so that no cleaning meets it unlocked.
    m_file.reset();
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
    m_error = cannotWrite(m_path, m_writer->error());
    return false;
}

bool Saver::commit() {
    if (m_committed || !m_writer || !*m_writer) {
        return false;
    }
    const bool finished = m_writer->finish();
    const int error = m_writer->error();
    m_writer.reset();
    if (!finished) {
        m_error = cannotWrite(m_path, error);
    } else {
        try {
            m_file->commit();
            m_committed = true;
            m_file.reset();
            return true;
        } catch (const utils::FileWriteError& e) {
            m_error = e.what();
        }
    }
    discard();
    return false;
}

}  // namespace ot::precalc::detail
