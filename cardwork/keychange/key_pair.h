// The two keys of a key change for one card (change-key, restore --new-key, NDEF protection, and
// the Python package's replace_key): both given keys, then both of this card's, from its one UID.
#pragma once

#include <cstdint>

#include "key_list.h"
#include "secret.h"
#include "zelta_mifulc_ex.h"

namespace cardwork {

struct KeyPair {
    GivenKey current_given, next_given;
    Key current, next;  // for this card, once resolve_key_pair read its UID
    uint8_t uid[7] = {};
    // Set before the checks: refuse a new key that is one of the published keys an audit tries
    // (key_list.h's default_keys(), the factory key among them), as a tag's own key must protect
    // something. change-key leaves it off: taking a card back to factory is allowed.
    bool refuse_published = false;
};

// Before anything reaches the reader: true when the new key is the current one up to the DES
// parity bits as far as that is known before the UID (both plain, or both div: with the same
// data). Such a change would be written, checked and reported as made, and change nothing.
bool same_key_given(const KeyPair &keys);
// With refuse_published: the published key that `key` is up to parity, or nullptr.
const NamedKey *published_key(const KeyPair &keys, const Key &key);

enum class KeyPairResult {
    kReady,     // `current`, `next` and `uid` hold this card's
    kUidRead,   // the READ of the UID failed (its status in `status`): nothing was written
    kSameKey,   // this card's two keys are equal up to parity: nothing was written
    kPublished, // refuse_published, and this card's new key is a published one: nothing was written
};
// On the open card: reads the UID once (both div: keys come from it, and the key change tells
// this card from another one put back by it), derives both keys and refuses, again, keys equal up
// to parity (and, with refuse_published, a published new key).
KeyPairResult resolve_key_pair(ReaderInstance r, KeyPair &keys, Status &status);

}  // namespace cardwork
