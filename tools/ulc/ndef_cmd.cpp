// ulc ndef format, write and lock: the commands that change a tag. Reading is ndef_read.cpp's.
#include "ndef_cmd.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "bounded_file.h"
#include "image_target.h"
#include "keychange.h"
#include "ndef_card.h"
#include "output.h"
#include "reader.h"
#include "status_text.h"
#include "system.h"

namespace ulc_tool {

namespace {

using ndef::Bytes;
using ndef::MessageWrite;
using ndef::PageWrite;
using ndef::ProtectResult;

// Larger files cannot be part of a message that fits.
constexpr size_t kMaxFileBytes = 4096;

std::string cmd(const NdefOptions &n) { return "ndef " + n.action; }

std::string page_text(const ndef::Page &p) { return hex_bytes(p.data(), p.size()); }

// A file's bytes, refusing anything but a regular file of at most kMaxFileBytes.
Step read_small_file(const std::string &command, const std::string &option, const std::string &path, Bytes &out) {
    if (path.empty()) return usage_error(command, option + " needs a file name");
    std::string text, error;
    if (!read_bounded_file(path, kMaxFileBytes, (option + " file").c_str(), text, error)) {
        return usage_error(command, error + (error.find("larger than") != std::string::npos
                                                 ? " (larger than any message the tag holds)"
                                                 : ""),
                           false);
    }
    out.assign(text.begin(), text.end());
    return Step::go_on();
}

// The message that `ndef write` is asked for, built and checked before the reader is opened.
Step message_argument(const std::string &command, const NdefOptions &n, Bytes &message) {
    // A raw file is a whole message already, with its own first and last record marks, so no
    // further record can be joined to it.
    if (n.message_file && !n.items.empty()) {
        return usage_error(command, "--message goes alone, without --uri, --text or --mime");
    }
    if (n.message_file) {
        if (Step s = read_small_file(command, "--message", *n.message_file, message); s.stopped()) return s;
        std::vector<ndef::Record> records;
        std::string error;
        // Parsing is a check only: the records are dropped and message keeps the file's own bytes,
        // which go to the card exactly as given.
        if (!ndef::parse_message(message, records, error)) {
            return usage_error(command, "--message '" + *n.message_file + "' is no NDEF message: " + error, false);
        }
    } else {
        if (n.items.empty()) return usage_error(command, "no record: give --uri, --text, --mime or --message");
        std::vector<ndef::Record> records;
        // One record per turn, but a turn may use up two items: --text takes a --lang that follows
        // it, and --mime takes its --payload-file. With the items --text, --lang, --uri, the first
        // turn handles 0 and 1 and the second starts at 2. The order of the records in the message
        // is therefore the order on the command line.
        for (size_t i = 0; i < n.items.size(); ++i) {
            const NdefItem &it = n.items[i];
            // Guards each look at items[i + 1] below. It is computed before i moves, so it speaks
            // of the item right after this turn's first one.
            const bool has_next = i + 1 < n.items.size();
            ndef::Record r;
            std::string error;
            bool ok = true;
            if (it.option == "--uri") {
                ok = ndef::uri_record(it.value, r, error);
            } else if (it.option == "--text") {
                std::string lang = "en";
                // The ++i consumes the --lang, so that the loop does not meet it again as an item
                // of its own and refuse it.
                if (has_next && n.items[i + 1].option == "--lang") lang = n.items[++i].value;
                ok = ndef::text_record(it.value, lang, r, error);
            } else if (it.option == "--mime") {
                if (!has_next || n.items[i + 1].option != "--payload-file") {
                    return usage_error(command, "--mime " + shown_argument(it.value) + " needs --payload-file FILE after it");
                }
                Bytes payload;
                // The payload file is read here, while the message is still being built, so a bad
                // file ends the command before a reader is opened.
                if (Step s = read_small_file(command, "--payload-file", n.items[++i].value, payload); s.stopped()) return s;
                ok = ndef::mime_record(it.value, payload, r, error);
            } else if (it.option == "--lang") {
                // A --lang in its right place was consumed by the --text before it. One that is
                // met here comes first, follows another kind of record, or is the second after the
                // same --text.
                return usage_error(command, "--lang " + shown_argument(it.value) + " goes right after the --text it is the language of");
            } else {
                // This can only be --payload-file, because add_ndef_options stores five option
                // names and the other four are handled above. A sixth record option needs its own
                // branch, or it would get this message.
                return usage_error(command, "--payload-file goes right after the --mime it is the payload of");
            }
            if (!ok) return usage_error(command, it.option + ": " + error, false);
            records.push_back(std::move(r));
        }
        message = ndef::encode_message(records);
    }
    // This is the upper limit for any tag. A message that passes can still be too big for the card
    // at hand, when its NDEF TLV starts further into the data area; write_message finds that out
    // and reports kTooBig.
    if (message.size() > ndef::kMaxMessage) {
        return usage_error(command, "the message is " + std::to_string(message.size()) + " bytes; the tag holds at most " +
                                        std::to_string(ndef::kMaxMessage) + ": nothing was sent",
                           false);
    }
    return Step::go_on();
}

// A refusal of the card on a command without --key: the pages may be protected.
void key_hint(const std::string &command, Status s, bool have_key) {
    // Only a NAK gets the hint: it is an answer from the card, whereas a lost card or a reader
    // fault says nothing about protection. The hint is extra text and does not alter the exit code
    // the caller returns.
    if (s == ZELTACORE_NAK && !have_key) tell(command, "the card refused: its pages may be protected (AUTH0); give --key KEY");
}

Step read_failed(const std::string &command, const ndef::ReadResult &r, bool have_key) {
    const Step s = card_error(command, "reading page " + page_hex(r.failed_page) + " failed", r.status);
    key_hint(command, r.status, have_key);
    return s;
}

// The card opened as the command's row asks, and its container and data area read.
Step open_tag(const Args &a, const std::string &command, Card &card, ndef::TagPages &tag, bool lock_bytes = false) {
    if (Step s = open_card(a, card); s.stopped()) return s;
    const ndef::ReadResult r = ndef::read_tag(card.handle(), tag, 0, lock_bytes);
    return r.status == ULC_OK ? Step::go_on() : read_failed(command, r, card.key.has_value());
}

constexpr const char *kRunAgain = "run the same command again to finish";

// A page write of `total` that failed: what the card holds now, and what to do.
Step write_failed(const std::string &command, const ndef::WriteResult &w, size_t total, bool have_key, const char *holds) {
    const Step s = card_error(command,
                              "writing page " + page_hex(w.failed_page) + " failed after " + std::to_string(w.done) +
                                  " of " + std::to_string(total) + " page writes",
                              w.status);
    // A refusal of the first write changed nothing; any other failure may have left the card part-way.
    if (w.done == 0 && w.status == ZELTACORE_NAK) {
        // A NAK shows that the card turned the first write down. After a timeout nobody knows
        // whether the page was programmed, so that case goes to the other branch even when done is
        // 0.
        tell(command, "nothing was written");
    } else {
        tell(command, std::string(holds) + "; " + kRunAgain);
    }
    key_hint(command, w.status, have_key);
    return s;
}

// This holds because of the write order: length 0 first, then the message, then the real length.
// write_pages stops at the first failure, so until the last step a reader finds an empty message.
// Changing the order of the plan would make this text untrue.
constexpr const char *kMessageHolds = "the card holds the old message, an empty one or the new one, never a torn one";

// What write_message found, for the user; stops unless the message is on the card.
Step report_message(const std::string &command, const MessageWrite &m, bool have_key, size_t message_size) {
    switch (m.stage) {
    case MessageWrite::kRead: return read_failed(command, m.read, have_key);
    case MessageWrite::kNotFormatted:
        return usage_error(command,
                           "the card is not formatted for NDEF (page 3 holds " + page_text(m.before.cc) +
                               "): run ulc ndef format --force; nothing was written",
                           false);
    case MessageWrite::kReadOnly:
        return fail(command,
                    "the tag is read-only: its capability container (page 3: " + page_text(m.before.cc) +
                        ") refuses writing; nothing was written",
                    kExitCard);
    case MessageWrite::kMalformed:
        return fail(command,
                    "the data area holds a malformed TLV (" + m.error +
                        "); nothing was written; ulc ndef format --force starts it afresh with an empty message",
                    kExitCard);
    case MessageWrite::kTooBig:
        return usage_error(command, m.error + "; nothing was written", false);
    case MessageWrite::kWrite: return write_failed(command, m.write, m.planned, have_key, kMessageHolds);
    case MessageWrite::kDone: break;
    }
    if (m.planned == 0) {
        std::printf("The card holds this message already (%zu bytes): nothing was written.\n", message_size);
    } else {
        std::printf("Wrote the NDEF message (%zu bytes) in %zu page writes: length 0, the message, then its length.\n",
                    message_size, m.planned);
    }
    return Step::go_on();
}

}  // namespace

int run_ndef_format(const Args &a, const NdefOptions &n) {
    const std::string command = cmd(n);
    if (!n.force) {
        return usage_error(command,
                           "page 3 is OTP: the capability container's bits can never be cleared; nothing was written; "
                           "add --force to format",
                           false)
            .exit_code();
    }
    Card card;
    ndef::TagPages tag;
    if (Step s = open_tag(a, command, card, tag); s.stopped()) return s.exit_code();
    const ReaderInstance reader = card.handle();
    const bool have_key = card.key.has_value();
    std::vector<PageWrite> plan;
    switch (ndef::plan_format(tag.cc, tag.area, plan)) {
    case ndef::FormatNeed::kAlready:
        std::printf("The card is formatted for NDEF already (page 3: %s, an NDEF message TLV in the data area): "
                    "nothing was written.\n",
                    page_text(tag.cc).c_str());
        return kExitOk;
    case ndef::FormatNeed::kRefuse:
        return fail(command,
                    "page 3 holds " + page_text(tag.cc) +
                        ", OTP bits that can never be cleared, so it cannot take the capability container " +
                        page_text(ndef::kCc) + "; nothing was written",
                    kExitCard)
            .exit_code();
    case ndef::FormatNeed::kWrite: break;
    }
    const ndef::WriteResult w = ndef::write_pages(reader, plan);
    if (w.status != ULC_OK) {
        return write_failed(command, w, plan.size(), have_key,
                            w.done == 0 ? "nothing was written, or page 4 only" : "page 4 holds the empty message")
            .exit_code();
    }
    // Page 3 ORs what is written into what it held: show what it holds.
    uint8_t now[16];
    const Status s = ZELTAx_MifUlC_Read(reader, ndef::kPageCc, now);
    std::printf("Formatted for NDEF: page 4 holds an empty NDEF message, page 3 the capability container (version "
                "1.0, 144 bytes of data area, messages up to %zu bytes, read and write access free).\n",
                ndef::kMaxMessage);
    if (s == ULC_OK) {
        std::printf("Page 3 now holds: %s (OTP: set for good)\n", hex_bytes(now, 4).c_str());
    } else {
        std::printf("Reading page 3 back failed: %s\n", describe_status(s).c_str());
    }
    return kExitOk;
}

namespace {

// The one safe step: see ndef::write_and_protect.
int run_write_protect(const Args &a, const NdefOptions &n, const Bytes &message) {
    const std::string command = cmd(n);
    KeyPair keys;
    // The tag's own key must protect it: a published one would not.
    keys.refuse_published = true;
    if (Step s = load_key_pair(a, n.new_key, keys); s.stopped()) return s.exit_code();
    Card card;
    if (Step s = open_card(a, card, CardKey::kNone); s.stopped()) return s.exit_code();
    const ReaderInstance reader = card.handle();
    if (Step s = resolve_key_pair(command, reader, keys); s.stopped()) return s.exit_code();
    const ProtectResult p = ndef::write_and_protect(reader, keys.current, keys.next, message, keys.uid);
    if (p.stage == ProtectResult::kAuth) {
        return fail(command,
                    "the card accepts neither --key nor --new-key nor any mix of the two that a key change cut short "
                    "leaves; nothing was written",
                    kExitCard)
            .exit_code();
    }
    if (Step s = report_message(command, p.message, true, message.size()); s.stopped()) return s.exit_code();
    if (p.stage == ProtectResult::kProtection) {
        const Step failed = card_error(command, "setting AUTH1 and AUTH0 failed", p.protection_status);
        tell(command, std::string("the message is written; ") + kRunAgain);
        return failed.exit_code();
    }
    std::printf(p.protection_written
                    ? "Protected: AUTH1 = 0x01 (writing only), AUTH0 = 0x03: pages 0x03 and up, configuration and key "
                      "included, need the key to be written; reading stays free.\n"
                    : "Pages 0x03 and up were protected against writing already (AUTH0 = 0x03, AUTH1 = 0x01).\n");
    const KeyChangeReport report = describe_key_change(p.key);
    for (const std::string &line : report.out) std::printf("%s\n", line.c_str());
    if (p.stage == ProtectResult::kKey) {
        for (size_t i = 0; i < report.err.size(); ++i) {
            if (i == 0) {
                (void)fail(command, report.err[i], kExitCard);
            } else {
                tell(command, report.err[i]);
            }
        }
        tell(command, std::string("the message is written and protected; ") + kRunAgain +
                          " (the same --key and --new-key)");
        return kExitCard;
    }
    if (p.stage == ProtectResult::kCheck) {
        std::string what = "the check without a key failed: " + p.check_error;
        if (p.check_read.status != ULC_OK) {
            what += " (page " + page_hex(p.check_read.failed_page) + ": " + describe_status(p.check_read.status) + ")";
        }
        return fail(command, what + "; " + kRunAgain, kExitCard).exit_code();
    }
    std::printf("Checked as a phone reads it, without any key: the message reads back and parses (%zu record%s); "
                "AUTH0 = 0x%02X, AUTH1 = 0x%02X.\n",
                p.check.records.size(), p.check.records.size() == 1 ? "" : "s", p.auth0, p.auth1);
    std::printf("A holder of the key can rewrite the message (ulc ndef write ... --key KEY), change the key "
                "(ulc change-key --key KEY --new-key ...) or lift the protection (ulc protect --from 0x30 --key KEY).\n");
    return kExitOk;
}

}  // namespace

int run_ndef_write(const Args &a, const NdefOptions &n) {
    const std::string command = cmd(n);
    Bytes message;
    if (Step s = message_argument(command, n, message); s.stopped()) return s.exit_code();
    if (n.protect != n.new_key.has_value()) {
        return usage_error(command, n.protect ? "--protect needs --new-key KEY, the key the tag gets"
                                              : "--new-key goes with --protect")
            .exit_code();
    }
    if (n.protect) return run_write_protect(a, n, message);
    Card card;
    if (Step s = open_card(a, card); s.stopped()) return s.exit_code();
    const ReaderInstance reader = card.handle();
    const bool have_key = card.key.has_value();
    const MessageWrite m = ndef::write_message(reader, message);
    const Step reported = report_message(command, m, have_key, message.size());
    return reported.stopped() ? reported.exit_code() : kExitOk;
}

int run_ndef_lock(const Args &a, const NdefOptions &n) {
    const std::string command = cmd(n);
    if (!n.force) {
        return usage_error(command,
                           "this makes the tag read-only for good: the capability container's write access (page 3, "
                           "OTP) and the lock bits of pages 0x03 to 0x27 can never be undone; nothing was written; "
                           "add --force to lock",
                           false)
            .exit_code();
    }
    Card card;
    ndef::TagPages tag;
    if (Step s = open_tag(a, command, card, tag, true); s.stopped()) return s.exit_code();
    const ReaderInstance reader = card.handle();
    const bool have_key = card.key.has_value();
    if (ndef::cc_state(tag.cc) != ndef::CcState::kFormatted) {
        return usage_error(command,
                           "the card is not formatted for NDEF (page 3 holds " + page_text(tag.cc) +
                               "): run ulc ndef format --force first; nothing was written",
                           false)
            .exit_code();
    }
    const std::vector<PageWrite> plan = ndef::plan_lock(tag.page2, tag.cc, tag.page28);
    if (plan.empty()) {
        std::printf("The tag is read-only already (page 3: %s, lock bits set): nothing was written.\n",
                    page_text(tag.cc).c_str());
        return kExitOk;
    }
    const ndef::WriteResult w = ndef::write_pages(reader, plan);
    if (w.status != ULC_OK) {
        return write_failed(command, w, plan.size(), have_key,
                            "what was written is set for good and the message is unchanged")
            .exit_code();
    }
    // The card combined what it held with what was written: show the result, not the request.
    std::printf("Locked: the tag is read-only for good.\n");
    for (const PageWrite &pw : plan) {
        uint8_t now[16];
        const Status s = ZELTAx_MifUlC_Read(reader, pw.page, now);
        if (s == ULC_OK) {
            std::printf("Page %s now holds: %s\n", page_hex(pw.page).c_str(), hex_bytes(now, 4).c_str());
        } else {
            std::printf("Page %s: reading it back failed: %s\n", page_hex(pw.page).c_str(), describe_status(s).c_str());
        }
    }
    return kExitOk;
}

}  // namespace ulc_tool
