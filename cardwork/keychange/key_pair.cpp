#include "key_pair.h"

#include "key_list.h"
#include "session.h"

namespace cardwork {

bool same_key_given(const KeyPair &keys) { return same_key_before_uid(keys.current_given, keys.next_given) == true; }

KeyPairResult resolve_key_pair(ReaderInstance r, KeyPair &keys, Status &status) {
    status = read_uid(r, keys.uid);
    if (status != ULC_OK) return KeyPairResult::kUidRead;
    keys.current = keys.current_given.for_card(keys.uid);
    keys.next = keys.next_given.for_card(keys.uid);
    if (same_up_to_parity(keys.current, keys.next)) return KeyPairResult::kSameKey;
    return published_key(keys, keys.next) != nullptr ? KeyPairResult::kPublished : KeyPairResult::kReady;
}

const NamedKey *published_key(const KeyPair &keys, const Key &key) {
    if (!keys.refuse_published) return nullptr;
    static const std::vector<NamedKey> published = default_keys();
    return find_up_to_parity(published, key);
}

}  // namespace cardwork
