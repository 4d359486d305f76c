// Events shaped like those of real machines, for the benchmarks that measure the plugin on them: made
// here from a seed (the same seed gives the same events), never taken from a machine.
//
// The corpus spreads its events over 30 channels, each with a few providers and event ids. Like the
// events a host keeps, they are pretty-printed, with double-quoted attributes and the event namespace;
// about a third carry UserData (an element in a namespace of its own) instead of EventData, whose items
// are named or not and sometimes empty; their sizes run from about 300 bytes to 60 KB (script blocks
// and long command lines make the largest); a few values hold control characters. Most providers have
// no publisher registered, so their events carry no message; a few providers have one (Publishers()).
// Only the forwarded events carry RenderingInfo, as on a collector.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/standin/event_xml.h"
#include "platform/standin/publisher.h"

namespace quillon::bench {

// A small generator of its own (SplitMix64), so that the corpus is the same with every library.
class SeededRandom {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // From 0 to `bound` - 1.
  std::uint64_t Below(std::uint64_t bound) { return bound == 0 ? 0 : Next() % bound; }
  // From `low` to `high`, both included.
  std::uint64_t Between(std::uint64_t low, std::uint64_t high) { return low + Below(high - low + 1); }
  // True with `percent` chances in 100.
  bool Percent(std::uint64_t percent) { return Below(100) < percent; }

 private:
  std::uint64_t state_;
};

struct RealShapedEvent {
  std::string channel;
  std::string xml;
};

struct RealShapedCorpus {
  std::vector<RealShapedEvent> events;  // in the order a host would have written them
  std::vector<platform::standin::Publisher> publishers;
  // Per channel, the event ids its events use (for rules that select them all).
  std::map<std::string, std::set<std::uint32_t>> ids_by_channel;
};

namespace real_shaped {

struct ProviderShape {
  std::string name;
  std::string guid;              // empty for a classic source
  std::vector<std::uint32_t> ids;
  bool user_data = false;        // writes UserData instead of EventData
  bool registered = false;       // has a publisher with message texts
};

struct ChannelShape {
  std::string name;
  std::vector<ProviderShape> providers;
  std::uint32_t weight = 1;  // share of the events
};

inline std::string Guid(SeededRandom& random) {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:04X}-{:012X}}}", random.Next() & 0xFFFFFFFF, random.Below(0x10000),
                     random.Below(0x10000), random.Below(0x10000), random.Next() & 0xFFFFFFFFFFFF);
}

// Escapes text for element content (control characters stay as they are, as in exported logs).
inline void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
}

// Words for values: paths, command lines, script text.
inline std::string Words(SeededRandom& random, std::size_t size) {
  static constexpr std::string_view kWords[] = {
      "C:\\Windows\\System32\\", "svchost.exe", "-k", "netsvcs", "powershell.exe", "-NoProfile",
      "$env:TEMP",  "Get-ChildItem", "|", "Where-Object", "{ $_.Length -gt 1MB }", "Invoke-WebRequest",
      "https://update.example.org/feed", "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
      "rundll32.exe", "C:\\Program Files\\Vendor\\agent.exe", "/quiet", "0x1F4", "SHA256=", "NT AUTHORITY",
      "S-1-5-21-3623811015-3361044348-30300820-1013", "\\Device\\HarddiskVolume2\\", "ScriptBlock",
      "function", "Write-Output", "foreach", "($item in $list)", "try", "catch", "[System.Text.Encoding]::UTF8",
      "Überprüfung", "読み込み", "données"};
  std::string text;
  text.reserve(size + 40);
  while (text.size() < size) {
    if (!text.empty()) text += random.Percent(8) ? "\r\n" : " ";
    text += kWords[random.Below(std::size(kWords))];
  }
  return text;
}

inline std::vector<ChannelShape> Channels(SeededRandom& random) {
  struct Plan {
    const char* channel;
    std::uint32_t weight;
    std::vector<const char*> providers;
  };
  const std::vector<Plan> plans = {
      {"Application", 10, {"Application Error", "MsiInstaller", "Windows Error Reporting", "VSS", "ESENT"}},
      {"System", 12, {"Service Control Manager", "Microsoft-Windows-Kernel-General", "EventLog", "disk", "Tcpip"}},
      {"Security", 16, {"Microsoft-Windows-Security-Auditing"}},
      {"Setup", 1, {"Microsoft-Windows-Servicing"}},
      {"ForwardedEvents", 2, {"Microsoft-Windows-Security-Auditing", "Service Control Manager"}},
      {"Windows PowerShell", 3, {"PowerShell"}},
      {"Microsoft-Windows-PowerShell/Operational", 6, {"Microsoft-Windows-PowerShell"}},
      {"Microsoft-Windows-Sysmon/Operational", 12, {"Microsoft-Windows-Sysmon"}},
      {"Microsoft-Windows-Windows Defender/Operational", 3, {"Microsoft-Windows-Windows Defender"}},
      {"Microsoft-Windows-Bits-Client/Operational", 2, {"Microsoft-Windows-Bits-Client"}},
      {"Microsoft-Windows-TerminalServices-LocalSessionManager/Operational", 2,
       {"Microsoft-Windows-TerminalServices-LocalSessionManager"}},
      {"Microsoft-Windows-TerminalServices-RemoteConnectionManager/Operational", 1,
       {"Microsoft-Windows-TerminalServices-RemoteConnectionManager"}},
      {"Microsoft-Windows-TaskScheduler/Operational", 4, {"Microsoft-Windows-TaskScheduler"}},
      {"Microsoft-Windows-WMI-Activity/Operational", 2, {"Microsoft-Windows-WMI-Activity"}},
      {"Microsoft-Windows-Windows Firewall With Advanced Security/Firewall", 2,
       {"Microsoft-Windows-Windows Firewall With Advanced Security"}},
      {"Microsoft-Windows-DNS-Client/Operational", 3, {"Microsoft-Windows-DNS-Client"}},
      {"Microsoft-Windows-GroupPolicy/Operational", 2, {"Microsoft-Windows-GroupPolicy"}},
      {"Microsoft-Windows-NTLM/Operational", 1, {"Microsoft-Windows-NTLM"}},
      {"Microsoft-Windows-Kernel-PnP/Configuration", 1, {"Microsoft-Windows-Kernel-PnP"}},
      {"Microsoft-Windows-WinRM/Operational", 1, {"Microsoft-Windows-WinRM"}},
      {"Microsoft-Windows-Application-Experience/Program-Compatibility-Assistant", 1,
       {"Microsoft-Windows-Program-Compatibility-Assistant"}},
      {"Microsoft-Windows-CodeIntegrity/Operational", 1, {"Microsoft-Windows-CodeIntegrity"}},
      {"Microsoft-Windows-AppLocker/EXE and DLL", 1, {"Microsoft-Windows-AppLocker"}},
      {"Microsoft-Windows-Shell-Core/Operational", 2, {"Microsoft-Windows-Shell-Core"}},
      {"Microsoft-Windows-Diagnostics-Performance/Operational", 1, {"Microsoft-Windows-Diagnostics-Performance"}},
      {"Microsoft-Windows-WindowsUpdateClient/Operational", 1, {"Microsoft-Windows-WindowsUpdateClient"}},
      {"Microsoft-Windows-Security-Mitigations/KernelMode", 1, {"Microsoft-Windows-Security-Mitigations"}},
      {"Microsoft-Windows-DriverFrameworks-UserMode/Operational", 1,
       {"Microsoft-Windows-DriverFrameworks-UserMode"}},
      {"Microsoft-Windows-SMBClient/Security", 1, {"Microsoft-Windows-SMBClient"}},
      {"Microsoft-Windows-Ntfs/Operational", 1, {"Microsoft-Windows-Ntfs"}},
  };
  // The providers that have a publisher on this host: a few, as on a collector that lacks most
  // manifests.
  const std::set<std::string_view> registered = {"Service Control Manager", "MsiInstaller",
                                                 "Microsoft-Windows-TaskScheduler", "Microsoft-Windows-Bits-Client"};
  std::vector<ChannelShape> channels;
  for (const Plan& plan : plans) {
    ChannelShape channel{.name = plan.channel, .providers = {}, .weight = plan.weight};
    for (const char* provider : plan.providers) {
      const std::string_view name = provider;
      ProviderShape shape;
      shape.name = provider;
      // Classic sources have no GUID; manifest providers do.
      if (name.starts_with("Microsoft-Windows-")) shape.guid = Guid(random);
      shape.registered = registered.contains(name);
      // About a third of the events: those of providers that write UserData.
      shape.user_data = random.Percent(30) && !shape.registered && name != "Microsoft-Windows-Security-Auditing" &&
                        name != "Microsoft-Windows-Sysmon";
      const std::uint64_t id_count = random.Between(2, 9);
      const std::uint32_t base = static_cast<std::uint32_t>(random.Between(1, 60)) * 100;
      for (std::uint64_t i = 0; i < id_count; ++i) shape.ids.push_back(base + static_cast<std::uint32_t>(random.Below(100)));
      std::sort(shape.ids.begin(), shape.ids.end());
      shape.ids.erase(std::unique(shape.ids.begin(), shape.ids.end()), shape.ids.end());
      channel.providers.push_back(std::move(shape));
    }
    channels.push_back(std::move(channel));
  }
  // Security and Sysmon events are EventData through and through; give the UserData share to the
  // rest by weight: Defender, Bits and the Program Compatibility Assistant write UserData on real hosts.
  for (ChannelShape& channel : channels) {
    for (ProviderShape& provider : channel.providers) {
      if (provider.name == "Microsoft-Windows-Windows Defender" || provider.name == "Microsoft-Windows-Program-Compatibility-Assistant" ||
          provider.name == "Microsoft-Windows-Kernel-General" || provider.name == "Microsoft-Windows-WMI-Activity" ||
          provider.name == "Microsoft-Windows-GroupPolicy" || provider.name == "Microsoft-Windows-Shell-Core" ||
          provider.name == "Microsoft-Windows-DNS-Client" || provider.name == "Microsoft-Windows-TerminalServices-LocalSessionManager" ||
          provider.name == "Microsoft-Windows-Windows Firewall With Advanced Security" || provider.name == "EventLog" ||
          provider.name == "Microsoft-Windows-Servicing" || provider.name == "Microsoft-Windows-CodeIntegrity") {
        provider.user_data = true;
      }
    }
  }
  return channels;
}

// How large an event's variable part is: most are small, a few are script blocks of tens of KB.
inline std::size_t PayloadSize(SeededRandom& random) {
  const std::uint64_t draw = random.Below(1000);
  if (draw < 700) return random.Between(20, 900);
  if (draw < 930) return random.Between(900, 6'000);
  if (draw < 985) return random.Between(6'000, 24'000);
  return random.Between(24'000, 58'000);
}

// A value with control characters, as some real values hold (terminal escapes, stray bytes).
inline std::string WithControlCharacters(SeededRandom& random, std::string value) {
  static constexpr std::string_view kControls[] = {"\x01", "\x02", "\x1b[0m", "\x7f", "\xc2\x94", "\x0b", "\x1f"};
  const std::size_t at = value.empty() ? 0 : random.Below(value.size());
  // Inside a character of several bytes it would break the text: put it after the byte that starts one.
  std::size_t cut = at;
  while (cut < value.size() && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) ++cut;
  value.insert(cut, kControls[random.Below(std::size(kControls))]);
  return value;
}

inline std::string LevelName(std::uint32_t level) {
  switch (level) {
    case 1:
      return "Critical";
    case 2:
      return "Error";
    case 3:
      return "Warning";
    default:
      return "Information";
  }
}

}  // namespace real_shaped

// About `count` events (12 000 by default) made from `seed`, created in the last `span_ns` before
// `now_ns`, oldest first.
inline RealShapedCorpus MakeRealShapedCorpus(std::uint64_t seed, std::size_t count, std::int64_t now_ns,
                                             std::int64_t span_ns) {
  using namespace real_shaped;
  SeededRandom random(seed);
  RealShapedCorpus corpus;
  const std::vector<ChannelShape> channels = Channels(random);
  std::uint32_t total_weight = 0;
  for (const ChannelShape& channel : channels) total_weight += channel.weight;

  for (const ChannelShape& channel : channels) {
    for (const ProviderShape& provider : channel.providers) {
      if (!provider.registered) continue;
      platform::standin::Publisher publisher;
      publisher.name = provider.name;
      publisher.guid = provider.guid;
      for (std::uint32_t id : provider.ids) publisher.messages[id] = "The operation %1 completed with status %2.";
      corpus.publishers.push_back(std::move(publisher));
    }
  }

  static constexpr std::string_view kDataNames[] = {
      "SubjectUserSid", "SubjectUserName", "SubjectDomainName", "SubjectLogonId", "TargetUserName", "LogonType",
      "ProcessId",      "Image",           "CommandLine",       "ParentImage",    "Hashes",         "User",
      "IpAddress",      "IpPort",          "QueryName",         "Status",         "ScriptBlockText", "Path"};
  static constexpr std::string_view kHosts[] = {"WS-0142.corp.example.com", "SRV-DC01.corp.example.com",
                                                "LAPTOP-7Q2K9", "MSEDGEWIN10"};

  corpus.events.reserve(count);
  for (std::size_t n = 0; n < count; ++n) {
    // The channel by weight, the provider and event id uniformly.
    std::uint64_t pick = random.Below(total_weight);
    const ChannelShape* channel = &channels.front();
    for (const ChannelShape& candidate : channels) {
      if (pick < candidate.weight) {
        channel = &candidate;
        break;
      }
      pick -= candidate.weight;
    }
    const ProviderShape& provider = channel->providers[random.Below(channel->providers.size())];
    const std::uint32_t id = provider.ids[random.Below(provider.ids.size())];
    corpus.ids_by_channel[channel->name].insert(id);
    const bool security = provider.name == "Microsoft-Windows-Security-Auditing";
    const std::uint32_t level = security ? 0 : std::vector<std::uint32_t>{4, 4, 4, 4, 3, 2, 1}[random.Below(7)];
    const std::int64_t created =
        now_ns - span_ns + static_cast<std::int64_t>(n) * (span_ns / static_cast<std::int64_t>(count + 1));
    const std::string host(kHosts[random.Below(std::size(kHosts))]);
    const bool forwarded = channel->name == "ForwardedEvents";

    std::string xml;
    xml.reserve(1024);
    xml += "<Event xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\">\n  <System>\n";
    if (provider.guid.empty()) {
      xml += fmt::format("    <Provider Name=\"{}\"/>\n", provider.name);
      xml += fmt::format("    <EventID Qualifiers=\"{}\">{}</EventID>\n", random.Percent(50) ? 16384 : 0, id);
    } else {
      xml += fmt::format("    <Provider Name=\"{}\" Guid=\"{}\"/>\n", provider.name, provider.guid);
      xml += fmt::format("    <EventID>{}</EventID>\n    <Version>{}</Version>\n", id, random.Below(3));
    }
    xml += fmt::format(
        "    <Level>{}</Level>\n    <Task>{}</Task>\n    <Opcode>{}</Opcode>\n    <Keywords>0x{:016x}</Keywords>\n",
        level, security ? 12544 : random.Below(20), random.Below(3),
        security ? 0x8020000000000000ULL : 0x8000000000000000ULL >> random.Below(8));
    xml += fmt::format("    <TimeCreated SystemTime=\"{}\"/>\n",
                       platform::standin::FormatSystemTime(created));
    xml += "    <EventRecordID>0</EventRecordID>\n";
    if (random.Percent(40)) {
      xml += fmt::format("    <Correlation ActivityID=\"{}\"/>\n", Guid(random));
    } else {
      xml += "    <Correlation/>\n";
    }
    xml += fmt::format("    <Execution ProcessID=\"{}\" ThreadID=\"{}\"/>\n", random.Between(4, 9000),
                       random.Between(4, 12000));
    xml += fmt::format("    <Channel>{}</Channel>\n    <Computer>{}</Computer>\n", channel->name, host);
    if (random.Percent(60)) {
      xml += fmt::format("    <Security UserID=\"S-1-5-{}\"/>\n", random.Percent(70) ? "18" : "21-1004336348-1177238915-682003330-512");
    } else {
      xml += "    <Security/>\n";
    }
    xml += "  </System>\n";

    const std::size_t payload = PayloadSize(random);
    const bool controls = random.Percent(3);
    if (provider.user_data) {
      const std::string element = fmt::format("Event{}Info", id);
      xml += fmt::format("  <UserData>\n    <{} xmlns=\"http://manifests.example.org/{}/events\">\n", element,
                         provider.name);
      const std::size_t items = random.Between(1, 6);
      for (std::size_t i = 0; i < items; ++i) {
        const std::string_view name = kDataNames[random.Below(std::size(kDataNames))];
        std::string value = Words(random, i + 1 == items ? payload : random.Between(4, 60));
        if (controls && i == 0) value = WithControlCharacters(random, std::move(value));
        xml += fmt::format("      <{}>", name);
        AppendEscaped(xml, value);
        xml += fmt::format("</{}>\n", name);
      }
      xml += fmt::format("    </{}>\n  </UserData>\n", element);
    } else {
      const bool named = !provider.guid.empty();
      const std::size_t items = random.Between(named ? 3 : 1, named ? 20 : 12);
      if (items == 1 && random.Percent(20)) {
        xml += "  <EventData/>\n";
      } else {
        xml += "  <EventData>\n";
        for (std::size_t i = 0; i < items; ++i) {
          std::string value;
          if (random.Percent(10)) {
            value.clear();  // empty items are common in classic events
          } else {
            value = Words(random, i + 1 == items ? payload : random.Between(2, 48));
          }
          if (controls && i == 0) value = WithControlCharacters(random, std::move(value));
          if (named) {
            xml += fmt::format("    <Data Name=\"{}\">", kDataNames[(i + id) % std::size(kDataNames)]);
          } else {
            xml += value.empty() ? "    <Data/>\n" : "    <Data>";
            if (value.empty()) continue;
          }
          AppendEscaped(xml, value);
          xml += "</Data>\n";
        }
        xml += "  </EventData>\n";
      }
    }
    if (forwarded) {
      // A collector's events come with the texts of the machine that wrote them.
      xml += fmt::format(
          "  <RenderingInfo Culture=\"en-US\">\n    <Message>Forwarded event {} of {}.</Message>\n"
          "    <Level>{}</Level>\n    <Task>None</Task>\n    <Opcode>Info</Opcode>\n"
          "    <Channel>Security</Channel>\n    <Provider>{}</Provider>\n    <Keywords>\n"
          "      <Keyword>Audit Success</Keyword>\n    </Keywords>\n  </RenderingInfo>\n",
          id, host, LevelName(level), provider.name);
    }
    xml += "</Event>";
    corpus.events.push_back(RealShapedEvent{channel->name, std::move(xml)});
  }
  return corpus;
}

}  // namespace quillon::bench
