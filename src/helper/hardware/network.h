// Physical network interfaces from "/sys/class/net", described with lspci and lsusb.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavrin::helper::hardware {

struct Network {
    std::string Name;     // card description
    std::string Vendor;   // vendor id
    std::string Product;  // product id
    std::string Slot;     // "pci" or "usb"
    std::string Address;  // hardware address
    std::string IP;       // IPv4 address
};

// A device's uevent text: each non-empty line split at its first "=" (lines without one
// are skipped).
std::map<std::string, std::string> ParseCardUevent(std::string_view text);

// Vendor and product ids of a USB card from the uevent's PRODUCT value, each filled on the
// left with "0" to four characters.
struct UsbIds {
    std::string vendor;
    std::string product;
};
Result<UsbIds> ParseUsbProduct(std::string_view product);
// The card name in lsusb's output: what follows "ID " and the id pair after it.
std::string LsusbName(std::string_view output);
// lspci -vmm output: "Key:\tvalue" lines.
std::map<std::string, std::string> ParseLspci(std::string_view output);

// Card data (name, ids, slot) from a uevent text, asking lspci or lsusb for the name.
Result<Network> CardFromUevent(std::string_view uevent);

// The interface's IPv4 address in dotted form; "0.0.0.0" without one; empty when no socket
// could be opened.
std::string InterfaceIPv4(const std::string& name);

// Every interface of "/sys/class/net" that is not also in "/sys/devices/virtual/net", in
// name order. Any card that cannot be described fails the whole list.
Result<std::vector<Network>> ReadNetworks();

// The list's JSON text; null for an empty list.
std::string NetworkListJSON(const std::vector<Network>& cards);

}  // namespace tavrin::helper::hardware
