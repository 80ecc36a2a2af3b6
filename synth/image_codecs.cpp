#include "synth/image_codecs.h"

#include <dlfcn.h>

#include <stdexcept>

#include "synth/image_codecs_module.h"

namespace synth::codecs {
namespace {

struct Loaded {
    const detail::Table* table = nullptr;
    std::string why;  // empty once loaded
};

std::string loaderWords(const char* fallback) {
    const char* const why = ::dlerror();
    return why ? why : fallback;
}

Loaded load() {
    Loaded loaded;
    const std::string cannot = "cannot load OpenCV's image codecs: ";
    // By name, so that the loader looks for it as for any library, in the run path of the program or
    // module that holds this code; never closed, since its functions may be called up to the process's
    // end. dlmopen into the base namespace is dlopen called from here: the sanitizers stand in front of
    // dlopen, and the loader would take them for the caller and search their run path instead.
    void* const module = ::dlmopen(LM_ID_BASE, detail::MODULE_FILE, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        loaded.why = cannot + loaderWords(detail::MODULE_FILE);
        return loaded;
    }
    ::dlerror();
    // The entry point's type is its declaration's, which the module's definition matches.
    const auto entry = reinterpret_cast<decltype(&zp_image_codecs_table)>(::dlsym(module, detail::ENTRY_POINT));
    if (!entry) {
        loaded.why = cannot + loaderWords(detail::ENTRY_POINT);
        return loaded;
    }
    const detail::Table* const table = entry();
    if (table->version != detail::TABLE_VERSION || table->stringAbi != detail::STRING_ABI) {
        Dl_info info{};
        const std::string file =
            ::dladdr(reinterpret_cast<void*>(entry), &info) && info.dli_fname ? info.dli_fname : detail::MODULE_FILE;
        loaded.why = cannot + file + " is of another build (table version " + std::to_string(table->version) +
                     ", string ABI " + std::to_string(table->stringAbi) +
                     "; this program's: " + std::to_string(detail::TABLE_VERSION) + ", " +
                     std::to_string(detail::STRING_ABI) + ")";
        return loaded;
    }
    loaded.table = table;
    return loaded;
}

const Loaded& loaded() {
    static const Loaded once = load();
    return once;
}

const detail::Table& table() {
    const Loaded& codecs = loaded();
    if (!codecs.table) throw std::runtime_error(codecs.why);
    return *codecs.table;
}

}  // namespace

std::string whyUnavailable() { return loaded().why; }

cv::Mat imread(const std::string& path, int flags) { return table().read(path, flags); }

bool imwrite(const std::string& path, cv::InputArray image, const std::vector<int>& params) {
    return table().write(path, image, params);
}

bool imencode(const std::string& extension, cv::InputArray image, std::vector<unsigned char>& bytes,
              const std::vector<int>& params) {
    return table().encode(extension, image, bytes, params);
}

}  // namespace synth::codecs
