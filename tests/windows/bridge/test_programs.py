"""pcsc_bridge_test.exe under Wine: one GoogleTest case at a time, each with the card it needs in
a virtual reader started here. Bridge.* call winscard as a Windows program does; Driver.* are the
stand-in driver's PC/SC end-to-end cases (tests/pcsc/pcsc_backend_test.cpp on Linux)."""
import os

import pytest

BRIDGE_CASES = [
    "ListReadersAsAMultiStringWithItsLengthRules",
    "StatusGivesTheStateAsOneValueAndTheProtocolAsWindowsNumbersIt",
    "TransmitFillsTheReceivePciInWindowsNumbers",
    "ControlIsRefusedWithWindowsUnsupportedFeature",
    "GetAttribTakesAnyBufferSize",
    "GetStatusChangeFillsEachRecordAndTimesOut",
]

DRIVER_CASES = {
    "SevenFunctionsOnAFactoryCard": [],
    "PulledMidWriteStopsTheCommandAndComesBack": ["--drop-after", "2", "--return-after-ms", "600"],
    "SilentCardIsNoAnswerNotARemovedCard": ["--silent-after", "1"],
    "AnotherCardPutBackIsRefused": ["--drop-after", "1", "--return-after-ms", "600", "--second-uid", "04112233445566"],
    "SecondProgramGetsReaderInUse": [],
}


def run_case(win, name):
    r = win.run(os.path.join(win.app, "pcsc_bridge_test.exe"), f"--gtest_filter={name}")
    assert r.code == 0 and "[  PASSED  ] 1 test" in r.out, r


@pytest.mark.parametrize("case", BRIDGE_CASES)
def test_bridge(win, readers, case):
    readers.insert("part3")
    run_case(win, f"Bridge.{case}")


@pytest.mark.parametrize("kind", ["acr122", "part3"])
@pytest.mark.parametrize("case", list(DRIVER_CASES))
def test_driver(win, readers, case, kind):
    readers.insert(kind, *DRIVER_CASES[case])
    run_case(win, f"Driver.{case}")
