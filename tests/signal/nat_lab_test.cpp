// The NAT probe in a home network made of namespaces: a real UPnP gateway (miniupnpd) with real
// STUN servers (stund, coturn) beyond it, and the gateway played by fakes for the answers real
// gateways never give. Each test builds its own lab.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/socket.h"
#include "support/nat_fakes.h"
#include "signal/nat_probe.h"
#include "signal/nat_probe_run.h"
#include "support/eventually.h"
#include "support/nat_lab.h"
#include "support/require.h"

namespace jx::nat_lab_test {
namespace {

using testing::FakeHttpGateway;
using testing::FakeHttpReply;
using testing::FakeSsdpResponder;
using testing::NatLab;
using testing::NatLabSetup;
using testing::require;

// Puts the events on one line for failure messages. A STUN event without an address is shown as
// "-", so a failed lookup can be told from an event that is missing altogether.
std::string describe(const std::vector<NatEvent>& events) {
  std::string out;
  for (const NatEvent& event : events) {
    if (auto* a = std::get_if<Ipv6Candidate>(&event)) out += "ipv6 " + a->address + "; ";
    if (auto* b = std::get_if<UpnpMapping>(&event)) out += "upnp " + b->address + "; ";
    if (auto* c = std::get_if<StunMapping>(&event)) out += "stun " + c->address.value_or("-") + "; ";
  }
  return out;
}

// The last event must be the STUN mapping; the address after "10.88.0.1:" is the masquerade's port.
void expect_stun_through_masquerade(const std::vector<NatEvent>& events) {
  ASSERT_FALSE(events.empty());
  const auto* stun = std::get_if<StunMapping>(&events.back());
  ASSERT_TRUE(stun && stun->address) << describe(events);
  EXPECT_TRUE(stun->address->starts_with("10.88.0.1:")) << *stun->address;
}

TEST(NatLab, RealGatewayMapsTheDataPortAndStunSeesTheMasquerade) {
  auto lab = require(NatLab::create(NatLabSetup{}), "lab");
  // Port 0 lets the system choose a free port. The listener stays open through all the probes,
  // because the WAN host at the end connects to this same port.
  auto listener = require(TcpListener::bind(*SocketAddress::from_ip("0.0.0.0", 0)), "data listener");
  const uint16_t port = listener.local_address().port();
  const std::string p = std::to_string(port);

  for (unsigned stun_port : {testing::kLabStundPort, testing::kLabCoturnPort}) {
    NatProbeSettings settings;
    settings.stun_servers = {"10.88.0.2:" + std::to_string(stun_port)};
    // Right after start the gateway may still be learning its external address, and refuses a
    // mapping until then: a probe without the mapping is tried again.
    std::vector<NatEvent> events;
    // A full result has three events, and one without the mapping has two, so the count decides
    // whether to try again. Each attempt replaces the earlier events, and the assertion below
    // judges the last one.
    for (int attempt = 0; attempt < 3 && events.size() != 3; ++attempt) events = testing::run_nat_probe(settings, port);
    ASSERT_EQ(events.size(), 3u) << describe(events);
    EXPECT_EQ(events[0], NatEvent(Ipv6Candidate{"[2001:db8:77::2]:" + p}));
    EXPECT_EQ(events[1], NatEvent(UpnpMapping{"10.88.0.1:" + p}));
    expect_stun_through_masquerade(events);
  }

  // A WAN host reaches the data listener through the mapping.
  std::optional<std::string> peer_seen;
  // The client closes its socket when the lambda ends, before accept is called. That works because
  // the kernel completes the connection in the listener's queue and keeps the five bytes for the
  // reader.
  lab->run_in_wan([&] {
    auto connected = connect_tcp(*SocketAddress::from_ip("10.88.0.1", port), testing::kGenerousWaitMs);
    ASSERT_TRUE(connected.ok()) << connected.error().text;
    send_all(connected->fd(), as_bytes("hello"));
  });
  auto accepted = listener.accept(testing::kGenerousWaitMs);
  ASSERT_TRUE(accepted.ok()) << accepted.error().text;
  char buffer[8] = {};
  // MSG_WAITALL asks for all 8 bytes, but the call returns 5 because the peer has closed. The
  // three bytes left at zero end the string built on the next line.
  EXPECT_EQ(::recv(accepted->fd(), buffer, sizeof buffer, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(buffer), "hello");
}

// A refused mapping is reported by leaving its event out, so two events remain. The STUN result
// must still arrive, even though the first server in the list cannot be resolved.
TEST(NatLab, GatewayThatRefusesTheMappingGivesNoUpnpEvent) {
  NatLabSetup setup;
  setup.gateway_maps = false;
  auto lab = require(NatLab::create(setup), "lab");
  NatProbeSettings settings;
  settings.stun_servers = {"stun.l.google.com:19302", "10.88.0.2:3478"};  // the name fails at once
  const std::vector<NatEvent> events = testing::run_nat_probe(settings, 21118);
  ASSERT_EQ(events.size(), 2u) << describe(events);
  EXPECT_EQ(events[0], NatEvent(Ipv6Candidate{"[2001:db8:77::2]:21118"}));
  expect_stun_through_masquerade(events);
}

// There is no Content-Length; the end of the body is marked by closing the connection. This lets a
// case append padding without having to correct a header.
std::string description_with(const std::string& services) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n"
         "<?xml version=\"1.0\"?><root><device><deviceList>" +
         services + "</deviceList></device></root>";
}

std::string service(const std::string& type, const std::string& control) {
  return "<service><serviceType>urn:schemas-upnp-org:service:" + type +
         "</serviceType><controlURL>" + control + "</controlURL></service>";
}

const std::string kMapped = "HTTP/1.1 200 OK\r\n\r\n<u:AddPortMappingResponse/>";
const std::string kRefused =
    "HTTP/1.1 500 Internal Server Error\r\n\r\n<UPnPError><errorCode>501</errorCode></UPnPError>";
// The address is inserted as given, so a case can surround it with blanks and expect it back
// without them.
std::string external(const std::string& address) {
  return "HTTP/1.1 200 OK\r\n\r\n<NewExternalIPAddress>" + address + "</NewExternalIPAddress>";
}

// One gateway played by fakes: the SSDP answer (with "{}" for the gateway's authority), the
// HTTP replies in order, what must have been asked, and the events.
struct FakeGatewayCase {
  const char* what;
  std::string ssdp_answer;
  std::vector<FakeHttpReply> replies;
  std::string description_path;
  std::string service_type;  // the one both SOAP requests name; empty: no SOAP request
  std::string control_path;
  bool get_external = true;  // GetExternalIPAddress is sent
  // Empty when no UpnpMapping event may appear, whatever the step at which the exchange ended.
  std::optional<std::string> mapping;
  bool global_ipv6 = true;
};

// Only the first "{}" is replaced, and a text without one comes back unchanged. The authority is
// known only once the fake gateway is listening, so the cases cannot contain it.
std::string with_authority(std::string text, const std::string& authority) {
  const size_t at = text.find("{}");
  if (at != std::string::npos) text.replace(at, 2, authority);
  return text;
}

TEST(NatLab, FakeGatewaysCoverTheEdgeCases) {
  using Mode = FakeHttpReply::Mode;
  // The control URL has no leading slash on purpose; the cases using it expect the request to go
  // to "/ctl/IPConn".
  const std::string ok_ip = service("WANIPConnection:1", "ctl/IPConn");
  // The oversized, endless and dripping replies all begin with content that would be valid by
  // itself, so a reader that accepted the beginning would go on to the next request. In the last
  // row this means that a success answer without an end must give neither a mapping nor a question
  // about the external address.
  const FakeGatewayCase cases[] = {
      {"upper-case header without blank, control URL without slash",
       "HTTP/1.1 200 OK\r\nLOCATION:http://{}/desc.xml\r\n\r\n",
       {{Mode::kWhole, description_with(ok_ip)}, {Mode::kWhole, kMapped}, {Mode::kWhole, external("203.0.113.9")}},
       "/desc.xml", "WANIPConnection", "/ctl/IPConn", true, "203.0.113.9:21118"},
      {"location without path, unique-local IPv6 only",
       "HTTP/1.1 200 OK\r\nLocation: http://{}\r\n\r\n",
       {{Mode::kWhole, description_with(ok_ip)}, {Mode::kWhole, kMapped}, {Mode::kWhole, external(" 203.0.113.9 ")}},
       "/", "WANIPConnection", "/ctl/IPConn", true, "203.0.113.9:21118", false},
      {"WANPPPConnection only",
       "HTTP/1.1 200 OK\r\nLOCATION: http://{}/d\r\n\r\n",
       {{Mode::kWhole, description_with(service("WANPPPConnection:1", "/ctl/PPP"))},
        {Mode::kWhole, kMapped},
        {Mode::kWhole, external("203.0.113.10")}},
       "/d", "WANPPPConnection", "/ctl/PPP", true, "203.0.113.10:21118"},
      {"both services: WANIPConnection is used",
       "HTTP/1.1 200 OK\r\nLOCATION: http://{}/d\r\n\r\n",
       {{Mode::kWhole, description_with(service("WANPPPConnection:1", "/ctl/PPP") +
                                        service("WANIPConnection:2", "/ctl/IP"))},
        {Mode::kWhole, kMapped},
        {Mode::kWhole, external("203.0.113.11")}},
       "/d", "WANIPConnection", "/ctl/IP", true, "203.0.113.11:21118"},
      {"AddPortMapping refused: GetExternalIPAddress is not sent",
       "HTTP/1.1 200 OK\r\nLOCATION: http://{}/d\r\n\r\n",
       {{Mode::kWhole, description_with(ok_ip)}, {Mode::kWhole, kRefused}},
       "/d", "WANIPConnection", "/ctl/IPConn", false, std::nullopt},
      {"external address 0.0.0.0 is not reported",
       "HTTP/1.1 200 OK\r\nLOCATION: http://{}/d\r\n\r\n",
       {{Mode::kWhole, description_with(ok_ip)}, {Mode::kWhole, kMapped}, {Mode::kWhole, external("0.0.0.0")}},
       "/d", "WANIPConnection", "/ctl/IPConn", true, std::nullopt},
      {"description of 70 KiB is refused",
       "HTTP/1.1 200 OK\r\nLOCATION: http://{}/d\r\n\r\n",
       {{Mode::kWhole, description_with(ok_ip) + std::string(70 * 1024, ' ')}},
       "/d", "", "", false, std::nullopt},
      {"endless description",
       "HTTP/1.1 200 OK\r\nLOCATION: http://{}/d\r\n\r\n",
       {{Mode::kEndless, description_with(ok_ip)}},
       "/d", "", "", false, std::nullopt},
      {"dripping description",
       "HTTP/1.1 200 OK\r\nLOCATION: http://{}/d\r\n\r\n",
       {{Mode::kDrip, description_with(ok_ip)}},
       "/d", "", "", false, std::nullopt},
      {"endless SOAP answer",
       "HTTP/1.1 200 OK\r\nLOCATION: http://{}/d\r\n\r\n",
       {{Mode::kWhole, description_with(ok_ip)}, {Mode::kEndless, kMapped}},
       "/d", "WANIPConnection", "/ctl/IPConn", false, std::nullopt},
  };
  for (const FakeGatewayCase& c : cases) {
    SCOPED_TRACE(c.what);
    NatLabSetup setup;
    // The real daemons stay off, so that the fakes alone answer the search and the count of
    // requests is exact.
    setup.gateway_daemons = false;
    setup.global_ipv6 = c.global_ipv6;
    auto lab = require(NatLab::create(setup), "lab");
    // The gateway has to exist before the responder, whose answer points to the gateway's
    // authority.
    FakeHttpGateway gateway(testing::kLabClientIpv4, c.replies);
    FakeSsdpResponder ssdp(testing::kLabClientIpv4, with_authority(c.ssdp_answer, gateway.authority()));
    NatProbeSettings settings;
    settings.stun_servers = {};

    const std::vector<NatEvent> events = testing::run_nat_probe(settings, 21118);
    std::vector<NatEvent> expected;
    if (c.global_ipv6) expected.push_back(Ipv6Candidate{"[2001:db8:77::2]:21118"});
    if (c.mapping) expected.push_back(UpnpMapping{*c.mapping});
    // The STUN event closes the list even without any server, and then it has no address. That is
    // unlike the other two kinds, which are left out when there is nothing to report.
    expected.push_back(StunMapping{});
    EXPECT_EQ(events, expected) << describe(events);

    ASSERT_EQ(ssdp.searches().size(), 1u);
    EXPECT_EQ(ssdp.searches()[0], ssdp_search_text());
    const std::vector<std::string> requests = gateway.requests();
    // With no service type the description was the last request, so 1 is expected in total. A
    // refused mapping makes it 2, and a full exchange makes it 3.
    const size_t soap_count = c.service_type.empty() ? 0 : (c.get_external ? 2 : 1);
    // This has to be an ASSERT, since the lines below index into the list by the same count.
    ASSERT_EQ(requests.size(), 1 + soap_count);
    EXPECT_EQ(requests[0], "GET " + c.description_path + " HTTP/1.1\r\nHost: " + gateway.authority() +
                               "\r\nConnection: close\r\n\r\n");
    if (soap_count >= 1) {
      // The expected text comes from the shared builders, so what is compared here is the choice
      // made from the description: service, control path, data port and the client's own address.
      EXPECT_EQ(requests[1], soap_request_text(gateway.authority(), c.control_path,
                                               upnp_soap_action(c.service_type, "AddPortMapping"),
                                               add_port_mapping_envelope(c.service_type, 21118, "10.77.0.2")));
    }
    if (soap_count == 2) {
      EXPECT_EQ(requests[2], soap_request_text(gateway.authority(), c.control_path,
                                               upnp_soap_action(c.service_type, "GetExternalIPAddress"),
                                               get_external_ip_envelope(c.service_type)));
    }
  }
}

TEST(NatLab, GatewayThatDropsSynsCostsOnlyTheExchangeDeadline) {
  NatLabSetup setup;
  setup.gateway_daemons = false;
  auto lab = require(NatLab::create(setup), "lab");
  testing::SynDroppingListener dropping(testing::kLabClientIpv4);
  // The search is answered normally, and its location leads to the listener that drops SYNs. The
  // probe therefore gets stuck while connecting, not while looking for a gateway.
  FakeSsdpResponder ssdp(testing::kLabClientIpv4, "HTTP/1.1 200 OK\r\nLOCATION: http://10.77.0.2:" +
                                                      std::to_string(dropping.port()) + "/d\r\n\r\n");
  NatProbeSettings settings;
  settings.stun_servers = {};
  // A connection that is never answered must cost no more than the mapping: the IPv6 candidate and
  // the closing STUN event are still delivered, in their usual order.
  EXPECT_EQ(testing::run_nat_probe(settings, 21118),
            (std::vector<NatEvent>{Ipv6Candidate{"[2001:db8:77::2]:21118"}, StunMapping{}}));
}

}  // namespace
}  // namespace jx::nat_lab_test
