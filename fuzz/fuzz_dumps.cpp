// The dumps restore reads, under any bytes: a Flipper .nfc file (FUZZ_FLIPPER) or a Proxmark3
// JSON dump (FUZZ_PROXMARK), each input steered into its format by its first line or brace. An
// accepted dump must be the memory of a card (check bytes that match its UID, AUTH0 from 0x03 on,
// no key pages taken from the file) in the format it claims; a refused one must say why in a
// line a terminal shows as it is (no control character). The same bytes always give the same answer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dump_formats.h"

namespace {

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "dump rule broken: %s\n", what);
        std::abort();
    }
}

// No C0 control, DEL, or C1 control (U+0080-U+009F, "\xC2\x80" to "\xC2\x9F" in UTF-8).
bool terminal_safe(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return false;
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return false;
    }
    return true;
}

#if defined(FUZZ_FLIPPER)
constexpr std::string_view kLead = "Filetype: Flipper NFC device\n";
constexpr cardwork::DumpFormat kFormat = cardwork::DumpFormat::kFlipper;
#elif defined(FUZZ_PROXMARK)
constexpr std::string_view kLead = "{";
constexpr cardwork::DumpFormat kFormat = cardwork::DumpFormat::kProxmarkJson;
#else
#error "define FUZZ_FLIPPER or FUZZ_PROXMARK"
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view raw(reinterpret_cast<const char *>(data), size);
    const std::string text = raw.starts_with(kLead) ? std::string(raw) : std::string(kLead) + std::string(raw);
    cardwork::Dump dump;
    std::string error;
    const bool ok = cardwork::parse_dump(text, dump, error);
    if (ok) {
        // A 192-byte text that is no JSON is a card image; any other accepted text is the format.
        check(dump.format == kFormat || (dump.format == cardwork::DumpFormat::kImage && text.size() == card_layout::kImageSize),
              "accepted as another format");
        check(error.empty(), "accepted with a reason");
        check(card_layout::check_bytes_ok(dump.memory), "accepted with check bytes that do not match the UID");
        check(dump.memory[card_layout::at(card_layout::kPageAuth0)] >= card_layout::kPageOtp, "accepted an AUTH0 below 0x03");
        for (size_t i = card_layout::at(card_layout::kPageKey); i < card_layout::kImageSize; ++i) {
            check(dump.memory[i] == 0, "key pages taken from a dump");
        }
    } else {
        check(!error.empty(), "refused without a reason");
        check(terminal_safe(error), "a reason a terminal would not show as it is");
    }
    cardwork::Dump again;
    std::string again_error;
    check(cardwork::parse_dump(text, again, again_error) == ok && again.memory == dump.memory && again_error == error,
          "the same bytes gave another answer");
    return 0;
}
