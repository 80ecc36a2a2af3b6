#include "synth/image_codecs.h"

#include <dlfcn.h>

#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

namespace synth::codecs {
namespace {

// Only the types of the library's functions are taken from its header (an unevaluated use links
// nothing); the functions themselves come from the library, by their mangled names.
using ReadFunction = decltype(static_cast<cv::Mat (*)(const cv::String&, int)>(&cv::imread));
using WriteFunction =
    decltype(static_cast<bool (*)(const cv::String&, cv::InputArray, const std::vector<int>&)>(&cv::imwrite));
using EncodeFunction =
    decltype(static_cast<bool (*)(const cv::String&, cv::InputArray, std::vector<uchar>&, const std::vector<int>&)>(
        &cv::imencode));

struct Codecs {
    ReadFunction read = nullptr;
    WriteFunction write = nullptr;
    EncodeFunction encode = nullptr;
};

template <typename Function>
Function find(void* library, const char* name) {
    dlerror();
    void* const address = dlsym(library, name);
    if (!address) {
        const char* const why = dlerror();
        throw std::runtime_error(std::string("OpenCV's image codecs (" ZP_OPENCV_IMGCODECS_FILE ") lack ") + name +
                                 (why ? std::string(": ") + why : std::string()));
    }
    return reinterpret_cast<Function>(address);
}

const Codecs& codecs() {
    static const Codecs loaded = [] {
        // Never closed: its functions may be called up to the process's end.
        void* const library = dlopen(ZP_OPENCV_IMGCODECS_FILE, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* const why = dlerror();
            throw std::runtime_error(std::string("cannot load OpenCV's image codecs: ") +
                                     (why ? why : ZP_OPENCV_IMGCODECS_FILE));
        }
        Codecs c;
        c.read = find<ReadFunction>(library, "_ZN2cv6imreadERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi");
        c.write = find<WriteFunction>(library,
                                      "_ZN2cv7imwriteERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_"
                                      "11_InputArrayERKSt6vectorIiSaIiEE");
        c.encode = find<EncodeFunction>(library,
                                        "_ZN2cv8imencodeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_"
                                        "11_InputArrayERSt6vectorIhSaIhEERKSB_IiSaIiEE");
        return c;
    }();
    return loaded;
}

}  // namespace

cv::Mat imread(const std::string& path, int flags) { return codecs().read(path, flags); }

bool imwrite(const std::string& path, cv::InputArray image, const std::vector<int>& params) {
    return codecs().write(path, image, params);
}

bool imencode(const std::string& extension, cv::InputArray image, std::vector<unsigned char>& bytes,
              const std::vector<int>& params) {
    return codecs().encode(extension, image, bytes, params);
}

}  // namespace synth::codecs
