/*
 * Tests the interface listing: ListNetworkInterfaces and LocalIPv4Addresses against this machine,
 * which must have loopback up, and FormatNetworkInterfaces and UpAddresses on fixed lists. The
 * formatter writes one line per interface, each starting with a space and ending in "\r\n". It
 * returns false when it has a list, even an empty one, and true for std::nullopt, where it also
 * clears the text. A list of 13 interfaces is written in full, while 14 give an empty text.
 */
#include "common/USock.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(ListNetworkInterfaces, ThisMachineListsLoopback)
{
    std::string text = "stale";
    EXPECT_FALSE(qel::ListNetworkInterfaces(text));
    // Checked first because substr(size() - 2) would wrap around on a shorter text.
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    const std::size_t start = text.find(" IP=127.0.0.1,");
    ASSERT_NE(start, std::string::npos) << text;
    const std::string line = text.substr(start, text.find("\r\n", start) - start);
    EXPECT_TRUE(line.ends_with(" Interface UP, Broadcasts NOT supported, Loopback interface")) << line;
}

TEST(LocalIPv4Addresses, ThisMachineHasLoopbackUp)
{
    const std::vector<std::string> addresses = qel::LocalIPv4Addresses();
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
}

TEST(FormatNetworkInterfaces, FormatsEachInterfaceOnItsOwnLine)
{
    // Fields in order: address, mask, broadcast, then up, broadcasts supported and loopback, as
    // the expected text shows.
    const std::vector<qel::NetworkInterface> interfaces = {
        {{127, 0, 0, 1}, {255, 0, 0, 0}, {0, 0, 0, 0}, true, false, true},
        {{192, 168, 10, 7}, {255, 255, 255, 0}, {192, 168, 10, 255}, true, true, false},
        {{10, 0, 0, 2}, {255, 255, 0, 0}, {10, 0, 255, 255}, false, true, false},
    };
    std::string text = "stale";
    EXPECT_FALSE(qel::FormatNetworkInterfaces(interfaces, text));
    EXPECT_EQ(text,
              " IP=127.0.0.1, Mask=255.0.0.0, Broadcast=0.0.0.0, Interface UP, Broadcasts NOT supported,"
              " Loopback interface\r\n"
              " IP=192.168.10.7, Mask=255.255.255.0, Broadcast=192.168.10.255, Interface UP,"
              " Broadcasts supported, Network interface\r\n"
              " IP=10.0.0.2, Mask=255.255.0.0, Broadcast=10.0.255.255, Interface DOWN,"
              " Broadcasts supported, Network interface\r\n");
}

TEST(UpAddresses, TheUpOnesDottedInListOrder)
{
    const std::vector<qel::NetworkInterface> interfaces = {
        {{10, 0, 0, 2}, {255, 255, 0, 0}, {10, 0, 255, 255}, false, true, false},
        {{192, 168, 10, 7}, {255, 255, 255, 0}, {192, 168, 10, 255}, true, true, false},
        {{127, 0, 0, 1}, {255, 0, 0, 0}, {0, 0, 0, 0}, true, false, true},
    };
    EXPECT_EQ(qel::UpAddresses(interfaces), (std::vector<std::string>{"192.168.10.7", "127.0.0.1"}));
    EXPECT_EQ(qel::UpAddresses(std::nullopt), std::vector<std::string>{});
}

TEST(FormatNetworkInterfaces, LimitsAndFailures)
{
    const qel::NetworkInterface one{{10, 1, 2, 3}, {255, 0, 0, 0}, {10, 255, 255, 255}, true, true, false};
    std::string text = "stale";

    EXPECT_FALSE(qel::FormatNetworkInterfaces(std::vector<qel::NetworkInterface>(13, one), text));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);

    text = "stale";
    EXPECT_FALSE(qel::FormatNetworkInterfaces(std::vector<qel::NetworkInterface>(14, one), text));
    EXPECT_EQ(text, "");

    text = "stale";
    EXPECT_FALSE(qel::FormatNetworkInterfaces(std::vector<qel::NetworkInterface>{}, text));
    EXPECT_EQ(text, "");

    text = "stale";
    EXPECT_TRUE(qel::FormatNetworkInterfaces(std::nullopt, text));
    EXPECT_EQ(text, "");
}

}  // namespace
