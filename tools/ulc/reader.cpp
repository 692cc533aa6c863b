#include "reader.h"

#include <cstdio>
#include <cstring>

#include "key_list.h"
#include "status_text.h"
#include "system.h"
#include "zelta_mifulc_ex_context.h"

namespace ulc_tool {

Reader::~Reader() {
    if (handle_ == nullptr) return;
    take_reasons_from(nullptr);
    ZELTAx_A_Close(handle_);
}

Step Reader::open(const std::string &command, const std::string &name) {
    // The driver creates a missing image; here a missing image is a typing error, and
    // creating a card is the job of 'card new'.
    if (name.rfind("emu:", 0) == 0 && name.size() > 4) {
        const std::string path = name.substr(4);
        std::string problem;
        switch (file_state(path, problem)) {
        case FileState::kRegular: break;
        case FileState::kMissing:
            return usage_error(command, "no card image at '" + path + "'; create one with 'ulc card new " + path + "'",
                               false);
        case FileState::kOther: return usage_error(command, "cannot use the card image '" + path + "': " + problem, false);
        }
    }
    char error[256] = {0};
    const Status s = ZELTAx_A_Open(name.c_str(), &handle_, error, sizeof error);
    if (s == ULC_OK) {
        take_reasons_from(handle_);
        return Step::go_on();
    }
    handle_ = nullptr;
    const std::string why = error[0] != '\0' ? error : describe_status(s);
    if (s == ZELTACORE_ERR_NAME) return usage_error(command, "cannot open reader '" + name + "': " + why, false);
    return fail(command, "cannot open reader '" + name + "': " + why, kExitCard, s);
}

Step open_card(const Args &a, Card &card, CardKey use) {
    switch (use) {
    case CardKey::kNone: return card.reader.open(a.command, a.reader);
    case CardKey::kAuthenticate: {
        std::optional<GivenKey> given;
        if (Step s = optional_key(a, given); s.stopped()) return s;
        if (given) card.given = *given;
        if (Step s = card.reader.open(a.command, a.reader); s.stopped()) return s;
        if (Step s = card_key(a.command, card.handle(), given, card.key); s.stopped()) return s;
        return authenticate_first(a.command, card.handle(), card.key);
    }
    case CardKey::kGivenOrFactory: {
        if (Step s = key_argument(a, a.key, card.given, "--key"); s.stopped()) return s;
        if (Step s = card.reader.open(a.command, a.reader); s.stopped()) return s;
        Key key;
        if (Step s = card_key(a.command, card.handle(), card.given, key); s.stopped()) return s;
        card.key = key;
        return Step::go_on();
    }
    }
    return Step::go_on();
}

Step read_uid(const std::string &command, ReaderInstance r, uint8_t uid[7], const char *failure) {
    const Status s = cardwork::read_uid(r, uid);
    if (s != ULC_OK) return card_error(command, failure, s);
    return Step::go_on();
}

Step card_key(const std::string &command, ReaderInstance r, const GivenKey &given, Key &key) {
    if (!given.derive) {
        key = given.key;
        return Step::go_on();
    }
    uint8_t uid[7];
    if (Step s = read_uid(command, r, uid); s.stopped()) return s;
    key = given.for_card(uid);
    return Step::go_on();
}

Step card_key(const std::string &command, ReaderInstance r, const std::optional<GivenKey> &given, std::optional<Key> &key) {
    if (!given) return Step::go_on();
    Key k;
    if (Step s = card_key(command, r, *given, k); s.stopped()) return s;
    key = k;
    return Step::go_on();
}

namespace {

// Without --key the card's key is taken to be the factory key: a new key equal to that is no
// proof that the card holds it.
std::string same_key_refused(bool key_given, const char *new_option) {
    if (key_given) return kSameKeyRefused;
    return std::string(new_option) + " is the factory key up to the DES parity bits, which is what the card's key is "
           "taken to be without --key: give the card's key with --key (a card that holds the factory key already "
           "needs no change)";
}

// A published key protects nothing: anyone's audit finds it.
std::string published_key_refused(const char *option, const NamedKey &k) {
    return std::string(option) + " is " + k.name +
           ", a published key that any audit tries first: it would protect nothing";
}

}  // namespace

Step load_key_pair(const Args &a, const KeyText &new_key, KeyPair &keys, const char *new_option) {
    if (Step s = key_argument(a, a.key, keys.current_given, "--key"); s.stopped()) return s;
    if (Step s = key_argument(a, new_key, keys.next_given, new_option); s.stopped()) return s;
    // A key equal up to parity would be written, checked and reported as changed, yet the old
    // key would still open the card.
    if (same_key_given(keys)) {
        return usage_error(a.command, same_key_refused(a.key.has_value(), new_option) + "; nothing was sent", false);
    }
    if (!keys.next_given.derive) {
        if (const NamedKey *k = published_key(keys, keys.next_given.key); k != nullptr) {
            return usage_error(a.command, published_key_refused(new_option, *k) + "; nothing was sent", false);
        }
    }
    return Step::go_on();
}

Step resolve_key_pair(const std::string &command, ReaderInstance r, KeyPair &keys, const char *failure) {
    Status status = ULC_OK;
    switch (resolve_key_pair(r, keys, status)) {
    case KeyPairResult::kReady: return Step::go_on();
    case KeyPairResult::kUidRead:
        return card_error(command,
                          keys.current_given.derive || keys.next_given.derive
                              ? kDeriveUidFailed
                              : failure,
                          status);
    case KeyPairResult::kSameKey: break;
    case KeyPairResult::kPublished:
        return usage_error(command, published_key_refused("--new-key", *published_key(keys, keys.next)) +
                                        "; nothing was written",
                           false);
    }
    return usage_error(command, std::string(kSameKeyRefused) + "; nothing was written", false);
}

Step authenticate_first(const std::string &command, ReaderInstance r, const std::optional<Key> &key) {
    const Status s = authenticate_if(r, key);
    if (s != ULC_OK) return card_error(command, "authentication with --key failed", s);
    return Step::go_on();
}

Status authenticate_split(ReaderInstance r, const Key &key) {
    UlcAuthContext ctx;
    zelta_ulc_prepare_context(&ctx, key.data());
    uint8_t rnd_a[8], rnd_b[8];
    Status s = ZELTAx_A_SelectAgain(r, 0, 0);
    if (s == ULC_OK) s = ZELTAx_MifUlC_AuthenticateStep1(r, &ctx, rnd_b);
    if (s == ULC_OK && !random_bytes(rnd_a, sizeof rnd_a)) s = ULC_ERR_NULL_BUFFER;
    if (s == ULC_OK) s = ZELTAx_MifUlC_AuthenticateStep2(r, &ctx, rnd_b, rnd_a);
    wipe(&ctx, sizeof ctx);
    wipe(rnd_a, sizeof rnd_a);
    wipe(rnd_b, sizeof rnd_b);
    return s;
}

}  // namespace ulc_tool
