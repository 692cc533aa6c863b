// The commands that look at a card without changing it: info, dump, read.
#include <CLI/CLI.hpp>

#include <bit>
#include <cstdio>
#include <cstring>
#include <vector>

#include "command_table.h"
#include "image_target.h"
#include "output.h"
#include "reader.h"
#include "status_text.h"
#include "system.h"

namespace ulc_tool {
namespace {

// What `info` decodes from the pages it could read.
struct CardFacts {
    uint8_t uid[7];
    uint8_t bcc0, bcc1;
    bool bcc0_ok, bcc1_ok;
    bool have_dyn, have_otp, have_counter, have_auth;
    LockBytes locks;
    std::vector<PageRange> locked, frozen;
    unsigned counter = 0;
    uint8_t auth0 = 0, auth1 = 0;
    unsigned otp_bits = 0;
    std::vector<unsigned> unreadable;
};

CardFacts decode(const PagesRead &m) {
    CardFacts f{};
    const uint8_t *p0 = m.page(0), *p2 = m.page(2);
    m.uid(f.uid);
    f.bcc0 = card_layout::bcc0(f.uid);
    f.bcc1 = card_layout::bcc1(f.uid);
    f.bcc0_ok = p0[3] == f.bcc0;
    f.bcc1_ok = p2[0] == f.bcc1;
    f.have_dyn = m.have(kPageDynLock);
    f.locks = {{p2[2], p2[3], f.have_dyn ? m.page(kPageDynLock)[0] : uint8_t{0},
                f.have_dyn ? m.page(kPageDynLock)[1] : uint8_t{0}}};
    f.locked = locked_ranges(f.locks);
    f.frozen = frozen_ranges(f.locks);
    f.have_otp = m.have(kPageOtp);
    f.have_counter = m.have(kPageCounter);
    f.have_auth = m.have(kPageAuth0) && m.have(kPageAuth1);
    if (f.have_counter) f.counter = m.page(kPageCounter)[0] | m.page(kPageCounter)[1] << 8;
    if (f.have_auth) {
        f.auth0 = m.page(kPageAuth0)[0];
        f.auth1 = m.page(kPageAuth1)[0];
    }
    for (unsigned p = 0; p <= kLastReadable; ++p) {
        if (!m.have(static_cast<uint8_t>(p))) f.unreadable.push_back(p);
    }
    if (f.have_otp) {
        for (int i = 0; i < 4; ++i) f.otp_bits += static_cast<unsigned>(std::popcount(m.page(kPageOtp)[i]));
    }
    return f;
}

void print_info_json(const Args &a, const PagesRead &m, const CardFacts &f, Status factory_status) {
    Json j;
    j["reader"] = a.reader;
    j["uid"] = hex_bytes(f.uid, 7, "");
    j["bcc0"] = {{"value", m.page(0)[3]}, {"ok", f.bcc0_ok}};
    j["bcc1"] = {{"value", m.page(2)[0]}, {"ok", f.bcc1_ok}};
    j["lock_bytes"] = f.have_dyn ? Json(hex_bytes(f.locks.b, 4, "")) : Json(nullptr);
    j["dynamic_locks_known"] = f.have_dyn;
    j["locked_pages"] = ranges_json(f.locked);
    j["frozen_lock_bits"] = ranges_json(f.frozen);
    j["otp"] = f.have_otp ? Json(hex_bytes(m.page(kPageOtp), 4, "")) : Json(nullptr);
    j["counter"] = f.have_counter ? Json(f.counter) : Json(nullptr);
    j["auth0"] = f.have_auth ? Json(f.auth0) : Json(nullptr);
    j["auth1"] = f.have_auth ? Json(f.auth1) : Json(nullptr);
    j["protection"] = f.have_auth ? Json(protection_text(f.auth0, f.auth1)) : Json(nullptr);
    j["unreadable_pages"] = f.unreadable;
    j["factory_key"] = {{"accepted", factory_status == ULC_OK}, {"status", factory_status}};
    print_json(j);
}

void print_info_text(const Args &a, const PagesRead &m, const CardFacts &f, bool keyed, Status factory_status) {
    std::printf("Reader       %s\n", a.reader.c_str());
    std::printf("UID          %s  (manufacturer code 0x%02X)\n", hex_bytes(f.uid, 7).c_str(), f.uid[0]);
    std::printf("Check bytes  BCC0 0x%02X %s, BCC1 0x%02X %s\n", m.page(0)[3],
                f.bcc0_ok ? "correct" : ("WRONG (should be " + page_hex(f.bcc0) + ")").c_str(), m.page(2)[0],
                f.bcc1_ok ? "correct" : ("WRONG (should be " + page_hex(f.bcc1) + ")").c_str());
    std::printf("Lock bytes   %s %s  (page 0x02 bytes 2-3, page 0x28 bytes 0-1%s)\n", hex_bytes(f.locks.b, 2).c_str(),
                f.have_dyn ? hex_bytes(f.locks.b + 2, 2).c_str() : "?? ??", f.have_dyn ? "" : "; 0x28 not readable");
    const std::string unknown_part = f.have_dyn ? "" : "; pages 0x10 and up unknown (page 0x28 not readable)";
    const std::string locked = f.locked.empty()
                                   ? (f.have_dyn ? "no page is locked" : "none of pages 0x03-0x0F is locked")
                                   : "read-only for good: pages " + ranges_text(f.locked);
    std::printf("Locked       %s%s\n", locked.c_str(), unknown_part.c_str());
    const std::string frozen = f.frozen.empty() ? "none: every lock bit can still be set"
                                                : "lock bits can no longer change for pages " + ranges_text(f.frozen);
    std::printf("Block locks  %s%s\n", frozen.c_str(), unknown_part.c_str());
    if (f.have_otp) {
        std::printf("OTP          %s  (%u of 32 bits set; bits can be set, never cleared)\n",
                    hex_bytes(m.page(kPageOtp), 4).c_str(), f.otp_bits);
    } else {
        std::printf("OTP          not readable now\n");
    }
    if (f.have_counter) {
        std::printf("Counter      %u%s\n", f.counter, f.counter == 0 ? "  (never written; the first write sets it)" : "");
    } else {
        std::printf("Counter      not readable now\n");
    }
    if (f.have_auth) {
        std::printf("AUTH0        0x%02X: %s\n", f.auth0, protection_text(f.auth0, f.auth1).c_str());
        std::printf("AUTH1        0x%02X: %s%s\n", f.auth1,
                    (f.auth1 & kAuth1WriteOnly) != 0 ? "protected pages can be read without authentication"
                                                     : "protected pages need authentication to be read too",
                    f.auth0 >= kAuth0Off ? " (none is protected now)" : "");
    } else if (const uint8_t p = m.have(kPageAuth0) ? kPageAuth1 : kPageAuth0; m.status[p] == ZELTACORE_NAK) {
        std::printf("AUTH0/AUTH1  not readable without authentication (try --key)\n");
    } else {
        std::printf("AUTH0/AUTH1  not read: %s\n", describe_status(m.status[p]).c_str());
    }
    if (!f.unreadable.empty()) {
        // Protection is suggested only where the card refused (NAK), not for a garbled answer.
        std::string why;
        for (const unsigned p : f.unreadable) {
            if (m.status[p] != ZELTACORE_NAK) {
                why = " (reading failed: " + describe_status(m.status[p]) + ")";
                break;
            }
        }
        if (why.empty() && !keyed) why = " (protected? try --key)";
        std::printf("Unreadable   pages %s%s\n", ranges_text(ranges_of(f.unreadable)).c_str(), why.c_str());
    }
    std::printf("Factory key  %s\n",
                factory_status == ULC_OK ? "authenticates" : ("refused: " + describe_status(factory_status)).c_str());
}

// A READ that failed because the card or the reader went away is no refusal: nothing read can
// be shown as the card's. Stops the command naming the first page that was lost.
Step stop_if_lost(const std::string &command, const PagesRead &m) {
    for (unsigned p = 0; p <= kLastReadable; ++p) {
        const Status s = m.status[p];
        if (s == ZELTACORE_ERR_CARD_REMOVED || s == ZELTACORE_ERR_NO_SERVICE || s == ZELTACORE_ERR_NO_READER ||
            s == ZELTACORE_ERR_READER) {
            return card_error(command, "reading page " + page_hex(p) + " failed", s);
        }
    }
    return Step::go_on();
}

// The options of dump and read, filled by the command line.
struct {
    std::optional<std::string> out;
    bool force = false;
} dump_options;

struct {
    std::string page;
} read_options;

}  // namespace

void add_dump_options(CommandLine &line) {
    line.app.add_option("--out", dump_options.out, "write a 192-byte card image to FILE")->type_name("FILE");
    line.app.add_flag("--force", dump_options.force, "replace an existing FILE");
}

int run_dump(const Args &a);

extern const Command kDumpCommand = {
    .name = "dump",
    .synopsis = "ulc dump [--reader NAME] [--key KEY] [--json] [--out FILE [--force]]",
    .summary = "shows every page the card gives, as a table of hex and text",
    .help = "--out FILE writes a 192-byte card image; pages that could not be read (the key pages\n"
            "always) are left zero and listed. An existing FILE is replaced only with --force.\n",
    .examples = "ulc dump --reader pcsc\n"
                "ulc dump --reader pcsc --out copy.bin      # and keep it as a card image\n",
    .globals = kUsesReader | kUsesKey | kUsesJson,
    .key_help = kAuthenticateFirst,
    .add_options = add_dump_options,
    .run = run_dump,
};

void add_read_options(CommandLine &line) {
    line.app.add_option("PAGE", read_options.page, "the first page, 0x00-0x2F")->required();
}

int run_read(const Args &a);

extern const Command kReadCommand = {
    .name = "read",
    .synopsis = "ulc read PAGE [--reader NAME] [--key KEY] [--json]",
    .summary = "reads the four pages from PAGE (16 bytes)",
    .help = "PAGE is 0x00-0x2F, decimal or 0x-hex. The card rolls over to page 0x00 after 0x2B (before\n"
            "AUTH0 when reading is protected and the card is not authenticated; the labels assume the former).\n",
    .examples = "ulc read 4 --reader emu:card.bin\n"
                "ulc read 0x10 --reader pcsc --key file:my.key --json\n",
    .globals = kUsesReader | kUsesKey | kUsesJson,
    .key_help = kAuthenticateFirst,
    .add_options = add_read_options,
    .run = run_read,
};


int run_info(const Args &a);

extern const Command kInfoCommand = {
    .name = "info",
    .synopsis = "ulc info [--reader NAME] [--key KEY] [--json]",
    .summary = "shows the UID, lock bits, OTP, counter, protection and whether the factory key works",
    .help = "With --key the card is authenticated first, so that protected pages can be read.\n",
    .examples = "ulc info --reader emu:card.bin\n"
                "ulc info --reader pcsc --key file:my.key --json   # a protected card, as JSON\n",
    .globals = kUsesReader | kUsesKey | kUsesJson,
    .key_help = kAuthenticateFirst,
    .add_options = nullptr,
    .run = run_info,
};

int run_info(const Args &a) {
    Card card;
    if (Step s = open_card(a, card); s.stopped()) return s.exit_code();
    const ReaderInstance r = card.handle();
    const PagesRead m = read_memory(r, card.key);
    if (Step s = stop_if_lost(a.command, m); s.stopped()) return s.exit_code();
    for (uint8_t p = 0; p <= kPageLock; ++p) {
        if (!m.have(p)) {
            // Only a refusal hints at protection; a garbled or missing answer is no refusal.
            const bool refused = m.status[p] == ZELTACORE_NAK;
            const std::string hint = card.key || !refused ? "" : " (protected from page " + page_hex(p) + "? try --key)";
            return card_error(a.command, "cannot read the UID" + hint, m.status[p]).exit_code();
        }
    }
    // Tried last: a refused authentication leaves the card needing re-selection.
    const Key factory = factory_key();
    const Status factory_status = ZELTAx_MifUlC_Authenticate(r, factory.data());
    const CardFacts facts = decode(m);
    if (a.json) {
        print_info_json(a, m, facts, factory_status);
    } else {
        print_info_text(a, m, facts, card.key.has_value(), factory_status);
    }
    return kExitOk;
}

int run_dump(const Args &a) {
    const auto &o = dump_options;
    if (o.out) {
        if (o.out->empty()) return usage_error(a.command, "--out needs a file name").exit_code();
        if (!folder_exists(*o.out)) {
            return usage_error(a.command, "the folder of '" + *o.out + "' does not exist").exit_code();
        }
        if (Step s = check_target(a.command, *o.out, o.force); s.stopped()) return s.exit_code();
        // Replacing the reader's own image with a dump would lose its key pages.
        if (a.reader.rfind("emu:", 0) == 0 && same_file(a.reader.substr(4), *o.out)) {
            return usage_error(a.command, "--out names the reader's own card image").exit_code();
        }
    }
    if (o.force && !o.out) return usage_error(a.command, "--force goes with --out").exit_code();
    Card card;
    if (Step s = open_card(a, card); s.stopped()) return s.exit_code();
    const PagesRead m = read_memory(card.handle(), card.key);
    if (Step s = stop_if_lost(a.command, m); s.stopped()) return s.exit_code();
    std::vector<unsigned> unreadable;
    for (unsigned p = 0; p < kPageCount; ++p) {
        if (!m.have(static_cast<uint8_t>(p))) unreadable.push_back(p);
    }
    if (a.json) {
        Json pages = Json::array();
        for (unsigned p = 0; p < kPageCount; ++p) {
            const uint8_t page = static_cast<uint8_t>(p);
            pages.push_back({{"page", p},
                             {"hex", m.have(page) ? Json(hex_bytes(m.page(page), 4, "")) : Json(nullptr)},
                             {"status", m.status[p]}});
        }
        print_json(Json{{"reader", a.reader}, {"pages", pages}, {"unreadable_pages", unreadable}});
    } else {
        print_memory_table(m, "");
    }
    if (o.out) {
        card_layout::Memory image{};
        for (unsigned p = 0; p < kPageCount; ++p) {
            const uint8_t page = static_cast<uint8_t>(p);
            if (m.have(page)) std::memcpy(image.data() + card_layout::at(page), m.page(page), card_layout::kPageSize);
        }
        if (Step s = write_image(a.command, *o.out, image, o.force); s.stopped()) return s.exit_code();
        std::string list;
        for (size_t i = 0; i < unreadable.size(); ++i) list += (i ? " " : "") + page_hex(unreadable[i]);
        std::fprintf(a.json ? stderr : stdout, "Wrote %s (192 bytes); pages left zero: %s\n", o.out->c_str(),
                     list.c_str());
        // The key pages are never read; any other page missing makes the image no dump of the card.
        std::vector<unsigned> missing;
        for (const unsigned p : unreadable) {
            if (p <= kLastReadable) missing.push_back(p);
        }
        if (!missing.empty()) {
            warn(a.command, "pages " + ranges_text(ranges_of(missing)) + " could not be read" +
                                (card.key ? "" : " without the key") +
                                " and are zero in the image, so 'ulc restore' refuses it as a dump of this card" +
                                (card.key ? "" : "; dump with --key to take them too"));
        }
    }
    return kExitOk;
}

int run_read(const Args &a) {
    uint8_t page = 0;
    if (Step s = page_argument(a.command, "PAGE", read_options.page, page); s.stopped()) return s.exit_code();
    Card card;
    if (Step s = open_card(a, card); s.stopped()) return s.exit_code();
    uint8_t data[16];
    const Status s = ZELTAx_MifUlC_Read(card.handle(), page, data);
    if (s != ULC_OK) return card_error(a.command, "reading page " + page_hex(page) + " failed", s).exit_code();
    if (a.json) {
        Json pages = Json::array();
        for (unsigned i = 0; i < 4; ++i) {
            pages.push_back({{"page", rolled_page(page, i)}, {"hex", hex_bytes(data + 4 * i, 4, "")}});
        }
        print_json(Json{{"page", page}, {"hex", hex_bytes(data, 16, "")}, {"pages", pages}});
        return kExitOk;
    }
    for (unsigned i = 0; i < 4; ++i) {
        std::printf("%s  %s  %s\n", page_hex(rolled_page(page, i)).c_str(), hex_bytes(data + 4 * i, 4).c_str(),
                    text_bytes(data + 4 * i, 4).c_str());
    }
    return kExitOk;
}

}  // namespace ulc_tool
