#pragma once

// How zp_host reads the user's script and actions file: in chunks, within limits no script a user
// makes comes near (a knob with a key on every frame of the longest range makes a line of a few
// megabytes), so that a file given by mistake (footage, a device, a pipe that never ends) costs
// little memory and is refused naming the line where it went beyond them.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace hostsim {
namespace runner {

constexpr std::size_t MAX_TEXT_LINE_BYTES = std::size_t{64} << 20;
constexpr std::size_t MAX_TEXT_FILE_BYTES = std::size_t{256} << 20;

struct TextLimits {
    std::size_t lineBytes = MAX_TEXT_LINE_BYTES;  // without its line end
    std::size_t fileBytes = MAX_TEXT_FILE_BYTES;
};

// Looks at the start of a text as it is read: true once the start is right, false while it cannot tell
// yet (whole: the start is the whole text, which it must then tell); throws when the start is wrong.
using TextStartCheck = std::function<bool(std::string_view start, bool whole)>;

// The text of the file at path. Throws SessionError for a folder, for a file that cannot be read (with
// the system's reason), and naming the line ("line 3: ...") for a line or a file longer than the
// limits; what startCheck throws, before anything past the chunk that tells is read; and Interrupted at
// the first signal, also while the file is slow to come (a named pipe, a device).
std::string readTextFile(const std::string& path, const TextLimits& limits = {},
                         const TextStartCheck& startCheck = nullptr);

}  // namespace runner
}  // namespace hostsim
