// An image codecs module of another build, as a program may meet first on the loader's path: the
// entry point is there, its table is of a later version and holds no functions.

#include "synth/image_codecs_module.h"

extern "C" __attribute__((visibility("default"))) const synth::codecs::detail::Table* zp_image_codecs_table() {
    using namespace synth::codecs::detail;
    static const Table table{TABLE_VERSION + 1, STRING_ABI, nullptr, nullptr, nullptr};
    return &table;
}
