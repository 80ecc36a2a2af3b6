/*
 * Reads and writes the whitespace-separated text form of HModelOptions in this order: a magic
 * word, the regularisation weight, a count followed by that many activation types, and a count
 * followed by that many regularisation terms. Each term holds two argument indices, a type and a
 * coefficient. Every number goes through readValue, so a missing or non-numeric token throws
 * HModelException. The writer emits the same fields in the same order; the targets are stored by
 * neither side.
 */
#include "face_core/model/h_model_options.h"

#include <fstream>

#include "face_core/model/h_model_exception.h"
#include "utils/blocking_file.h"

namespace mw::model {

namespace {

constexpr const char* OPTIONS_MAGIC = "LKE3";

template <typename T>
T readValue(std::istream& in) {
    T value{};
    // Stream extraction fails both at end of input and on a token that does not parse as T. Either
    // way the file is rejected rather than keeping a zero.
    if (!(in >> value)) {
        throw HModelException("malformed model options file");
    }
    return value;
}

// Unsigned extraction would turn "-1" into a huge count; counts and indices are read as signed.
std::size_t readCount(std::istream& in) {
    const long long value = readValue<long long>(in);
    // Zero passes, giving an empty activation or regularisation list.
    if (value < 0) {
        throw HModelException("malformed model options file");
    }
    return static_cast<std::size_t>(value);
}

}  // namespace

HModelOptions readHModelOptions(const std::string& path) {
    HModelOptions options;
    std::ifstream in = utils::openInput(path);
    if (!in) {
        throw HModelException("failed to read model options file");
    }
    std::string magic;
    in >> magic;
    if (magic != OPTIONS_MAGIC) {
        throw HModelException("invalid model options file");
    }
    options.regularizationWeight = readValue<double>(in);

    // Counts are not trusted for reserving: a corrupt count ends at the first missing value instead.
    const std::size_t activations = readCount(in);
    for (std::size_t i = 0; i < activations; ++i) {
        const std::size_t type = readCount(in);
        // Types are checked as they are read, so the first unknown type stops the read. With two
        // known types, for example, a 2 throws.
        if (type >= ACTIVATION_TYPES_COUNT) {
            throw HModelException("invalid activation type in model options file");
        }
        options.activationTypes.push_back(type);
    }

    const std::size_t regularizations = readCount(in);
    for (std::size_t i = 0; i < regularizations; ++i) {
        RegularizationDescription description;
        description.firstArg = readCount(in);
        description.secondArg = readCount(in);
        // All four fields are read before the type is checked, and the target keeps its default of
        // 0. Argument indices are not bounded here, because only the caller knows the model's
        // argument count.
        description.functionType = readCount(in);
        description.coefficient = readValue<double>(in);
        if (description.functionType >= REGULARIZATION_TYPES_COUNT) {
            throw HModelException("invalid regularization type in model options file");
        }
        options.regularizations.push_back(description);
    }
    return options;
}

void writeHModelOptions(const std::string& path, const HModelOptions& options) {
    std::ofstream out(path);
    out << OPTIONS_MAGIC << '\n';
    out << options.regularizationWeight << '\n';
    out << options.activationTypes.size() << '\n';
    // Activation types share one line, each followed by a space; the reader's whitespace skipping
    // accepts the trailing space.
    for (const std::size_t type : options.activationTypes) {
        out << type << ' ';
    }
    out << '\n';
    out << options.regularizations.size() << '\n';
    for (const RegularizationDescription& d : options.regularizations) {
        out << d.firstArg << ' ' << d.secondArg << ' ' << d.functionType << ' ' << d.coefficient << '\n';
    }
}

}  // namespace mw::model
