// The reader and the card's memory as the commands see them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "session.h"
#include "cli.h"
#include "key_pair.h"
#include "secret.h"
#include "zelta_mifulc_ex.h"
#include "zeltacore_ex.h"

namespace ulc_tool {

// A reader opened by name, closed when this goes out of scope.
class Reader {
public:
    Reader() = default;
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    ReaderInstance handle() const { return handle_; }

    // Opens `name`; on failure prints one line and stops (exit 2 for a name or an image that
    // cannot be used, 1 for a reader that failed).
    Step open(const std::string &command, const std::string &name);

private:
    ReaderInstance handle_ = nullptr;
};

// What a command works with once open_card is done: the reader open, the card's key resolved
// (a div: key derived from the card's UID) and, where the command asks for it, authenticated.
struct Card {
    Reader reader;
    GivenKey given;           // as the command line named it (factory without --key)
    std::optional<Key> key;   // the card's own key; empty without --key where --key is optional
    ReaderInstance handle() const { return reader.handle(); }
};

// How a command uses --key.
enum class CardKey {
    kNone,             // the command has keys of its own (change-key) or none (demo)
    kAuthenticate,     // --key means "authenticate first"; without it nothing is authenticated
    kGivenOrFactory,   // the key to work with (default: factory), resolved but not used yet
};

// Loads the key (before anything reaches the reader), opens a.reader, derives a div: key from
// the card's UID and authenticates as `use` says. Every failure is printed with the command's
// name and stops it.
Step open_card(const Args &a, Card &card, CardKey use = CardKey::kAuthenticate);

// What a failed READ of the UID stops when a div: key needs it.
inline constexpr const char *kDeriveUidFailed = "reading the UID to derive the card's key (div:) failed";

// The card's UID, SN0..SN6, from pages 0 and 1 (which no AUTH0 protects); the check bytes are
// not part of it. A failed READ is printed, with `failure` saying what it was for, and stops the command.
Step read_uid(const std::string &command, ReaderInstance r, uint8_t uid[7],
              const char *failure = kDeriveUidFailed);
// The key of the card in the reader: the given key, or for div: the one derived from the master
// key and the UID read from the card. The derived key is never printed.
Step card_key(const std::string &command, ReaderInstance r, const GivenKey &given, Key &key);
Step card_key(const std::string &command, ReaderInstance r, const std::optional<GivenKey> &given, std::optional<Key> &key);

// The two keys of a key change: --key (the card's now, factory without it) and the new one
// (cardwork's KeyPair, whose rules these two apply and print).
// Loads both keys before anything reaches the reader, and refuses (exit 2, nothing sent) a new key
// that is the current one up to the DES parity bits, as far as that is known before the UID.
// `new_option` names the option for messages.
Step load_key_pair(const Args &a, const KeyText &new_key, KeyPair &keys, const char *new_option = "--new-key");
// On the open card: reads the UID once (both div: keys come from it, and the key change tells
// this card from another one put back by it), derives both keys and refuses, again, keys equal up
// to parity. `failure` says what a failed READ of the UID stopped.
Step resolve_key_pair(const std::string &command, ReaderInstance r, KeyPair &keys,
                      const char *failure = "reading the card's UID failed; nothing was written");

// Authenticates with `key` when one is given; a refusal is printed and stops the command.
Step authenticate_first(const std::string &command, ReaderInstance r, const std::optional<Key> &key);
// The authentication in its two halves: the context prepared by the helper library, the card
// selected again (as the whole authentication does first), RndA drawn by the caller.
Status authenticate_split(ReaderInstance r, const Key &key);
}  // namespace ulc_tool
