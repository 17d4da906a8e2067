/*
 * Turns "-D COMMAND IDENTIFIER VALUE" words into the property lists of CliOptions and checks those
 * lists once the whole command line is read. TakePropertyOption finds the command in Commands and
 * the property by its command-line name. It then reads a text, a name and value pair, or a bounded
 * whole number, and appends it to the list that the command's member pointer selects.
 * CheckPropertyLists later runs CheckProperties over each list that can hold properties.
 */
#include "CliProperties.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "CliFormat.h"
#include "uMQTT.h"

namespace {

struct PropertyCommand {
  const char *Name;
  std::uint32_t Packets; // where its properties go (see PacketBit)
  TMQTTProperties CliOptions::*List; // null: a packet we send without properties of the caller's
};

// Matched against the lowercased command word; the names are distinct, so at most one entry
// matches.
const PropertyCommand Commands[] = {
    {"connect", PacketBit(mtCONNECT), &CliOptions::ConnectProps},
    {"publish", PacketBit(mtPUBLISH), &CliOptions::PublishProps},
    {"subscribe", PacketBit(mtSUBSCRIBE), &CliOptions::SubscribeProps},
    {"unsubscribe", PacketBit(mtUNSUBSCRIBE), &CliOptions::UnsubscribeProps},
    {"disconnect", PacketBit(mtDISCONNECT), &CliOptions::DisconnectProps},
    {"will", WillPropertiesBit, &CliOptions::WillProps},
    // Named so that a property they may carry is told apart from one they may
    // not, as mosquitto's clients do; both are refused.
    {"puback", PacketBit(mtPUBACK), nullptr},
    {"pubrec", PacketBit(mtPUBREC), nullptr},
    {"pubrel", PacketBit(mtPUBREL), nullptr},
    {"pubcomp", PacketBit(mtPUBCOMP), nullptr},
    {"auth", PacketBit(mtAUTH), nullptr},
};

std::string Lower(std::string text) {
  // The cast keeps bytes above 127 from reaching std::tolower as negative values.
  for (char &c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Scans every identifier from 1 to 255 and returns the first whose command-line name matches
// exactly, or null.
const TMQTTPropertyInfo *FindByName(const std::string &name) {
  for (unsigned id = 1; id < 256; ++id)
    if (const TMQTTPropertyInfo *info = PropertyInfo(std::uint8_t(id)); info && PropertyCommandLineName(info->ID) == name)
      return info;
  return nullptr;
}

// The bound used when the property's info gives no Max of its own; 268435455 is the largest
// four-byte variable integer.
std::uint32_t TypeLimit(TMQTTPropertyType type) {
  switch (type) {
  case ptByte:
    return 0xFF;
  case ptWord:
    return 0xFFFF;
  case ptVarInt:
    return 268435455;
  default:
    return 0xFFFFFFFF;
  }
}

} // namespace

// at points at "-D". On success it is moved to the last word taken, three or four on, and an empty
// string comes back. On error, o and at are unchanged.
std::string TakePropertyOption(CliOptions &o, const std::vector<std::string> &args, std::size_t &at) {
  const auto word = [&](std::size_t k) { return at + k < args.size() ? &args[at + k] : nullptr; };
  if (!word(1) || !word(2) || !word(3)) return "-D takes COMMAND IDENTIFIER VALUE (user-property: NAME VALUE)";
  const std::string command = Lower(*word(1)), name = *word(2);
  const PropertyCommand *cmd = nullptr;
  for (const PropertyCommand &c : Commands)
    if (command == c.Name) cmd = &c;
  if (!cmd)
    return "-D: '" + *word(1) + "' is not a command that takes properties (connect, publish, subscribe, "
           "unsubscribe, disconnect or will)";
  const TMQTTPropertyInfo *info = FindByName(name);
  if (!info) return "-D: unknown property '" + name + "'";
  // What only the broker sends, such as a subscription identifier on a PUBLISH, is ours to read, not to send.
  const bool brokersOnly = info->ID == piSubscriptionIdentifier && command == "publish";
  if (!(info->Packets & cmd->Packets) || brokersOnly) return "-D: " + name + " is not a property of " + command;
  if (!cmd->List) return "-D: " + name + " is a property of " + command + ", but vyr-cli sends " + command +
                         " without properties of yours";
  TMQTTProperty prop{info->ID, 0, {}, {}};
  const std::string &value = *word(3);
  if (info->Type == ptStringPair) {
    if (!word(4)) return "-D " + command + " user-property takes a NAME and a VALUE";
    prop.Text = value;
    prop.Value = *word(4);
    at += 4;
  } else if (info->Type == ptString || info->Type == ptBinary) {
    prop.Text = value;
    at += 3;
  } else {
    // For example, a NonZero byte property with no Max accepts 1 to 255, so "0" and "256" are both
    // refused.
    const std::uint32_t max = info->Max ? info->Max : TypeLimit(info->Type);
    const std::uint32_t min = info->NonZero ? 1 : 0;
    std::uint64_t n = 0;
    // from_chars takes no sign or spaces, and the end check refuses trailing text such as "12x".
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n < min || n > max)
      return "-D: " + name + " takes a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
             ", not '" + value + "'";
    prop.Number = std::uint32_t(n);
    at += 3;
  }
  (o.*(cmd->List)).push_back(std::move(prop));
  // Lets later parsing see that MQTT 5 was asked for.
  o.Level5Asked = true;
  return {};
}

std::string CheckPropertyLists(const CliOptions &o) {
  for (const PropertyCommand &c : Commands) {
    if (!c.List) continue;
    // Only the first problem is reported, prefixed with its command.
    if (std::string problem = CheckProperties(o.*(c.List), c.Packets, c.Name); !problem.empty())
      return "-D " + std::string(c.Name) + ": " + problem;
  }
  return {};
}
