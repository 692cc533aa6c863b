// Every status the library or the driver can return has a name and a sentence.
#include "status_text.h"

#include <gtest/gtest.h>

#include <string>

#include "zeltacore_ex.h"

namespace {

TEST(StatusText, EveryDefinedStatusHasItsNameAndASentence) {
    struct Case {
        Status status;
        const char *name;
    };
    const Case cases[] = {
        {ULC_OK, "ULC_OK"},
        {ULC_ERR_AUTH_REFUSED, "ULC_ERR_AUTH_REFUSED"},
        {ULC_ERR_BAD_RESPONSE_CODE, "ULC_ERR_BAD_RESPONSE_CODE"},
        {ULC_ERR_CARD_PROOF, "ULC_ERR_CARD_PROOF"},
        {ULC_ERR_LENGTH, "ULC_ERR_LENGTH"},
        {ULC_ERR_NULL_BUFFER, "ULC_ERR_NULL_BUFFER"},
        {ZELTACORE_ACK, "ZELTACORE_ACK"},
        {ZELTACORE_NAK, "ZELTACORE_NAK"},
        {ZELTACORE_ERR_NO_ANSWER, "ZELTACORE_ERR_NO_ANSWER"},
        {ZELTACORE_ERR_CRC, "ZELTACORE_ERR_CRC"},
        {ZELTACORE_ERR_OVERFLOW, "ZELTACORE_ERR_OVERFLOW"},
        {ZELTACORE_ERR_BAD_HANDLE, "ZELTACORE_ERR_BAD_HANDLE"},
        {ZELTACORE_ERR_ARGUMENT, "ZELTACORE_ERR_ARGUMENT"},
        {ZELTACORE_ERR_NO_CARD, "ZELTACORE_ERR_NO_CARD"},
        {ZELTACORE_ERR_IO, "ZELTACORE_ERR_IO"},
        {ZELTACORE_ERR_NAME, "ZELTACORE_ERR_NAME"},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(ulc_tool::status_name(c.status), c.name);
        const std::string meaning = ulc_tool::status_meaning(c.status);
        EXPECT_GT(meaning.size(), 6u) << c.name;
        EXPECT_EQ(meaning.find("does not know"), std::string::npos) << c.name;
        EXPECT_EQ(ulc_tool::describe_status(c.status), std::to_string(c.status) + " " + c.name + ": " + meaning);
    }
    EXPECT_EQ(ulc_tool::describe_status(ULC_ERR_AUTH_REFUSED),
              "-4 ULC_ERR_AUTH_REFUSED: the card refused the reader's answer; the key is probably wrong");
}

TEST(StatusText, AStatusNobodyDefinesIsShownAsItCame) {
    EXPECT_EQ(ulc_tool::describe_status(-999), "-999 unknown status: the driver reported a failure that ulc does not know");
}

}  // namespace
