// ulc readers and --reader pcsc where no PC/SC service answers: a clear sentence and exit 1,
// on any machine (the client is pointed at a socket that does not exist).
#include <string>
#include <vector>

#include "subprocess.h"

namespace {

using ulc_test::Result;

class UlcNoPcscService : public ulc_test::TempFolder {
protected:
    Result ulc(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"env", "PCSCLITE_CSOCK_NAME=" + (dir / "no-pcscd.comm").string(), ULC_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, "", 30);
    }
};

TEST_F(UlcNoPcscService, EveryWayInSaysTheServiceIsNotRunning) {
    struct Case {
        std::vector<std::string> args;
        const char *says;
    };
    const Case cases[] = {
        {.args = {"readers"}, .says = "ulc readers: cannot list the PC/SC readers: the PC/SC service is not running"},
        {.args = {"readers", "--json"}, .says = "the PC/SC service is not running"},
        {.args = {"info", "--reader", "pcsc"}, .says = "ulc info: cannot open reader 'pcsc': the PC/SC service is not running"},
        {.args = {"auth", "--reader", "pcsc:Any"}, .says = "the PC/SC service is not running"},
    };
    for (const Case &c : cases) {
        const Result r = ulc(c.args);
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Changed on purpose: with --json the failure is also a JSON object on stdout.
        if (c.args.back() == "--json") {
            EXPECT_EQ(r.out.rfind("{\"error\":{\"command\":\"readers\",\"message\":\"cannot list the PC/SC readers: ", 0), 0u)
                << r.out;
            EXPECT_NE(r.out.find("\"exit_code\":1,\"status\":-110,\"status_name\":\"ZELTACORE_ERR_NO_SERVICE\"}}\n"),
                      std::string::npos)
                << r.out;
        } else {
            EXPECT_TRUE(r.out.empty()) << r.out;
        }
    }
}

TEST_F(UlcNoPcscService, ReadersTakesNoReaderOrKey) {
    for (const std::vector<std::string> &args : {std::vector<std::string>{"readers", "--reader", "emu"},
                                                 std::vector<std::string>{"readers", "--key", "factory"}}) {
        const Result r = ulc(args);
        EXPECT_EQ(r.code, 2) << args[1];
        EXPECT_NE(r.err.find("does not apply to 'readers'"), std::string::npos) << r.err;
    }
}

// A reader whose own name holds '#' is opened by the name 'ulc readers' prints; '#acr122' or
// '#part3' after it still names the kind. The fake service has the readers but no card in them.
class UlcFakePcsc : public ulc_test::TempFolder {
protected:
    Result ulc(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"env", std::string("LD_PRELOAD=") + FAKE_PCSC, "ASAN_OPTIONS=verify_asan_link_order=0",
                                         "FAKE_PCSC_READERS=ACS ACR122U PICC #1 00 00|Other Reader 00 01", ULC_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, "", 30);
    }
};

TEST_F(UlcFakePcsc, AReaderNameWithAHashIsTriedWholeFirst) {
    const Result listed = ulc({"readers"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    ASSERT_NE(listed.out.find("\nACS ACR122U PICC #1 00 00\n"), std::string::npos) << listed.out;
    struct Case {
        const char *reader;
        int code;
        const char *says;
    };
    for (const Case &c : {Case{"pcsc:ACS ACR122U PICC #1 00 00", 1, "no card in the PC/SC reader 'ACS ACR122U PICC #1 00 00'"},
                          Case{"pcsc:PICC #1", 1, "no card in the PC/SC reader 'ACS ACR122U PICC #1 00 00'"},
                          Case{"pcsc:ACS ACR122U PICC #1 00 00#acr122", 1, "no card in the PC/SC reader 'ACS ACR122U PICC #1 00 00'"},
                          Case{"pcsc:Other#part3", 1, "no card in the PC/SC reader 'Other Reader 00 01'"},
                          Case{"pcsc:Other#usb", 2, "unknown kind of reader in 'pcsc:Other#usb'"}}) {
        SCOPED_TRACE(c.reader);
        const Result r = ulc({"info", "--reader", c.reader});
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

}  // namespace
