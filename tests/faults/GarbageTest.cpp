// Bytes that are not what a port expects, on every listening port: a
// megabyte without a line end, and binary garbage (every byte value, line
// ends at random). The relay takes them and goes on relaying.

#include <ostream>
#include <random>

#include "tests/faults/FaultFixture.h"

namespace qel::test {
namespace {

struct GarbageCase {
    const char* Name;
    Server To;
    std::string (*Payload)();
};

void PrintTo(const GarbageCase& c, std::ostream* out) { *out << c.Name; }

// "$" everywhere, so that every 64 KiB piece of it reads as a command.
std::string MegabyteWithoutLineEnd() { return std::string(1 << 20, '$'); }

std::string BinaryGarbage()
{
    std::mt19937 random(20261212);
    std::string bytes(256 * 1024, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
    return bytes;
}

class GarbageTest : public FaultFixture, public ::testing::WithParamInterface<GarbageCase> {};

TEST_P(GarbageTest, RelayGoesOn)
{
    StartFeed();
    StartUpstream();
    StartRelay();
    ExpectStatus(0);
    const std::uint16_t port = PortOf(GetParam().To);
    LineClient sender;
    ASSERT_TRUE(sender.Connect(port));
    ASSERT_TRUE(sender.ReadLine().has_value()) << "no banner";
    ASSERT_TRUE(sender.SendRaw(GetParam().Payload()));
    sender.Close();
    ExpectRelaying();
}

INSTANTIATE_TEST_SUITE_P(
    EveryPort, GarbageTest,
    ::testing::Values(GarbageCase{"CommandPortMegabyte", Server::Command, MegabyteWithoutLineEnd},
                      GarbageCase{"CommandPortBinary", Server::Command, BinaryGarbage},
                      GarbageCase{"InputServerMegabyte", Server::Input, MegabyteWithoutLineEnd},
                      GarbageCase{"InputServerBinary", Server::Input, BinaryGarbage},
                      GarbageCase{"OutputServerMegabyte", Server::Output, MegabyteWithoutLineEnd},
                      GarbageCase{"OutputServerBinary", Server::Output, BinaryGarbage}),
    [](const ::testing::TestParamInfo<GarbageCase>& param) { return std::string(param.param.Name); });

}  // namespace
}  // namespace qel::test
