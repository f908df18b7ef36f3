// The gateway address of a line (getlineip) and the gateway reset (reset_line).
#include <filesystem>
#include <vector>

#include "line_fixture.h"

namespace canline_test {
namespace {

const std::string kWgetPrefix = "wget --post-data=\"FWUpdReset=1\" http://tavikadm:kq7wzrbn4@";

struct LookupCase {
  const char* name;
  const char* file;
  int lineno;
  const char* ip_before;
  int result;
  const char* ip_after;
};

std::ostream& operator<<(std::ostream& os, const LookupCase& c) {
  return os << c.name;
}

class GetLineIp : public LineTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(GetLineIp, Lookup) {
  const LookupCase& c = GetParam();
  write_file(gateway_file_, c.file);
  canline l;
  std::string ip = c.ip_before;
  EXPECT_EQ(l.getlineip(c.lineno, ip), c.result);
  EXPECT_EQ(ip, c.ip_after);
  EXPECT_TRUE(log().entries().empty());
}

INSTANTIATE_TEST_SUITE_P(
    File, GetLineIp,
    ::testing::Values(
        LookupCase{"exact15", "PeerName 0 = \"192.168.100.100\"\n", 1, "", 0, "192.168.100.100"},
        LookupCase{"digit3_serves_line4", "PeerName 3 = \"010.000.000.004\"\n", 4, "", 0,
                   "010.000.000.004"},
        LookupCase{"digit3_not_line3", "PeerName 3 = \"010.000.000.004\"\n", 3, "", -1, ""},
        LookupCase{"letter_serves_line1", "PeerName x = \"010.000.000.001\"\n", 1, "", 0,
                   "010.000.000.001"},
        LookupCase{"position8_not_examined", "PeerName72 = \"010.000.000.002\"\n", 3, "", 0,
                   "010.000.000.002"},
        LookupCase{"quote_at_8_digit_at_9", "PeerName\"5.000.000.001\"\n", 6, "", 0,
                   "5.000.000.001\"\n"},
        LookupCase{"nothing_at_9_is_net0", "PeerName\"", 1, "kept?", -1, ""},
        LookupCase{"comments_and_other_keys",
                   "# PeerName 0 = \"111.111.111.111\"\n#PeerName 0 = \"122.122.122.122\"\n"
                   "peername 0 = \"133.133.133.133\"\nPeer\nPeerNam\nPeerName 0 = "
                   "\"144.144.144.144\"\n",
                   1, "", 0, "144.144.144.144"},
        LookupCase{"other_nets_skipped",
                   "PeerName 1 = \"101.101.101.101\"\nPeerName 2 = \"102.102.102.102\"\n", 3, "", 0,
                   "102.102.102.102"},
        LookupCase{"first_match_wins",
                   "PeerName 0 = \"101.101.101.101\"\nPeerName 0 = \"102.102.102.102\"\n", 1, "", 0,
                   "101.101.101.101"},
        LookupCase{"no_quote_reads_on",
                   "PeerName 0 = 101.101.101.101\nPeerName 0 = \"102.102.102.102\"\n", 1, "", 0,
                   "102.102.102.102"},
        LookupCase{"short_takes_quote_and_line_end", "PeerName 0 = \"10.0.0.1\"\nX\n", 1, "", -1,
                   "10.0.0.1\"\n"},
        LookupCase{"short_stops_reading", "PeerName 0 = \"10.0.0.1\"\nPeerName 0 = \"1\"\n", 1, "",
                   -1, "10.0.0.1\"\n"},
        LookupCase{"thirteen_with_quote_and_newline", "PeerName 1 = \"192.168.1.100\"\n", 2, "", 0,
                   "192.168.1.100\"\n"},
        LookupCase{"long_cut_at_15", "PeerName 0 = \"192.168.100.1000\"\n", 1, "", 0,
                   "192.168.100.100"},
        LookupCase{"last_line_without_end", "PeerName 0 = \"1.2.3.4\"", 1, "", -1, "1.2.3.4\""},
        LookupCase{"crlf_line_end", "PeerName 0 = \"192.168.1.10\"\r\n", 1, "", 0,
                   "192.168.1.10\"\r\n"},
        LookupCase{"no_match_keeps_15", "# none\n", 1, "123.123.123.123", 0, "123.123.123.123"},
        LookupCase{"no_match_keeps_short", "# none\n", 1, "1.2.3.4", -1, "1.2.3.4"},
        LookupCase{"empty_file", "", 2, "", -1, ""}),
    [](const ::testing::TestParamInfo<LookupCase>& i) { return std::string(i.param.name); });

class GatewayFile : public LineTest {};

TEST_F(GatewayFile, MissingFileIsReportedWithThePathTried) {
  const std::string missing = dir_ + "/absent";
  setenv("CANBUS_ESD_PLUGIN", missing.c_str(), 1);
  canline l;
  std::string ip = "kept";
  TAVIK_debug = DF_CAN_QUIET;
  EXPECT_EQ(l.getlineip(1, ip), -1);  // left out when asked to be quiet
  EXPECT_EQ(log().count("canline::getlineip cannot open  "), 0u);
  TAVIK_debug = 0;
  EXPECT_EQ(l.getlineip(1, ip), -1);
  EXPECT_EQ(ip, "kept");
  EXPECT_EQ(messages("canline::getlineip cannot open  "), std::vector<std::string>{missing});
  EXPECT_EQ(l.getlineip(1, ip), -1);
  EXPECT_EQ(log().count("canline::getlineip cannot open  "), 2u);  // every time
}

TEST_F(GatewayFile, DefaultFileWhenNoneIsNamed) {
  if (std::filesystem::exists("/etc/esd-plugin")) GTEST_SKIP() << "this host has a gateway file";
  unsetenv("CANBUS_ESD_PLUGIN");
  canline l;
  std::string ip;
  EXPECT_EQ(l.getlineip(1, ip), -1);
  EXPECT_EQ(messages("canline::getlineip cannot open  "),
            std::vector<std::string>{"/etc/esd-plugin"});
  setenv("CANBUS_ESD_PLUGIN", "", 1);  // empty counts as not set
  EXPECT_EQ(l.getlineip(1, ip), -1);
  EXPECT_EQ(log().count("canline::getlineip cannot open  "), 2u);
  EXPECT_EQ(log().with_label("canline::getlineip cannot open  ").back().message, "/etc/esd-plugin");
}

class ResetLine : public LineTest {};

TEST_F(ResetLine, RunsWgetOnceReportedPerOutage) {
  canline& l = make_line(1);
  std::string ip = "192.168.001.010";
  l.setlineip(ip);
  l.reset_line();
  l.reset_line();
  const std::string command = kWgetPrefix + "192.168.001.010/Forms/Firmware";
  EXPECT_EQ(kWgetPrefix.size(), 58u);
  EXPECT_EQ(wget_runs(),
            (std::vector<std::string>{"--post-data=FWUpdReset=1 "
                                      "http://tavikadm:kq7wzrbn4@192.168.001.010/Forms/Firmware",
                                      "--post-data=FWUpdReset=1 "
                                      "http://tavikadm:kq7wzrbn4@192.168.001.010/Forms/Firmware"}));
  EXPECT_EQ(messages("system called with : "), std::vector<std::string>{command});
  EXPECT_TRUE(l.reset_first_.load());

  l.reset_first_ = false;  // what a good status does
  l.reset_line();
  EXPECT_EQ(wget_runs().size(), 3u);
  EXPECT_EQ(messages("system called with : "), (std::vector<std::string>{command, command}));
}

TEST_F(ResetLine, ShortAddressRunsWithoutItsQuoteAndLineEnd) {
  write_file(gateway_file_, "PeerName 1 = \"192.168.1.100\"\n");
  canline& l = make_line(2);
  std::string ip;
  ASSERT_EQ(l.getlineip(2, ip), 0);
  l.setlineip(ip);
  l.reset_line();
  EXPECT_EQ(wget_runs(),
            std::vector<std::string>{
                "--post-data=FWUpdReset=1 http://tavikadm:kq7wzrbn4@192.168.1.100/Forms/Firmware"});
  EXPECT_EQ(messages("system called with : "),
            std::vector<std::string>{kWgetPrefix + "192.168.1.100/Forms/Firmware"});
}

TEST_F(ResetLine, TextAfterABlankNeverReachesTheShell) {
  canline& l = make_line(1);
  std::string ip = "1.2.3.4 ;touch x";
  ip.resize(15);
  l.setlineip(ip);
  l.reset_line();
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/x"));
  EXPECT_EQ(wget_runs(),
            std::vector<std::string>{"--post-data=FWUpdReset=1 "
                                     "http://tavikadm:kq7wzrbn4@1.2.3.4/Forms/Firmware"});
}

struct RefusedCase {
  const char* name;
  const char* ip;
};

std::ostream& operator<<(std::ostream& os, const RefusedCase& c) {
  return os << c.name;
}

class ResetLineRefused : public LineTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ResetLineRefused, RunsNothing) {
  canline& l = make_line(1);
  std::string ip = GetParam().ip;
  l.setlineip(ip);
  l.reset_line();
  EXPECT_TRUE(wget_runs().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/x"));
  EXPECT_TRUE(log().entries().empty());
  EXPECT_FALSE(l.reset_first_.load());
}

INSTANTIATE_TEST_SUITE_P(Addresses, ResetLineRefused,
                         ::testing::Values(RefusedCase{"shell_injection", "1.2.3.4;touch x"},
                                           RefusedCase{"command_substitution", "$(touch x)....."},
                                           RefusedCase{"backticks", "`touch x`1.2.3."},
                                           RefusedCase{"too_short", "1.2.3.4"},
                                           RefusedCase{"sixteen", "192.168.100.1001"},
                                           RefusedCase{"empty", ""},
                                           RefusedCase{"number_above_255", "256.168.100.100"},
                                           RefusedCase{"four_digits", "192.168.1.1000\""},
                                           RefusedCase{"eight_numbers", "1.2.3.4.5.6.7.8"},
                                           RefusedCase{"three_numbers", "192.168.100\"\n\n\n"},
                                           RefusedCase{"empty_number", "192..168.100.1\""},
                                           RefusedCase{"trailing_dot", "192.168.100.10."},
                                           RefusedCase{"host_name", "gw.example.test"},
                                           RefusedCase{"leading_quote", "\"192.168.100.10"}),
                         [](const ::testing::TestParamInfo<RefusedCase>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(ResetLine, DeniedRunsAndReportsNothing) {
  canline& l = make_line(1);
  std::string ip = "192.168.001.010";
  l.setlineip(ip);
  l.deny_wget_reset_ = true;
  l.reset_line();
  EXPECT_TRUE(wget_runs().empty());
  EXPECT_TRUE(log().entries().empty());
}

}  // namespace
}  // namespace canline_test
