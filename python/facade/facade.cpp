// The facade's shared part: answers, keys, and the key change that replace_key and the NDEF
// protection both report.
#include "facade.h"

#include <cstring>

#include "key_list.h"
#include "status_text.h"
#include "zeltacore_ex.h"

namespace zelta_ulc_core {
namespace {

using cardwork::KeyState;

// Short names for the keys a cut-short change can leave, for programs; describe_key_state's
// sentence goes beside them for people.
const char *key_state_name(KeyState s) {
    switch (s) {
    case KeyState::kOld: return "old";
    case KeyState::kNewPage2C: return "new page 0x2C";
    case KeyState::kNewK1: return "new K1";
    case KeyState::kNewK1Page2E: return "new K1 and page 0x2E";
    case KeyState::kNew: return "new";
    case KeyState::kNone: return "none";
    case KeyState::kUnchecked: return "unchecked";
    }
    return "unknown";
}

}  // namespace

int16_t answer(int16_t status, const Json &j, char *out, size_t out_size) {
    // Invalid UTF-8 (a record's text as the card holds it) is replaced rather than thrown on.
    const std::string text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (text.size() + 1 > out_size) {
        if (out_size >= 3) std::memcpy(out, "{}", 3);
        else out[0] = '\0';
        return ZELTA_ULC_CORE_ERR_SPACE;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return status;
}

int16_t failure(int16_t status, const std::string &error, char *out, size_t out_size, Json more) {
    Json j = Json::object();
    j["error"] = error;
    for (auto &[k, v] : more.items()) j[k] = v;
    return answer(status, j, out, out_size);
}

bool given_key(const ZeltaUlcCoreKey &in, cardwork::GivenKey &out) {
    if (in.derive > 1 || in.data_len > cardwork::kMaxDivData) return false;
    out.key = cardwork::Key(in.key);
    out.derive = in.derive == 1;
    out.data_len = in.data_len;
    std::memcpy(out.data.data(), in.data, in.data_len);
    return true;
}

int16_t fresh_selection(ReaderInstance reader, char *out, size_t out_size) {
    const Status s = ZELTAx_A_SelectAgain(reader, 0, 0);
    if (s == ULC_OK) return 0;
    return failure(s, "selecting the card failed; nothing was written: " + cardwork::describe_status(s), out, out_size);
}

int16_t two_keys(ReaderInstance reader, const ZeltaUlcCoreKey *current, const ZeltaUlcCoreKey *next,
                 bool refuse_published, const char *next_name, cardwork::KeyPair &keys, char *out, size_t out_size) {
    if (current == nullptr || next == nullptr || !given_key(*current, keys.current_given) ||
        !given_key(*next, keys.next_given)) {
        return failure(ZELTA_ULC_CORE_ERR_ARGUMENT, "a key argument is malformed", out, out_size);
    }
    keys.refuse_published = refuse_published;
    // A published key protects nothing: anyone's audit finds it.
    const auto published = [&](const cardwork::NamedKey &k, const char *done) {
        return failure(ZELTA_ULC_CORE_ERR_INPUT,
                       std::string(next_name) + " is " + k.name +
                           ", a published key that any audit tries first: it would protect nothing; " + done,
                       out, out_size);
    };
    if (cardwork::same_key_given(keys)) {
        return failure(ZELTA_ULC_CORE_ERR_INPUT, std::string(cardwork::kSameKeyRefused) + "; nothing was sent", out,
                       out_size);
    }
    if (!keys.next_given.derive) {
        if (const cardwork::NamedKey *k = cardwork::published_key(keys, keys.next_given.key); k != nullptr) {
            return published(*k, "nothing was sent");
        }
    }
    if (const int16_t f = fresh_selection(reader, out, out_size); f != 0) return f;
    Status s = ULC_OK;
    switch (cardwork::resolve_key_pair(reader, keys, s)) {
    case cardwork::KeyPairResult::kReady: return 0;
    case cardwork::KeyPairResult::kUidRead:
        return failure(s, "reading the card's UID failed; nothing was written: " + cardwork::describe_status(s), out,
                       out_size);
    case cardwork::KeyPairResult::kSameKey: break;
    case cardwork::KeyPairResult::kPublished: return published(*cardwork::published_key(keys, keys.next), "nothing was written");
    }
    return failure(ZELTA_ULC_CORE_ERR_INPUT, std::string(cardwork::kSameKeyRefused) + "; nothing was written", out,
                   out_size);
}

Json key_change_json(const cardwork::KeyChangeResult &r) {
    const cardwork::KeyChangeReport report = cardwork::describe_key_change(r);
    Json j = Json::object();
    if (report.ok) {
        const bool finished = r.found != KeyState::kOld && r.found != KeyState::kNew;
        j["state"] = r.already_done() ? "already done" : finished ? "finished" : "done";
    } else {
        j["state"] = "failed";
    }
    j["found"] = key_state_name(r.found);
    j["found_text"] = cardwork::describe_key_state(r.found);
    // A card that stayed away, or another card in its place, was not asked what it holds.
    if (r.card_away || r.other_card) {
        j["holds"] = "unknown";
        j["holds_text"] = "not known: the card could not be asked";
    } else {
        j["holds"] = key_state_name(r.holds);
        j["holds_text"] = cardwork::describe_key_state(r.holds);
    }
    j["written"] = r.write_tried;
    j["card_left"] = r.card_left;
    j["lines"] = report.ok ? report.out : report.err;
    if (!report.ok && !report.out.empty()) j["progress"] = report.out;
    return j;
}

int16_t key_change_status(const cardwork::KeyChangeResult &r) {
    if (r.ok()) return 0;
    if (r.other_card) return ZELTACORE_ERR_OTHER_CARD;
    if (r.card_away) return ZELTACORE_ERR_CARD_REMOVED;
    if (r.found == KeyState::kNone) return r.auth_status != ULC_OK ? r.auth_status : static_cast<Status>(ULC_ERR_AUTH_REFUSED);
    if (r.write_status != ULC_OK) return r.write_status;
    if (r.verify_status != ULC_OK) return r.verify_status;
    return ULC_ERR_AUTH_REFUSED;
}

}  // namespace zelta_ulc_core

extern "C" int16_t zelta_ulc_core_replace_key(ReaderInstance reader, const ZeltaUlcCoreKey *current,
                                              const ZeltaUlcCoreKey *next, char *out, size_t out_size) {
    using namespace zelta_ulc_core;
    return guarded(out, out_size, [&]() -> int16_t {
        cardwork::KeyPair keys;
        // Back to the factory key is a key change like any other.
        if (const int16_t s = two_keys(reader, current, next, false, "new_key", keys, out, out_size); s != 0) return s;
        const cardwork::KeyChangeResult r = cardwork::safe_change_key(reader, keys.current, keys.next, keys.uid);
        Json j = key_change_json(r);
        const int16_t status = key_change_status(r);
        if (status != 0) j["error"] = j["lines"].empty() ? Json("the key change failed") : j["lines"][0];
        return answer(status, j, out, out_size);
    });
}
