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
        {.status = ULC_OK, .name = "ULC_OK"},
        {.status = ULC_ERR_AUTH_REFUSED, .name = "ULC_ERR_AUTH_REFUSED"},
        {.status = ULC_ERR_BAD_RESPONSE_CODE, .name = "ULC_ERR_BAD_RESPONSE_CODE"},
        {.status = ULC_ERR_CARD_PROOF, .name = "ULC_ERR_CARD_PROOF"},
        {.status = ULC_ERR_LENGTH, .name = "ULC_ERR_LENGTH"},
        {.status = ULC_ERR_NULL_BUFFER, .name = "ULC_ERR_NULL_BUFFER"},
        {.status = ZELTACORE_ACK, .name = "ZELTACORE_ACK"},
        {.status = ZELTACORE_NAK, .name = "ZELTACORE_NAK"},
        {.status = ZELTACORE_ERR_NO_ANSWER, .name = "ZELTACORE_ERR_NO_ANSWER"},
        {.status = ZELTACORE_ERR_CRC, .name = "ZELTACORE_ERR_CRC"},
        {.status = ZELTACORE_ERR_OVERFLOW, .name = "ZELTACORE_ERR_OVERFLOW"},
        {.status = ZELTACORE_ERR_BAD_HANDLE, .name = "ZELTACORE_ERR_BAD_HANDLE"},
        {.status = ZELTACORE_ERR_ARGUMENT, .name = "ZELTACORE_ERR_ARGUMENT"},
        {.status = ZELTACORE_ERR_NO_CARD, .name = "ZELTACORE_ERR_NO_CARD"},
        {.status = ZELTACORE_ERR_IO, .name = "ZELTACORE_ERR_IO"},
        {.status = ZELTACORE_ERR_NAME, .name = "ZELTACORE_ERR_NAME"},
        {.status = ZELTACORE_ERR_BUSY, .name = "ZELTACORE_ERR_BUSY"},
        {.status = ZELTACORE_ERR_NO_SERVICE, .name = "ZELTACORE_ERR_NO_SERVICE"},
        {.status = ZELTACORE_ERR_NO_READER, .name = "ZELTACORE_ERR_NO_READER"},
        {.status = ZELTACORE_ERR_NOT_ULTRALIGHT, .name = "ZELTACORE_ERR_NOT_ULTRALIGHT"},
        {.status = ZELTACORE_ERR_READER_BUSY, .name = "ZELTACORE_ERR_READER_BUSY"},
        {.status = ZELTACORE_ERR_CARD_REMOVED, .name = "ZELTACORE_ERR_CARD_REMOVED"},
        {.status = ZELTACORE_ERR_READER, .name = "ZELTACORE_ERR_READER"},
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

// The PC/SC statuses say what to do about them: the words a person acts on.
TEST(StatusText, PcscStatusesSayWhatToDo) {
    struct Case {
        Status status;
        const char *says;
    };
    const Case cases[] = {
        {.status = ZELTACORE_ERR_BUSY, .says = "nothing changed"},
        {.status = ZELTACORE_ERR_NO_SERVICE, .says = "start pcscd"},
        {.status = ZELTACORE_ERR_NO_READER, .says = "unplugged"},
        {.status = ZELTACORE_ERR_NOT_ULTRALIGHT, .says = "not a MIFARE Ultralight"},
        {.status = ZELTACORE_ERR_READER_BUSY, .says = "another program holds the reader"},
        {.status = ZELTACORE_ERR_CARD_REMOVED, .says = "put it back"},
        {.status = ZELTACORE_ERR_READER, .says = "ACR122U-class"},
    };
    for (const Case &c : cases) {
        EXPECT_NE(std::string(ulc_tool::status_meaning(c.status)).find(c.says), std::string::npos)
            << ulc_tool::describe_status(c.status);
    }
}

TEST(StatusText, AStatusNobodyDefinesIsShownAsItCame) {
    EXPECT_EQ(ulc_tool::describe_status(-999), "-999 unknown status: the driver reported a failure that ulc does not know");
}

}  // namespace
