/*
 * The library's own statuses as one list, for the tool and the tests (not installed): the public
 * header zelta_mifulc_ex.h keeps its enum as it is, and this list names the same values.
 * X(NAME, VALUE, MEANING) for each; MEANING is the header's comment. A value here that differs
 * from the header's does not build; a status in the header that is missing here fails the test
 * words/status_text_test (it reads the header). The tool's sentence for each is checked from
 * this list in cardwork/words/status_text.cpp, as the driver's are from zeltacore_status.h.
 */
#ifndef ZELTA_MIFULC_EX_STATUS_H
#define ZELTA_MIFULC_EX_STATUS_H

#include "zelta_mifulc_ex.h"

#define ZELTA_MIFULC_STATUS_LIST(X) \
    X(ULC_OK, 0, "success") \
    X(ULC_ERR_AUTH_REFUSED, -4, "the card refused the reader's answer in the authentication") \
    X(ULC_ERR_BAD_RESPONSE_CODE, -6, "the card's answer to AUTHENTICATE did not begin with 0xAF") \
    X(ULC_ERR_CARD_PROOF, -10, "the card's last answer does not prove that it holds the key") \
    X(ULC_ERR_LENGTH, -12, "an answer shorter than its CRC_A, or not the length its command needs") \
    X(ULC_ERR_NULL_BUFFER, -248, "a required pointer was null; nothing was sent to the card")

/* Each value as the header has it: an array of negative size where they differ (C89 and C++). */
#define ZELTA_MIFULC_STATUS_AGREES(name, value, meaning) \
    typedef char zelta_mifulc_status_agrees_##name[(name) == (value) ? 1 : -1];
ZELTA_MIFULC_STATUS_LIST(ZELTA_MIFULC_STATUS_AGREES)
#undef ZELTA_MIFULC_STATUS_AGREES

#endif /* ZELTA_MIFULC_EX_STATUS_H */
