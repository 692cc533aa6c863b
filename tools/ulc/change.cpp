// The commands that change a card or make one: write, auth, protect, change-key, card new.
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "image_file_io.h"
#include "output.h"
#include "reader.h"
#include "status_text.h"
#include "system.h"

namespace ulc_tool {
namespace {

// What writing `data` to `page` would set for good, or nullptr when it can be written again:
// the card ORs OTP and lock bits into what it holds and adds to the counter.
const char *irreversible_part(unsigned page, const uint8_t data[4]) {
    switch (page) {
    case kPageLock: return (data[2] | data[3]) != 0 ? "lock bits (bytes 2-3)" : nullptr;
    case kPageOtp: return (data[0] | data[1] | data[2] | data[3]) != 0 ? "OTP bits" : nullptr;
    case kPageDynLock: return (data[0] | data[1]) != 0 ? "lock and block-lock bits (bytes 0-1)" : nullptr;
    case kPageCounter: return (data[0] | data[1]) != 0 ? "the counter, which only goes up" : nullptr;
    default: return nullptr;
    }
}

}  // namespace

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
    std::fprintf(stderr, "ulc %s: %s\n", command.c_str(), error.c_str());
    return Step::stop(kExitCard);
}

int run_write(const Args &a) {
    uint8_t page = 0;
    if (Step s = page_argument("write", "PAGE", a.page, page); s.stopped()) return s.exit_code();
    const std::string &hex = a.hex;
    if (hex.size() != 8 && hex.size() != 32) {
        return usage_error("write", "HEX must be 8 hex digits (one page) or 32 (four pages), not " +
                                        std::to_string(hex.size()) + " characters")
            .exit_code();
    }
    uint8_t data[16];
    if (!parse_hex(hex, data, hex.size() / 2)) {
        return usage_error("write", "HEX holds a character that is not a hex digit").exit_code();
    }
    const unsigned count = static_cast<unsigned>(hex.size() / 8);
    bool for_good = false;
    for (unsigned i = 0; i < count; ++i) {
        const unsigned p = (page + i) & 0xFF;
        if (p >= kPageKey && p < kPageCount) {
            return usage_error("write", "page " + page_hex(p) + " is a key page; use 'ulc change-key', which checks the result")
                .exit_code();
        }
        if (const char *part = irreversible_part(p, data + 4 * i); part != nullptr) {
            if (!a.force) {
                return usage_error("write", "page " + page_hex(p) + " holds " + part +
                                                ": what this sets can never be undone; add --force to write it",
                                   false)
                    .exit_code();
            }
            for_good = true;
        }
    }
    std::optional<GivenKey> given_key;
    if (Step s = optional_key("write", a, given_key); s.stopped()) return s.exit_code();
    Reader reader;
    if (Step s = reader.open("write", a.reader); s.stopped()) return s.exit_code();
    std::optional<Key> key;
    if (Step s = card_key("write", reader.handle(), given_key, key); s.stopped()) return s.exit_code();
    if (Step s = authenticate_first("write", reader.handle(), key); s.stopped()) return s.exit_code();
    // One page at a time, so that a failure can name the page it stopped at.
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t p = static_cast<uint8_t>(page + i);
        const Status s = ZELTAx_MifUlC_Write4(reader.handle(), p, data + 4 * i);
        if (s != ULC_OK) {
            std::string what = "writing page " + page_hex(p) + " failed";
            if (i > 0) what += " (pages " + page_hex(page) + " to " + page_hex((p - 1) & 0xFF) + " were written)";
            if (count > 1 && i == 0) what += " (no page was written)";
            // A card that fell silent or left mid-frame may have stored the page before it went.
            if (s == ZELTACORE_ERR_NO_ANSWER || s == ZELTACORE_ERR_CARD_REMOVED) {
                what += "; the card may or may not have stored it";
            }
            return card_error("write", what, s).exit_code();
        }
    }
    const std::string pages = count == 1 ? "page " + page_hex(page)
                                         : "pages " + page_hex(page) + " to " + page_hex((page + 3) & 0xFF);
    if (!for_good) {
        std::printf("Wrote %s: %s\n", pages.c_str(), hex_bytes(data, 4 * count).c_str());
        return kExitOk;
    }
    // The card combined what it held with what was written: show the result, not the request.
    uint8_t now[16];
    const Status s = ZELTAx_MifUlC_Read(reader.handle(), page, now);
    if (s != ULC_OK) {
        std::printf("Wrote %s (%s asked); reading it back failed: %s\n", pages.c_str(), hex_bytes(data, 4 * count).c_str(),
                    describe_status(s).c_str());
        return kExitOk;
    }
    std::printf("Wrote %s; the card now holds: %s\n", pages.c_str(), hex_bytes(now, 4 * count).c_str());
    return kExitOk;
}

int run_auth(const Args &a) {
    GivenKey given;
    if (Step s = key_argument("auth", a, a.key, given, "--key"); s.stopped()) return s.exit_code();
    Reader reader;
    if (Step s = reader.open("auth", a.reader); s.stopped()) return s.exit_code();
    Key key;
    if (Step s = card_key("auth", reader.handle(), given, key); s.stopped()) return s.exit_code();
    const Status s =
        a.split ? authenticate_split(reader.handle(), key) : ZELTAx_MifUlC_Authenticate(reader.handle(), key.data());
    if (s != ULC_OK) {
        const Step failed = card_error("auth", "authentication failed", s);
        if (s == ULC_ERR_AUTH_REFUSED) {
            std::fprintf(stderr, "ulc auth: %s\n", key_refused_hint());
            if (given.derive) {
                std::fprintf(stderr, "ulc auth: a div: key opens only a card personalised from the same master key "
                                     "with the same --div-data\n");
            }
        }
        return failed.exit_code();
    }
    std::printf("Authenticated%s: the card and the reader proved to each other that they hold the %s key.\n",
                a.split ? " in two steps" : "", !a.key ? "factory" : given.derive ? "derived" : "given");
    return kExitOk;
}

int run_protect(const Args &a) {
    if (!a.from) return usage_error("protect", "--from PAGE is required").exit_code();
    uint8_t from = 0;
    if (Step s = page_argument("protect", "--from", *a.from, from); s.stopped()) return s.exit_code();
    if (from < kPageOtp || from > kAuth0Off) {
        return usage_error("protect", "--from must be 0x03 to 0x30 (0x30 removes the protection), not " + page_hex(from))
            .exit_code();
    }
    std::optional<GivenKey> given_key;
    if (Step s = optional_key("protect", a, given_key); s.stopped()) return s.exit_code();
    Reader reader;
    if (Step s = reader.open("protect", a.reader); s.stopped()) return s.exit_code();
    std::optional<Key> key;
    if (Step s = card_key("protect", reader.handle(), given_key, key); s.stopped()) return s.exit_code();
    if (Step s = authenticate_first("protect", reader.handle(), key); s.stopped()) return s.exit_code();
    const uint8_t auth1 = a.write_only ? kAuth1WriteOnly : 0x00;
    const Status s = write_protection(reader.handle(), from, auth1);
    if (s != ULC_OK) {
        return card_error("protect", std::string("writing AUTH0/AUTH1 failed") + (key ? "" : " (does the card need --key?)"), s)
            .exit_code();
    }
    std::printf("AUTH1 = 0x%02X, AUTH0 = 0x%02X: %s\n", auth1, from, protection_text(from, auth1).c_str());
    return kExitOk;
}

namespace {

// Tells the user what a key change left; the exit code follows.
int report_key_change(const char *command, const KeyChangeResult &r) {
    const KeyChangeReport report = describe_key_change(r);
    for (const std::string &line : report.out) std::printf("%s\n", line.c_str());
    for (const std::string &line : report.err) std::fprintf(stderr, "ulc %s: %s\n", command, line.c_str());
    return report.ok ? kExitOk : kExitCard;
}

}  // namespace

int run_change_key(const Args &a) {
    if (!a.new_key) return usage_error("change-key", "--new-key KEY is required").exit_code();
    GivenKey current_given, next_given;
    if (Step s = key_argument("change-key", a, a.key, current_given, "--key"); s.stopped()) return s.exit_code();
    if (Step s = key_argument("change-key", a, a.new_key, next_given, "--new-key"); s.stopped()) return s.exit_code();
    Reader reader;
    if (Step s = reader.open("change-key", a.reader); s.stopped()) return s.exit_code();
    // Both keys of a card come from its one UID, read once.
    uint8_t uid[7] = {};
    if (current_given.derive || next_given.derive) {
        if (Step s = read_uid("change-key", reader.handle(), uid); s.stopped()) return s.exit_code();
    }
    const Key current = current_given.for_card(uid), next = next_given.for_card(uid);
    return report_key_change("change-key", safe_change_key(reader.handle(), current, next));
}

int run_card(const Args &a) {
    if (a.action != "new") return usage_error("card", "unknown action '" + a.action + "' (only 'new')").exit_code();
    const std::string &path = a.path;
    if (path.empty()) return usage_error("card", "PATH is empty").exit_code();
    if (!folder_exists(path)) return usage_error("card", "the folder of '" + path + "' does not exist").exit_code();
    uint8_t uid[7];
    std::memcpy(uid, card_layout::kFactoryUid.data(), sizeof uid);
    if (a.uid) {
        if (!parse_hex(*a.uid, uid, 7)) return usage_error("card", "--uid must be exactly 14 hex digits (7 bytes)").exit_code();
        if (uid[0] == card_layout::kCascadeTag) return usage_error("card", "--uid cannot start with 88 (the cascade tag)").exit_code();
    }
    GivenKey given;
    if (Step s = key_argument("card", a, a.key, given, "--key"); s.stopped()) return s.exit_code();
    if (Step s = check_target("card", path, a.force); s.stopped()) return s.exit_code();
    const Key key = given.for_card(uid);
    card_layout::Memory image = card_layout::factory_memory(uid, key.data());
    const Step written = write_image("card", path, image, a.force);
    wipe(image.data(), image.size());
    if (written.stopped()) return written.exit_code();
#ifdef _WIN32
    // This build has no emulated card to open the image with.
    constexpr const char *kUseItWith = "Use it with --reader emu:%s in a build with the emulated card (Linux)\n";
#else
    constexpr const char *kUseItWith = "Use it with --reader emu:%s\n";
#endif
    std::printf("Created %s: a factory card, UID %s, %s. ", path.c_str(), hex_bytes(uid, 7).c_str(),
                !a.key ? "the factory key" : given.derive ? "its own key derived from the given master key" : "the given key");
    std::printf(kUseItWith, path.c_str());
    return kExitOk;
}

}  // namespace ulc_tool
