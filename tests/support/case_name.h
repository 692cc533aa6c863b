// The name a parameterised case prints by: its `.name` member. Pass `CaseName{}` as the last
// argument of INSTANTIATE_TEST_SUITE_P.
#pragma once

#include <string>

#include <gtest/gtest.h>

struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case> &info) const {
        return std::string(info.param.name);
    }
};
