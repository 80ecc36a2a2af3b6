/*
 * Reads a polygroups CSV file. Each line is split at every comma and must have exactly two fields.
 * The first field is parsed strictly as a one-based face number, range-checked, and stored
 * zero-based under the group name from the second field. The collected groups become MeshMasks
 * through buildMeshMasks, which the OBJ reader also calls.
 */
#include <fstream>
#include <limits>

#include "face_core/geo/readers.h"
#include "face_core/model/h_model_exception.h"
#include "utils/blocking_file.h"

namespace mw::geo {

namespace {

// Every comma splits, so "3,a,b" gives three fields and an empty line gives one empty field. When
// no comma is left, comma - start wraps and substr clamps it to the rest of the line.
std::vector<std::string> splitAtCommas(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = line.find(',', start);
        fields.push_back(line.substr(start, comma - start));
        if (comma == std::string::npos) {
            return fields;
        }
        start = comma + 1;
    }
}

// A one-based face number: optional sign, then decimal digits only. Returns 0 (out of range) for
// negative numbers and numbers beyond any face count.
std::size_t parseFaceNumber(const std::string& field) {
    std::size_t pos = 0;
    bool negative = false;
    if (pos < field.size() && (field[pos] == '+' || field[pos] == '-')) {
        negative = field[pos] == '-';
        ++pos;
    }
    if (pos == field.size()) {
        throw HModelException("failed to parse polygroups file: the first field must be a number");
    }
    std::size_t value = 0;
    bool overflow = false;
    for (; pos < field.size(); ++pos) {
        const char c = field[pos];
        if (c < '0' || c > '9') {
            throw HModelException("failed to parse polygroups file: the first field must be a number");
        }
        const std::size_t digit = static_cast<std::size_t>(c - '0');
        // The value is updated only while value * 10 + digit cannot exceed the maximum. Once
        // overflow is set, later characters are still checked to be digits.
        if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) {
            overflow = true;
        } else {
            value = value * 10 + digit;
        }
    }
    // "+5" gives 5, while "-0", "-5" and an overflowing number give 0, which the caller rejects.
    return negative || overflow ? 0 : value;
}

}  // namespace

void buildMeshMasks(const std::map<std::string, std::vector<std::size_t>>& groups, std::size_t facesCount,
                    std::vector<MeshMask>& out) {
    for (const auto& [name, faces] : groups) {
        // The MeshMask constructor range-checks each index and throws HModelException for one of
        // facesCount or more.
        out.emplace_back(name, facesCount, faces);
    }
}

std::vector<MeshMask> readPolygroups(const std::string& path, std::size_t facesCount) {
    std::ifstream file = utils::openInput(path);
    if (!file) {
        throw HModelException("failed to open polygroups file");
    }
    std::map<std::string, std::vector<std::size_t>> groups;
    std::string line;
    // Every line, blank ones included, must hold two fields, so an empty line throws.
    while (std::getline(file, line)) {
        const std::vector<std::string> fields = splitAtCommas(line);
        if (fields.size() != 2) {
            throw HModelException("failed to parse polygroups CSV file: illegal format");
        }
        const std::size_t face = parseFaceNumber(fields[0]);
        // With 100 faces, "100" becomes face 99, while "0" and "101" throw.
        if (face == 0 || face > facesCount) {
            throw HModelException("invalid polygroups file: face index out of range");
        }
        // Nothing prevents a face from appearing in several groups or twice in one group.
        groups[fields[1]].push_back(face - 1);
    }
    std::vector<MeshMask> masks;
    buildMeshMasks(groups, facesCount, masks);
    return masks;
}

}  // namespace mw::geo
