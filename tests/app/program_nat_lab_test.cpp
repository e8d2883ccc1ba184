// The real program, unconfigured, as a host behind a UPnP gateway (the namespace lab of
// support/nat_lab.h): it opens its data port, finds its global IPv6 address and maps the port.

#include <gtest/gtest.h>

#include <regex>

#include "net/socket.h"
#include "program_under_x.h"
#include "support/nat_lab.h"
#include "support/require.h"

namespace jx::program_nat_lab_test {
namespace {

using testing::NatLab;
using testing::NatLabSetup;
using testing::ProgramInstance;
using testing::XDisplayServer;

TEST(ProgramInNatLab, MapsTheDataPortItOpened) {
  for (bool default_port_taken : {false, true}) {
    SCOPED_TRACE(default_port_taken ? "21118 taken" : "21118 free");
    auto lab = testing::require(NatLab::create(NatLabSetup{}), "lab");
    std::optional<TcpListener> taken_v4;
    std::optional<TcpListener> taken_v6;
    if (default_port_taken) {
      taken_v4 = testing::require(TcpListener::bind(*SocketAddress::from_ip("0.0.0.0", 21118)), "holding 21118");
      taken_v6 = testing::require(TcpListener::bind(*SocketAddress::from_ip("::", 21118)), "holding [::]:21118");
    }
    // The display server lives in the lab as well: X's abstract sockets belong to a namespace.
    XDisplayServer x;
    if (x.not_installed()) GTEST_SKIP() << x.error();
    ASSERT_TRUE(x.ok()) << x.error();
    testing::TempDir home;
    ProgramInstance program(x.name(), home.path());

    ASSERT_TRUE(testing::wait_for_log(home.path(), " 已就绪\n")) << testing::startup_log(home.path());
    std::smatch ready;
    const std::string log = testing::startup_log(home.path());
    ASSERT_TRUE(std::regex_search(log, ready, std::regex("数据端口 (\\d+) 已就绪\n"))) << log;
    const std::string port = ready[1];
    EXPECT_EQ(port == "21118", !default_port_taken) << log;
    EXPECT_TRUE(testing::wait_for_log(home.path(), "IPv6 直连候选 [2001:db8:77::2]:" + port + "\n"))
        << testing::startup_log(home.path());
    EXPECT_TRUE(testing::wait_for_log(home.path(), "UPnP 映射候选 10.88.0.1:" + port + "\n"))
        << testing::startup_log(home.path());
  }
}

}  // namespace
}  // namespace jx::program_nat_lab_test
