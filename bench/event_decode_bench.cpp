// Decoding a Security logon event (27 EventData values) from the UTF-16LE bytes a reader gets from
// the system into a Record, against a bare XML parse of the same event's UTF-8 bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "eventlog/bytes.h"
#include "eventlog/event.h"
#include "eventlog/event_xml.h"

namespace {

const std::string kLogonEvent =
    R"(<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event"><System><Provider Name="Microsoft-Windows-Security-Auditing" Guid="{54849625-5478-4994-A5BA-3E3B0328C30D}"/><EventID>4624</EventID><Version>2</Version><Level>0</Level><Task>12544</Task><Opcode>0</Opcode><Keywords>0x8020000000000000</Keywords><TimeCreated SystemTime="2021-06-04T08:41:47.9821281Z"/><EventRecordID>1238467</EventRecordID><Correlation ActivityID="{9C1D5A0E-58F5-0001-6E5A-1D9CF558D701}"/><Execution ProcessID="636" ThreadID="5504"/><Channel>Security</Channel><Computer>DC01.corp.example.org</Computer><Security/></System><EventData>)"
    R"(<Data Name="SubjectUserSid">S-1-5-18</Data><Data Name="SubjectUserName">DC01$</Data><Data Name="SubjectDomainName">CORP</Data><Data Name="SubjectLogonId">0x3e7</Data>)"
    R"(<Data Name="TargetUserSid">S-1-5-21-1587066498-1489273250-1035260531-1106</Data><Data Name="TargetUserName">alice</Data><Data Name="TargetDomainName">CORP</Data><Data Name="TargetLogonId">0x2c9d3f1</Data>)"
    R"(<Data Name="LogonType">3</Data><Data Name="LogonProcessName">Kerberos</Data><Data Name="AuthenticationPackageName">Kerberos</Data><Data Name="WorkstationName">-</Data>)"
    R"(<Data Name="LogonGuid">{8A1F0E4B-3C6D-11EC-9BBC-0242AC130003}</Data><Data Name="TransmittedServices">-</Data><Data Name="LmPackageName">-</Data><Data Name="KeyLength">0</Data>)"
    R"(<Data Name="ProcessId">0x0</Data><Data Name="ProcessName">-</Data><Data Name="IpAddress">10.23.42.17</Data><Data Name="IpPort">49754</Data>)"
    R"(<Data Name="ImpersonationLevel">%%1833</Data><Data Name="RestrictedAdminMode">-</Data><Data Name="TargetOutboundUserName">-</Data><Data Name="TargetOutboundDomainName">-</Data>)"
    R"(<Data Name="VirtualAccount">%%1843</Data><Data Name="TargetLinkedLogonId">0x0</Data><Data Name="ElevatedToken">%%1842</Data></EventData></Event>)";

// One event from the reader's UTF-16LE bytes to a Record; false when it fails.
bool DecodeRecord(const std::vector<std::uint8_t>& utf16, quillon::eventlog::ByteBuffer& output) {
  output.Reset();
  if (!quillon::eventlog::UTF16ToUTF8Bytes(utf16, output)) return false;
  quillon::eventlog::Record record;
  if (!quillon::eventlog::UnmarshalEventXML(output.View(), record) || record.EventData.Pairs.size() != 27)
    return false;
  record.API = "wineventlog";
  benchmark::DoNotOptimize(record);
  return true;
}

// The bare XML parse of the same event's UTF-8 bytes, with the parser's default options.
bool ParseBareXML() {
  pugi::xml_document document;
  pugi::xml_parse_result parsed = document.load_buffer(kLogonEvent.data(), kLogonEvent.size());
  benchmark::DoNotOptimize(document);
  return static_cast<bool>(parsed);
}

void BM_DecodeRecordFromUTF16(benchmark::State& state) {
  const std::vector<std::uint8_t> utf16 = quillon::eventlog::UTF8ToUTF16Bytes(kLogonEvent);
  quillon::eventlog::ByteBuffer output(16384);
  for (auto _ : state) {
    if (!DecodeRecord(utf16, output)) state.SkipWithError("decoding failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLogonEvent.size()));
  state.counters["xml_bytes"] = static_cast<double>(kLogonEvent.size());
}
BENCHMARK(BM_DecodeRecordFromUTF16);

void BM_BareXMLParse(benchmark::State& state) {
  for (auto _ : state) {
    if (!ParseBareXML()) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLogonEvent.size()));
}
BENCHMARK(BM_BareXMLParse);

// Both in alternation, each timed over short blocks: this host's speed can change within seconds, and
// the two figures are only comparable when taken at the same moments. Reports the time of each per
// event and the decoding's throughput as a share of the bare parse's ("decode_vs_parse").
void BM_DecodeAgainstBareParse(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBlock = 16;
  const std::vector<std::uint8_t> utf16 = quillon::eventlog::UTF8ToUTF16Bytes(kLogonEvent);
  quillon::eventlog::ByteBuffer output(16384);
  Clock::duration decoding{}, parsing{};
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      if (!DecodeRecord(utf16, output)) state.SkipWithError("decoding failed");
    }
    const Clock::time_point middle = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      if (!ParseBareXML()) state.SkipWithError("parse failed");
    }
    decoding += middle - start;
    parsing += Clock::now() - middle;
  }
  const double events = static_cast<double>(state.iterations()) * kBlock;
  const auto nanoseconds = [](Clock::duration d) {
    return std::chrono::duration<double, std::nano>(d).count();
  };
  state.counters["decode_ns"] = nanoseconds(decoding) / events;
  state.counters["bare_parse_ns"] = nanoseconds(parsing) / events;
  state.counters["decode_vs_parse"] = nanoseconds(parsing) / nanoseconds(decoding);
}
BENCHMARK(BM_DecodeAgainstBareParse);

}  // namespace
