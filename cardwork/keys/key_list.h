// The keys an audit tries: the published default keys, each also with its halves byte-reversed,
// and the user's own from a key list file. Keys are named, never shown.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "secret.h"

namespace cardwork {

// True when the two keys differ at most in the lowest bit of each byte: DES ignores those
// (parity) bits, so such keys authenticate as one and the same key.
bool same_up_to_parity(const uint8_t a[16], const uint8_t b[16]);
inline bool same_up_to_parity(const Key &a, const Key &b) { return same_up_to_parity(a.data(), b.data()); }

// Whether `a` and `b` give a card the same key up to parity, as far as that is known before the
// card's UID is read: both plain keys, or both master keys with the same data (a derivation with
// keys equal up to parity gives one key). Empty when one is derived and the other is not.
std::optional<bool> same_key_before_uid(const GivenKey &a, const GivenKey &b);
// Why a key change to a key equal to the card's up to parity is refused.
inline constexpr const char *kSameKeyRefused =
    "--new-key is the card's key up to the DES parity bits (the lowest bit of each byte, which DES "
    "ignores): the card would go on authenticating as before, so the change would change nothing";

// A key with the words that stand for it in every message ("the factory key", "the key on line 3
// of keys.txt"); `user` marks one the user gave. A master key (div:) is tried on a card as the
// key derived from it and the card's UID: see keys_for_card.
struct NamedKey {
    Key key;  // the key, or for `derive` the master key
    std::string name;
    bool user = false;
    bool derive = false;
    std::array<uint8_t, kMaxDivData> data{};  // what follows the UID in a derivation
    size_t data_len = 0;
};

// `given` (a --key KEY, or a key list's line) as a named user key.
NamedKey named_key(const GivenKey &given, std::string name);

// `keys` as they are tried on the card with this UID: each master key replaced by the key it
// derives for the card (named "the key derived from ..."), the others as they are.
std::vector<NamedKey> keys_for_card(const std::vector<NamedKey> &keys, const uint8_t uid[7]);

// The built-in keys, in the order they are tried: the factory key first, then the published
// defaults; each followed by its form with both 8-byte halves byte-reversed (the order in which
// some tools show keys), unless that is the same key up to parity.
std::vector<NamedKey> default_keys();

// Reads a key list: one key a line as 32 hex digits (spaces, tabs and ':' between them allowed),
// or a master key for per-card keys as "div:SOURCE [HEX]" (SOURCE as load_key takes it, but not
// stdin; a relative file: path is taken from the list's folder; HEX the data after the UID);
// '#' to the end of a line a comment, blank lines skipped. The file must be a regular file of at
// most kMaxKeyListBytes. On failure returns false with a one-line reason naming the line (never
// its text). Every copy of the file's text is wiped. A master key file that other users can read
// is used, with a sentence in `warnings` when given.
inline constexpr size_t kMaxKeyListBytes = 64 * 1024;
bool load_key_list(const std::string &path, std::vector<NamedKey> &keys, std::string &error,
                   std::vector<std::string> *warnings = nullptr);

// The first key of `keys` equal to `key` up to parity, or nullptr.
const NamedKey *find_up_to_parity(const std::vector<NamedKey> &keys, const Key &key);

}  // namespace cardwork
