/*
 * The client records each progress report, frame request and loaded frame, and answers "stop" or
 * fails a load at configured points. The other helpers build seeded texture frames for tests and
 * list the entries of a zip archive.
 */
#include "support/precalc_fixtures.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>

#include "synth/texture.h"

namespace precalc_test {

bool RecordingClient::onProgress(double p, const std::string& message) {
    // The index is read before the push, so the first call is 0: with stopAtCall 2, the third
    // report returns false. The default of -1 never matches.
    const int call = static_cast<int>(progress.size());
    progress.push_back(p);
    messages.push_back(message);
    return call != stopAtCall;
}

bool RecordingClient::loadImageAt(int frame, cv::Mat& image) {
    // A frame is recorded even when its load then fails.
    loaded.push_back(frame);
    if (useFailFrame && frame == failFrame) {
        return false;
    }
    image = m_frames(frame);
    return true;
}

bool RecordingClient::stopRequested() {
    // Once stopAfterLoading is anywhere in loaded, this keeps returning true on every later query.
    return stopAfterLoading >= 0 && std::find(loaded.begin(), loaded.end(), stopAfterLoading) != loaded.end();
}

cv::Mat noiseFrame(int width, int height, int seed) {
    return synth::makeTexture(width, height, static_cast<std::uint64_t>(seed), 3);
}

}  // namespace precalc_test

#include <minizip/unzip.h>

namespace precalc_test {

std::vector<std::string> archiveEntries(const std::string& path) {
    std::vector<std::string> names;
    unzFile zip = unzOpen64(path.c_str());
    if (!zip) {
        return names;
    }
    for (int status = unzGoToFirstFile(zip); status == UNZ_OK; status = unzGoToNextFile(zip)) {
        char name[256];
        unz_file_info64 info;
        // Entries whose info cannot be read are left out rather than ending the listing.
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0) == UNZ_OK) {
            names.emplace_back(name);
        }
    }
    unzClose(zip);
    return names;
}

}  // namespace precalc_test
