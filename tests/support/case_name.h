// The name a parameterised case prints by: its `.name` member, with every character but letters
// and digits as '_', so that a vector's published title can be its name. Pass `CaseName{}` as the
// last argument of INSTANTIATE_TEST_SUITE_P.
#pragma once

#include <cctype>
#include <string>

#include <gtest/gtest.h>

struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case> &info) const {
        std::string name(info.param.name);
        for (char &c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    }
};
