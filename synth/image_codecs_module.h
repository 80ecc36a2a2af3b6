#pragma once

// The module through which synth/image_codecs.h reaches OpenCV's image codecs, libzp_image_codecs.so,
// built with this project: it links the codecs library as any program would, so that the compiler
// checks its table against OpenCV's declarations and the linker finds OpenCV's functions in it by
// their names, and it exports the table by one C entry point. Both the module and its loader include
// this header.

#include <vector>

#include <opencv2/core/mat.hpp>

namespace synth::codecs::detail {

// The module's file name, looked up by the loader's own rules: LD_LIBRARY_PATH, then the run path of
// the program or module that loads it (the build's bin folder), then the system's folders.
constexpr const char* MODULE_FILE = "libzp_image_codecs.so";
constexpr const char* ENTRY_POINT = "zp_image_codecs_table";

// Changes with the table's layout or any of its types: a program calls only through a table of its
// own kind, never through one of another build found first on the loader's path.
constexpr int TABLE_VERSION = 1;
// The C++ library's string layout, which the functions' arguments carry.
constexpr int STRING_ABI = _GLIBCXX_USE_CXX11_ABI;

struct Table {
    int version;    // TABLE_VERSION of the module's build
    int stringAbi;  // STRING_ABI of the module's build
    cv::Mat (*read)(const cv::String& path, int flags);
    bool (*write)(const cv::String& path, cv::InputArray image, const std::vector<int>& params);
    bool (*encode)(const cv::String& extension, cv::InputArray image, std::vector<uchar>& bytes,
                   const std::vector<int>& params);
};

}  // namespace synth::codecs::detail

// The module's entry point (ENTRY_POINT): its table, alive as long as the module is loaded.
extern "C" const synth::codecs::detail::Table* zp_image_codecs_table();
