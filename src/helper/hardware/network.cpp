/*
 * Describes the machine's non-virtual network cards from sysfs, with names supplied by lspci or
 * lsusb. ReadNetworks starts one task per card; the task reads the device's uevent, lets
 * CardFromUevent choose the PCI or USB path, then adds the hardware and IPv4 addresses. Results
 * are collected in the order the tasks were started, so the list does not depend on which finishes
 * first.
 */
#include "helper/hardware/network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <set>

#include "common/json/json_writer.h"
#include "common/sysroot.h"
#include "helper/command.h"
#include "helper/hardware/sys_files.h"

namespace tavrin::helper::hardware {
namespace {

// Pads with zeros on the left to four characters, since the kernel writes USB ids without leading
// zeros: "bda" becomes "0bda". Longer ids are kept whole.
std::string PadId(std::string_view id) {
    std::string s(id);
    if (s.size() < 4) s.insert(0, 4 - s.size(), '0');
    return s;
}

// Empty parts are kept, so "a//b" gives three parts and an empty text gives one. The views point
// into the caller's text, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

Result<Network> PciCard(const std::map<std::string, std::string>& uevent, const std::string& slot_name) {
    auto run = helper::RunProgram({"lspci", "-vmm", "-s", slot_name}, false);
    if (run.error) return Fail(*run.error);
    auto info = ParseLspci(run.output);
    auto id = uevent.find("PCI_ID");
    auto ids = Split(id == uevent.end() ? std::string_view() : std::string_view(id->second), ':');
    if (id == uevent.end() || ids.size() < 2) return Fail("invalid uevent format, no PCI_ID");
    // Name takes the words lspci prints, while Vendor and Product take the ids from the uevent. A
    // key lspci did not print reads as an empty string here, not as a failure.
    return Network {.Name = info["Vendor"] + " " + info["Device"],
                    .Vendor = std::string(ids[0]),
                    .Product = std::string(ids[1]),
                    .Slot = "pci"};
}

Result<Network> UsbCard(const std::map<std::string, std::string>& uevent) {
    auto product = uevent.find("PRODUCT");
    auto ids = ParseUsbProduct(product == uevent.end() ? std::string_view() : std::string_view(product->second));
    if (!ids) return Fail(ids.error());
    auto run = helper::RunProgram({"lsusb", "-d", ids->vendor + ":" + ids->product}, false);
    if (run.error) return Fail(*run.error);
    return Network {.Name = LsusbName(run.output), .Vendor = ids->vendor, .Product = ids->product, .Slot = "usb"};
}

}  // namespace

std::map<std::string, std::string> ParseCardUevent(std::string_view text) {
    std::map<std::string, std::string> kv;
    for (std::string_view line : SplitLines(text)) {
        if (line.empty()) continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // The split is at the first "=", so "A=b=c" gives the value "b=c". The later of two equal
        // keys wins.
        kv[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    return kv;
}

Result<UsbIds> ParseUsbProduct(std::string_view product) {
    auto parts = Split(product, '/');
    if (parts.size() < 3) return Fail("invalid uevent format, items < 3");
    // Some devices report a leading field before the ids.
    std::size_t first = parts.size() == 4 ? 1 : 0;
    // "bda/8153/3000" gives 0bda and 8153; the four-part "3/45e/7a5/111" gives 045e and 07a5.
    return UsbIds {PadId(parts[first]), PadId(parts[first + 1])};
}

// From "Bus 001 Device 004: ID 0bda:8153 Adapter" this returns "Adapter": it skips past "ID ",
// then past the next space. If either is absent the name is empty, and the card is still accepted.
std::string LsusbName(std::string_view output) {
    std::string text = TrimTrailingNewlines(output);
    auto id = text.find("ID ");
    if (id == std::string::npos) return {};
    std::string_view rest = std::string_view(text).substr(id + 3);
    auto space = rest.find(' ');
    if (space == std::string_view::npos) return {};
    return std::string(rest.substr(space + 1));
}

std::map<std::string, std::string> ParseLspci(std::string_view output) {
    std::map<std::string, std::string> kv;
    for (std::string_view line : SplitLines(output)) {
        auto colon = line.find(':');
        if (line.empty() || colon == std::string_view::npos) continue;
        // Only the first colon separates, so a value such as "00:1f.6" keeps its own.
        kv[std::string(line.substr(0, colon))] = TrimSpace(line.substr(colon + 1));
    }
    return kv;
}

Result<Network> CardFromUevent(std::string_view text) {
    auto uevent = ParseCardUevent(text);
    // A PCI slot name decides the path. A text without one is treated as USB, and fails there if
    // it has no PRODUCT either.
    if (auto slot = uevent.find("PCI_SLOT_NAME"); slot != uevent.end()) return PciCard(uevent, slot->second);
    return UsbCard(uevent);
}

std::string InterfaceIPv4(const std::string& name) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "Failed to open socket: %s\n", std::strerror(errno));
        return {};
    }
    struct ifreq req {};
    req.ifr_addr.sa_family = AF_INET;
    // The copy stops one byte short of the zeroed buffer, so a long name is cut but still
    // terminated.
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    // An interface without an IPv4 address (or unknown to the kernel) leaves the address zero.
    (void)::ioctl(fd, SIOCGIFADDR, &req);
    ::close(fd);
    sockaddr_in addr {};
    // Copying the bytes avoids reading a sockaddr through a pointer to another type.
    std::memcpy(&addr, &req.ifr_addr, sizeof addr);
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return text;
}

Result<std::vector<Network>> ReadNetworks() {
    const std::string dir = SysPath("/sys/class/net");
    auto names = ListDir(dir);
    if (!names) return Fail(names.error());
    std::set<std::string> virtual_names;
    if (auto v = ListDir(SysPath("/sys/devices/virtual/net"))) virtual_names.insert(v->begin(), v->end());

    // Each card asks lspci or lsusb, a program start of its own: the cards are described
    // concurrently, and the list is put together in name order afterwards.
    std::vector<std::future<Result<Network>>> pending;
    for (const auto& name : *names) {
        if (virtual_names.contains(name)) continue;
        // The explicit async policy matters: the default one may defer each task until get(), and
        // the programs would then run one after another.
        pending.push_back(std::async(std::launch::async, [path = dir + "/" + name, name]() -> Result<Network> {
            auto uevent = ReadWholeFile(path + "/device/uevent");
            if (!uevent) return Fail(uevent.error());
            auto card = CardFromUevent(*uevent);
            if (!card) return card;
            // An unreadable address file leaves the field empty, whereas an unreadable uevent
            // fails the card.
            if (auto address = ReadWholeFile(path + "/address")) card->Address = TrimTrailingNewlines(*address);
            card->IP = InterfaceIPv4(name);
            return card;
        }));
    }
    std::vector<Network> cards;
    std::optional<Error> failed;
    for (auto& p : pending) {
        auto card = p.get();
        // The loop still waits for the remaining tasks after a failure and keeps the first error
        // in list order. One failed card fails the whole list, which sends ComputeMachineID on to
        // its file step.
        if (!card && !failed) failed = card.error();
        if (card) cards.push_back(std::move(*card));
    }
    if (failed) return Fail(*failed);
    return cards;
}

// Cards keep the order they are given in, unlike in NetworkText, which sorts its lists.
std::string NetworkListJSON(const std::vector<Network>& cards) {
    tavrin::json::JsonWriter j;
    if (cards.empty()) return j.Null().Take();
    j.BeginArray();
    for (const Network& n : cards) {
        j.BeginObject();
        j.Key("Name").String(n.Name);
        j.Key("Vendor").String(n.Vendor);
        j.Key("Product").String(n.Product);
        j.Key("Slot").String(n.Slot);
        j.Key("Address").String(n.Address);
        j.Key("IP").String(n.IP);
        j.EndObject();
    }
    j.EndArray();
    return j.Take();
}

}  // namespace tavrin::helper::hardware
