// The public-address rule over both address families, and name resolution that refuses a
// name with any non-public address.

#include <gtest/gtest.h>

#include "local_exec/fileops/public_addr.h"

namespace {

TEST(PublicAddr, Table) {
  const char* public_ones[] = {
      "1.0.0.0", "8.8.8.8", "100.63.255.255", "100.128.0.0", "169.253.255.255", "172.15.255.255", "172.32.0.0",
      "192.0.1.1", "192.0.3.1", "192.88.100.1", "192.169.0.0", "198.17.255.255", "198.20.0.0", "223.255.255.255",
      "::2", "::ffff:8.8.8.8", "::8.8.8.8", "64:ff9b::1:0:0", "64:ff9b:2::1", "100:0:0:1::1", "2001:200::1",
      "2001:db9::1", "2003::1", "fe00::1", "fe7f::1"};
  const char* private_ones[] = {
      "0.1.2.3", "100.64.0.0", "127.0.0.1", "169.254.0.1", "172.31.255.255", "192.0.0.9", "192.0.0.255",
      "192.0.2.1", "192.88.99.1", "192.168.1.1", "198.19.255.255", "198.51.100.1", "203.0.113.1", "224.0.0.1",
      "239.255.255.255", "240.0.0.0", "255.255.255.255", "10.1.2.3", "169.254.169.254", "::", "::1",
      "::ffff:127.0.0.1", "::ffff:100.64.0.1", "64:ff9b::8.8.8.8", "64:ff9b:1::1", "100::1", "2001::1",
      "2001:1ff:ffff::1", "2001:db8::1", "2002::1", "fc00::1", "fd00::1", "fe80::1", "febf::1", "fec0::1",
      "feff::1", "ff02::1"};
  for (const char* a : public_ones) EXPECT_TRUE(public_addr::public_addr(boost::asio::ip::make_address(a))) << a;
  for (const char* a : private_ones) EXPECT_FALSE(public_addr::public_addr(boost::asio::ip::make_address(a))) << a;
}

TEST(PublicAddr, ResolutionRefusesLocalAndUnknownNames) {
  EXPECT_EQ(public_addr::resolve_public_blocking("localhost", 443).error(), "下载地址解析到非公网地址");
  EXPECT_EQ(public_addr::resolve_public_blocking("no-such-host.invalid", 443).error(), "解析下载地址失败");
}

}  // namespace
