// One ulc personalise per reader: the claim a run holds on its reader while it lives.
#pragma once

#include <string>
#include <vector>

namespace ulc_tool {

class ReaderClaim {
public:
    ReaderClaim() = default;
    ~ReaderClaim();
    ReaderClaim(const ReaderClaim &) = delete;
    ReaderClaim &operator=(const ReaderClaim &) = delete;

    // Takes the claim on `reader`, keyed on what the name resolves to: for emu:PATH the image's
    // folder resolved and its file name (so that every spelling of one image, also one not yet
    // there, is one claim), a lock file in that folder that only its owner can open (a user who
    // cannot write the folder can use no image there, and cannot take the claim); for other
    // readers the reader's own name (a PC/SC reader as the driver resolves pcsc:NAME; "pcsc"
    // alone claims every PC/SC reader). False with a sentence that names what holds it.
    bool take(const std::string &reader, std::string &error);

private:
    int fd_ = -1;
    std::string lock_path_;     // emu:PATH: the lock file, removed when the claim ends
    std::vector<int> sockets_;  // other readers: one socket a reader
};

}  // namespace ulc_tool
