#include "plugin/ald/shared_scenes.h"

#include <filesystem>
#include <map>
#include <system_error>

#include "scene_loader/scene_loader.h"

namespace ald {

namespace {

struct FileStamp {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified;
    bool operator==(const FileStamp& o) const { return size == o.size && modified == o.modified; }
};

bool stampOf(const std::string& path, FileStamp& stamp) {
    std::error_code ec;
    stamp.size = std::filesystem::file_size(path, ec);
    if (ec) return false;
    stamp.modified = std::filesystem::last_write_time(path, ec);
    return !ec;
}

struct Entry {
    FileStamp stamp;
    std::shared_ptr<const LoadedScene> scene;
};

// One entry per path, kept for the life of the process: a script's files are few, and a scene a
// node dropped is often asked for again (undo of a file change, a node deleted and pasted back).
std::map<std::string, Entry>& entries() {
    static std::map<std::string, Entry> cache;
    return cache;
}

}  // namespace

std::shared_ptr<const LoadedScene> loadSharedScene(const std::string& path, bool force, std::string& error) {
    FileStamp stamp;
    const bool stamped = !path.empty() && stampOf(path, stamp);
    auto& cache = entries();
    const auto found = cache.find(path);
    if (!force && stamped && found != cache.end() && found->second.stamp == stamp) return found->second.scene;
    if (found != cache.end()) cache.erase(found);

    SceneLoader loader;
    if (!loader.loadScene(path, &error, true)) return nullptr;
    auto scene = std::make_shared<const LoadedScene>(LoadedScene{loader.getRedGeo(), loader.getAvailableAnimations()});
    // A path whose file cannot be stamped (gone again, a special file) is not kept: the next ask
    // reads it once more rather than trust a scene nothing can date.
    if (stamped) cache[path] = Entry{stamp, scene};
    return scene;
}

}  // namespace ald
