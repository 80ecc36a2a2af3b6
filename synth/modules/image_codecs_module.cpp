// libzp_image_codecs.so: OpenCV's image codecs behind one table (see synth/image_codecs_module.h).

#include <opencv2/imgcodecs.hpp>

#include "synth/image_codecs_module.h"

extern "C" __attribute__((visibility("default"))) const synth::codecs::detail::Table* zp_image_codecs_table() {
    using namespace synth::codecs::detail;
    static const Table table{TABLE_VERSION, STRING_ABI, &cv::imread, &cv::imwrite, &cv::imencode};
    return &table;
}
