#include "session.h"

#include <cstring>
#include <random>
#include <optional>

#include "zeltacore_ex.h"

namespace cardwork {

namespace {

constexpr unsigned kPagesPerRead = 4;

// Unauthenticated, a READ that reaches AUTH0 while reading is protected rolls over to page 0x00
// there: the tail of the four pages from `first` then repeats pages 0x00, 0x01, ... True when
// the tail could be such a repeat, from some page after `first` on.
bool may_have_rolled_over(const PagesRead &m, unsigned first) {
    for (unsigned from = first + 1; from < first + kPagesPerRead; ++from) {
        bool repeat = true;
        for (unsigned p = from; repeat && p < first + kPagesPerRead; ++p) {
            repeat = std::memcmp(m.page(static_cast<uint8_t>(p)), m.page(static_cast<uint8_t>(p - from)), 4) == 0;
        }
        if (repeat) return true;
    }
    return false;
}

// Marks `first` .. 0x2B unreadable, refused with `status`.
void refuse_from(PagesRead &m, unsigned first, Status status) {
    for (unsigned p = first; p <= kLastReadable; ++p) {
        m.readable[p] = false;
        m.status[p] = status;
    }
}

// After a refusal the card is silent until selected again; the selection ends any
// authentication, so it is run again.
void recover(ReaderInstance r, const std::optional<Key> &key) {
    ZELTAx_A_SelectAgain(r, 0, 0);
    authenticate_if(r, key);
}

// Reads pages `first` .. `last` one by one (each READ keeps the first of its four pages).
// Without a key the first refusal ends it, with the rest of the card marked refused.
bool read_one_by_one(ReaderInstance r, PagesRead &m, unsigned first, unsigned last, const std::optional<Key> &key) {
    for (unsigned p = first; p <= last; ++p) {
        uint8_t data[16];
        const Status s = ZELTAx_MifUlC_Read(r, static_cast<uint8_t>(p), data);
        m.status[p] = s;
        m.readable[p] = s == ULC_OK;
        if (s == ULC_OK) {
            std::memcpy(m.pages[p].data(), data, 4);
            continue;
        }
        if (!key) {
            refuse_from(m, p, s);
            m.card_silent = true;
            return false;
        }
        recover(r, key);
    }
    return true;
}


// The one loop of read_memory and read_memory_to: READs of the four pages from m.asked on up to
// `last`, only of those that hold a page of `wanted`.
void read_pages(ReaderInstance r, const std::optional<Key> &key, PagesRead &m, unsigned last, uint64_t wanted) {
    // The key pages answer nothing but NAK: not asked.
    for (unsigned p = kLastReadable + 1; p < kPageCount; ++p) m.status[p] = ZELTACORE_NAK;
    if (last > kLastReadable) last = kLastReadable;
    // Without a key the roll-over rule compares pages with pages 0 and 1: they are always read.
    if (!key) wanted |= 0xFu;
    wanted &= (uint64_t{1} << (last + 1)) - 1;
    // The first page of the last READ served, which a refusal after it may show to have rolled over.
    std::optional<unsigned> last_read;
    if (m.asked >= kPagesPerRead && m.readable[m.asked - kPagesPerRead]) last_read = m.asked - kPagesPerRead;
    for (; !m.ended && m.asked <= last; m.asked += kPagesPerRead) {
        const unsigned first = m.asked;
        if (((wanted >> first) & 0xFu) == 0) continue;
        uint8_t data[16];
        const Status s = ZELTAx_MifUlC_Read(r, static_cast<uint8_t>(first), data);
        if (s == ULC_OK) {
            for (unsigned i = 0; i < kPagesPerRead; ++i) {
                std::memcpy(m.pages[first + i].data(), data + 4 * i, 4);
                m.readable[first + i] = true;
                m.status[first + i] = ULC_OK;
            }
            last_read = first;
            // Authenticated, or with the next READ served, the four pages are what they say.
            const bool final = first + kPagesPerRead > last || (wanted >> (first + kPagesPerRead)) == 0;
            if (!key && final && may_have_rolled_over(m, first) &&
                !read_one_by_one(r, m, first + 1, first + kPagesPerRead - 1, key)) {
                m.ended = true;
            }
            continue;
        }
        if (key) {
            recover(r, key);
            read_one_by_one(r, m, first, first + kPagesPerRead - 1, key);
            continue;
        }
        // Unauthenticated, a refusal means AUTH0 is at `first` or before it, after the last READ
        // served; that READ may then have rolled over.
        refuse_from(m, first, s);
        m.card_silent = true;
        m.ended = true;
        if (last_read && may_have_rolled_over(m, *last_read)) {
            ZELTAx_A_SelectAgain(r, 0, 0);
            m.card_silent = false;
            read_one_by_one(r, m, *last_read + 1, *last_read + kPagesPerRead - 1, key);
        }
    }
}

}  // namespace

PagesRead read_memory(ReaderInstance r, const std::optional<Key> &key, uint64_t wanted) {
    PagesRead m;
    read_pages(r, key, m, kLastReadable, wanted);
    return m;
}

void read_memory_to(ReaderInstance r, const std::optional<Key> &key, PagesRead &m, unsigned last) {
    read_pages(r, key, m, last, kEveryPage);
}

Status authenticate_if(ReaderInstance r, const std::optional<Key> &key) {
    return key ? ZELTAx_MifUlC_Authenticate(r, key->data()) : Status{ULC_OK};
}

Status read_uid(ReaderInstance r, uint8_t uid[7]) {
    uint8_t pages[16];
    const Status s = ZELTAx_MifUlC_Read(r, card_layout::kPageUid0, pages);
    if (s == ULC_OK) card_layout::uid_from_pages(pages, uid);
    return s;
}

void random_uid(uint8_t uid[7]) {
    constexpr uint8_t kNxpManufacturer = 0x04;  // uid0, the manufacturer code of ISO/IEC 7816-6
    std::random_device source;  // the system's generator: no seed of ours that repeats
    uid[0] = kNxpManufacturer;
    for (int i = 1; i < 7; ++i) {
        do {
            uid[i] = static_cast<uint8_t>(source());
        } while (i == 3 && uid[i] == card_layout::kCascadeTag);
    }
}

bool is_refusal(Status s) { return s == ZELTACORE_NAK || s == ULC_ERR_AUTH_REFUSED; }

Status write_protection(ReaderInstance r, uint8_t auth0, uint8_t auth1, const uint8_t *known) {
    uint8_t config[16] = {0};
    if (known != nullptr) {
        std::memcpy(config, known, 8);
    } else if (ZELTAx_MifUlC_Read(r, kPageAuth0, config) != ULC_OK) {
        // Pages 0x2A and 0x2B; the reserved bytes are left zero when the pages are not readable.
        std::memset(config, 0, sizeof config);
        // A refused READ leaves the card silent until it is selected again. Had the card been
        // authenticated, the READ would have been served, so no authentication is lost here.
        ZELTAx_A_SelectAgain(r, 0, 0);
    }
    uint8_t page_auth1[4] = {auth1, config[5], config[6], config[7]};
    uint8_t page_auth0[4] = {auth0, config[1], config[2], config[3]};
    // AUTH1 first: once AUTH0 protects page 0x2B, writing AUTH1 would need authentication.
    Status s = ZELTAx_MifUlC_Write4(r, kPageAuth1, page_auth1);
    if (s == ULC_OK) s = ZELTAx_MifUlC_Write4(r, kPageAuth0, page_auth0);
    return s;
}

unsigned rolled_page(unsigned page, unsigned i) {
    const unsigned p = page + i;
    return page <= kLastReadable && p > kLastReadable ? p - (kLastReadable + 1) : (p & 0xFF);
}

}  // namespace cardwork
