// ZELTAx_A_ListReaders where no PC/SC service answers, and its argument checks: no pcscd needed
// (the client is pointed at a socket that does not exist). Listing through a real pcscd is in
// tests/pcsc.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "zeltacore_ex.h"

namespace {

class ListReaders : public ::testing::Test {
protected:
    void SetUp() override { setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/zelta-no-pcscd/pcscd.comm", 1); }
};

TEST_F(ListReaders, NoServiceIsItsOwnStatusWithASentence) {
    ZeltacoreReaderInfo readers[2];
    uint32_t count = 99;
    char error[256] = {};
    EXPECT_EQ(ZELTAx_A_ListReaders(readers, 2, &count, error, sizeof error), ZELTACORE_ERR_NO_SERVICE);
    EXPECT_EQ(count, 0u);
    EXPECT_NE(std::string(error).find("PC/SC service is not running"), std::string::npos) << error;
    // Without room for the reason it still says which status it is.
    EXPECT_EQ(ZELTAx_A_ListReaders(readers, 2, &count, nullptr, 0), ZELTACORE_ERR_NO_SERVICE);
}

TEST_F(ListReaders, ArgumentsAreCheckedFirst) {
    struct Case {
        const char *name;
        bool readers;
        uint32_t capacity;
        bool count;
        Status status;
    };
    const Case cases[] = {
        {.name = "no count", .readers = true, .capacity = 2, .count = false, .status = ZELTACORE_ERR_ARGUMENT},
        {.name = "room but no array", .readers = false, .capacity = 2, .count = true, .status = ZELTACORE_ERR_ARGUMENT},
        // Asking only for the count is allowed: it reaches the service.
        {.name = "count only", .readers = false, .capacity = 0, .count = true, .status = ZELTACORE_ERR_NO_SERVICE},
    };
    for (const Case &c : cases) {
        ZeltacoreReaderInfo readers[2];
        uint32_t count = 0;
        char error[256] = {};
        EXPECT_EQ(ZELTAx_A_ListReaders(c.readers ? readers : nullptr, c.capacity, c.count ? &count : nullptr, error,
                                       sizeof error),
                  c.status)
            << c.name;
        EXPECT_NE(error[0], '\0') << c.name;
    }
}

}  // namespace
