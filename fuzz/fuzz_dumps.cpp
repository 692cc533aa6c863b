// The dumps restore reads, under any bytes: a Flipper .nfc file (FUZZ_FLIPPER) or a Proxmark3
// JSON dump (FUZZ_PROXMARK), each input steered into its format by its first line or brace. An
// accepted dump must be the memory of a card (check bytes that match its UID, AUTH0 from 0x03 on,
// no key pages taken from the file) in the format it claims; a refused one must say why in a
// line that quotes little of the file. The same bytes always give the same answer.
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

// The longest reason: a fixed sentence with at most a few short quotes of the file.
constexpr size_t kLongestReason = 600;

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
        check(error.size() <= kLongestReason, "a reason that quotes the file at length");
    }
    cardwork::Dump again;
    std::string again_error;
    check(cardwork::parse_dump(text, again, again_error) == ok && again.memory == dump.memory && again_error == error,
          "the same bytes gave another answer");
    return 0;
}
