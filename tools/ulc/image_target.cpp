#include "image_target.h"

#include <cstdio>

#include "image_file_io.h"
#include "system.h"

namespace ulc_tool {

// An existing file at `path` is replaced only with --force; anything else there is not used.
Step check_target(const std::string &command, const std::string &path, bool force) {
    std::string problem;
    switch (file_state(path, problem)) {
    case FileState::kMissing: return Step::go_on();
    case FileState::kRegular:
        if (force) return Step::go_on();
        return usage_error(command, "'" + path + "' exists; add --force to replace it", false);
    case FileState::kOther: break;
    }
    return usage_error(command, "cannot write '" + path + "': " + problem, false);
}

Step write_image(const std::string &command, const std::string &path, const card_layout::Memory &memory, bool force) {
    using image_file_io::Result;
    std::string error;
    Result r = image_file_io::create_image(path, memory, error);
    if (r == Result::kExists && force) {
        image_file_io::LockedImage image;
        r = image.open(path, image_file_io::kDefaultWaitMs, error);
        if (r == Result::kOk) r = image.replace(memory, error);
        // Gone since: made anew like any missing file.
        if (r == Result::kMissing) r = image_file_io::create_image(path, memory, error);
    }
    switch (r) {
    case Result::kOk: return Step::go_on();
    case Result::kExists:
        // A file that appeared since check_target is refused as it would have been there.
        return usage_error(command, "'" + path + "' exists; add --force to replace it", false);
    default: break;
    }
    return fail(command, error, kExitCard);
}

}  // namespace ulc_tool
