// Programs built against the driver get its include folders, the library's src/link among them;
// <link.h> must still be the system's own there, so no header of ours may take its name.
#include <link.h>

#include <gtest/gtest.h>

#include "zeltacore_ex.h"

namespace {

int count_objects(struct dl_phdr_info *, size_t, void *data) {
    ++*static_cast<int *>(data);
    return 0;
}

TEST(DriverIncludeFolders, LinkHeaderIsTheSystemOne) {
    int objects = 0;
    dl_iterate_phdr(count_objects, &objects);
    EXPECT_GE(objects, 1);
}

}  // namespace
