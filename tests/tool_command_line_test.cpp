// Every tool answers --help and -h with its usage on standard output, and an option it does not
// know with its usage on standard error and exit status 2.

#include <gtest/gtest.h>

#include "tests/system_support.hpp"

namespace veltrimora::system_test {
namespace {

struct ToolCall {
    std::string name;
    std::string program;
    std::vector<std::string> arguments;
    int status;
    bool usageOnOutput;  // else on standard error, with nothing on standard output
};

class ToolCommandLine : public ::testing::TestWithParam<ToolCall> {};

TEST_P(ToolCommandLine, AnswersWithItsUsage) {
    const ToolCall& call = GetParam();
    const auto result = run(call.program, call.arguments);
    const std::string usage = "usage: " + fs::path(call.program).filename().string();
    EXPECT_EQ(result.status, call.status) << result.out << result.err;
    if (call.usageOnOutput) {
        EXPECT_EQ(result.out.rfind(usage, 0), 0u) << result.out;
        EXPECT_TRUE(result.err.empty()) << result.err;
    } else {
        EXPECT_NE(result.err.find(usage), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("--bogus"), std::string::npos) << result.err;
        EXPECT_TRUE(result.out.empty()) << result.out;
    }
}

std::vector<ToolCall> calls() {
    const std::vector<std::pair<std::string, std::string>> tools = {
        {"Phone", VELTRIMORA_PHONE_PROGRAM},
        {"LanHub", VELTRIMORA_LAN_HUB_PROGRAM},
        {"RelayStandIn", VELTRIMORA_RELAY_STANDIN_PROGRAM},
        {"HttpServe", VELTRIMORA_HTTP_SERVE_PROGRAM},
    };
    std::vector<ToolCall> all;
    for (const auto& [name, program] : tools) {
        all.push_back({name + "Help", program, {"--help"}, 0, true});
        all.push_back({name + "ShortHelp", program, {"-h"}, 0, true});
        all.push_back({name + "UnknownOption", program, {"--bogus"}, 2, false});
        all.push_back({name + "UnknownOptionWithAValue", program, {"--bogus", "1"}, 2, false});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Table, ToolCommandLine, ::testing::ValuesIn(calls()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace veltrimora::system_test
