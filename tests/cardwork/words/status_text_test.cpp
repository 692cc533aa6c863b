// Every status the library or the driver can return has a name and a sentence.
#include "status_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "zelta_mifulc_ex_status.h"
#include "zeltacore_ex.h"

namespace {

struct Case {
    Status status;
    const char *name;
};

// The library's statuses and the driver's, each from its one list.
#define LIBRARY_CASE(name_, value, meaning) {.status = name_, .name = #name_},
constexpr Case kLibraryStatuses[] = {ZELTA_MIFULC_STATUS_LIST(LIBRARY_CASE)};
#undef LIBRARY_CASE
#define DRIVER_CASE(name_, value, meaning) {.status = name_, .name = #name_},
constexpr Case kDriverStatuses[] = {ZELTACORE_STATUS_LIST(DRIVER_CASE)};
#undef DRIVER_CASE

void expect_named_with_a_sentence(const Case &c) {
    EXPECT_STREQ(cardwork::status_name(c.status), c.name);
    const std::string meaning = cardwork::status_meaning(c.status);
    EXPECT_GT(meaning.size(), 6u) << c.name;
    EXPECT_EQ(meaning.find("does not know"), std::string::npos) << c.name;
    EXPECT_EQ(cardwork::describe_status(c.status), std::to_string(c.status) + " " + c.name + ": " + meaning);
}

TEST(StatusText, EveryDefinedStatusHasItsNameAndASentence) {
    for (const Case &c : kLibraryStatuses) expect_named_with_a_sentence(c);
    for (const Case &c : kDriverStatuses) expect_named_with_a_sentence(c);
    EXPECT_EQ(cardwork::describe_status(ULC_ERR_AUTH_REFUSED),
              "-4 ULC_ERR_AUTH_REFUSED: the card refused the reader's answer; the key is probably wrong");
}

// The library's list holds every status its public header defines, by the same name and value
// (the build checks each value of the list against the header; this, that none is missing).
TEST(StatusText, TheLibrarysListHoldsEveryStatusOfItsPublicHeader) {
    std::ifstream in(ZELTA_PUBLIC_HEADER);
    ASSERT_TRUE(in) << ZELTA_PUBLIC_HEADER;
    const std::string header{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::map<std::string, int> in_header, in_list;
    const std::regex status(R"(\b(ULC_(?:OK|ERR_[A-Z0-9_]+))\s*=\s*(-?[0-9]+))");
    for (auto m = std::sregex_iterator(header.begin(), header.end(), status); m != std::sregex_iterator(); ++m) {
        in_header[(*m)[1]] = std::stoi((*m)[2]);
    }
    for (const Case &c : kLibraryStatuses) in_list[c.name] = c.status;
    EXPECT_GE(in_header.size(), 6u);
    EXPECT_EQ(in_list, in_header);
}

// No two statuses share a value: the driver's list and the library's header are kept apart.
TEST(StatusText, NoTwoStatusesShareAValue) {
    std::set<Status> seen;
    for (const Case &c : kLibraryStatuses) EXPECT_TRUE(seen.insert(c.status).second) << c.name;
    for (const Case &c : kDriverStatuses) EXPECT_TRUE(seen.insert(c.status).second) << c.name;
}

// A C caller's helper gives the same names, and nothing for a value nobody defines.
TEST(StatusText, TheDriversHeaderOnlyHelperNamesEachStatus) {
    for (const Case &c : kDriverStatuses) {
        EXPECT_STREQ(zeltacore_status_name(c.status), c.name);
        EXPECT_NE(zeltacore_status_meaning(c.status), nullptr) << c.name;
    }
    EXPECT_EQ(zeltacore_status_name(0), nullptr);
    EXPECT_EQ(zeltacore_status_name(-999), nullptr);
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
        EXPECT_NE(std::string(cardwork::status_meaning(c.status)).find(c.says), std::string::npos)
            << cardwork::describe_status(c.status);
    }
}

TEST(StatusText, AStatusNobodyDefinesIsShownAsItCame) {
    EXPECT_EQ(cardwork::describe_status(-999), "-999 unknown status: the driver reported a failure that ulc does not know");
}

}  // namespace
