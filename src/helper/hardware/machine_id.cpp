/*
 * Derives the machine ID by walking a fixed chain: valid firmware data, the root disk's serial,
 * the CPU name with the network cards, then the machine-id file. ComputeMachineID builds a JSON
 * text for the first usable source and hashes it; GenMachineID caches the first success. The order
 * of the sources matters as much as the texts, since another order would give some machines a
 * different ID.
 */
#include "helper/hardware/machine_id.h"

#include <algorithm>

#include "common/json/json_writer.h"
#include "common/sysroot.h"
#include "helper/hardware/disk.h"
#include "helper/hardware/dmi.h"
#include "helper/hardware/first_success.h"
#include "helper/hardware/sys_files.h"

namespace tavrin::helper::hardware {
namespace {

// BIOS updates must not change the machine's identity.
DMI WithoutBios(DMI d) {
    d.BiosVendor.clear();
    d.BiosVersion.clear();
    d.BiosDate.clear();
    return d;
}

// Sorting makes the text independent of the order in which cards are listed. Each list is sorted
// by itself, so entries at the same index need not belong to the same card.
std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

std::string DMIText(const DMI& dmi) {
    tavrin::json::JsonWriter j;
    j.BeginObject();
    WriteDMIFields(j, dmi);
    return j.EndObject().Take();
}

std::string DiskText(const DMI& dmi, const std::string& disk_serial) {
    tavrin::json::JsonWriter j;
    j.BeginObject();
    WriteDMIFields(j, dmi);
    j.Key("DiskSerial").String(disk_serial);
    return j.EndObject().Take();
}

std::string NetworkText(const DMI& dmi, const std::string& cpu, const std::vector<Network>& cards) {
    std::vector<std::string> products, vendors, addresses;
    for (const Network& n : cards) {
        products.push_back(n.Product);
        vendors.push_back(n.Vendor);
        addresses.push_back(n.Address);
    }
    tavrin::json::JsonWriter j;
    j.BeginObject();
    WriteDMIFields(j, dmi);
    j.Key("CPU").String(cpu);
    j.Key("ProductList").StringList(Sorted(products));
    j.Key("VendorList").StringList(Sorted(vendors));
    j.Key("AddressList").StringList(Sorted(addresses));
    return j.EndObject().Take();
}

std::string FileText(const std::string& machine_id_file) {
    tavrin::json::JsonWriter j;
    j.BeginObject();
    j.Key("ID").String(machine_id_file);
    return j.EndObject().Take();
}

Result<std::string> ComputeMachineID(const IdSources& sources) {
    DMI dmi;
    if (auto read = GetDMI()) {
        if (IsValid(*read)) return Sha256Hex(DMIText(WithoutBios(*read)));
        // Firmware data too weak to identify the machine still goes into the disk and network
        // texts. If the read failed, those fields stay empty.
        dmi = *read;
    }
    dmi = WithoutBios(dmi);

    if (auto disks = sources.disks()) {
        auto root = std::find_if(disks->begin(), disks->end(), [](const Disk& d) { return d.RootMounted; });
        // Without a root-mounted disk, or with one whose serial is empty, the network step
        // follows.
        if (root != disks->end() && !root->Serial.empty()) return Sha256Hex(DiskText(dmi, root->Serial));
    }

    auto cpu = GetCPU();
    if (cpu) {
        // An empty card list is still a success and is hashed with empty lists; only a failed one
        // leads on to the file.
        if (auto cards = sources.cards()) return Sha256Hex(NetworkText(dmi, cpu->Name, *cards));
    }

    auto content = ReadWholeFile(SysPath("/etc/machine-id"));
    if (!content) return Fail(content.error());
    // The content is hashed as read. Trimming it here would change the ID wherever it ends in a
    // newline.
    return Sha256Hex(FileText(*content));
}

Result<std::string> GenMachineID(const IdSources& sources) {
    static FirstSuccess<std::string> cache;
    return cache.Get([&] { return ComputeMachineID(sources); });
}

}  // namespace tavrin::helper::hardware
