/*
 * Assembles the hardware record from the separate collectors and the machine ID. Record starts the
 * disk and network look-ups first, runs the other collectors on the calling thread meanwhile, then
 * waits for both lists. The ID comes last and draws on the same lists, so their programs are not
 * run again.
 */
#include "helper/hardware/hardware_record.h"

#include "helper/hardware/battery.h"
#include "helper/hardware/cpu.h"
#include "helper/hardware/dmi.h"
#include "helper/hardware/machine_id.h"
#include "helper/hardware/memory.h"
#include "helper/hardware/os_version.h"

namespace tavrin::helper::hardware {

Collection::Collection() : disks_(ReadDisks), cards_(ReadNetworks) {}

void Collection::Start() {
    disks_.Start();
    cards_.Start();
}

Result<std::string> Collection::MachineID() {
    return GenMachineID({.disks = [this] {
                             // The network step may follow: its look-ups start while lsblk runs.
                             cards_.Start();
                             return disks_.Get();
                         },
                         .cards = [this] { return cards_.Get(); }});
}

Result<Hardware> Collection::Record() {
    Start();
    Hardware hw;
    auto names = GetOsAndHostname();
    hw.OS = names.os;
    hw.Hostname = names.hostname;

    auto cpu = GetCPU();
    auto memory = GetMemory();
    auto dmi = GetDMI();
    auto batteries = ReadBatteries();
    // Get blocks until the list is ready. The references point into results held by this
    // collection, so they stay valid while it exists.
    const auto& cards = cards_.Get();
    const auto& disks = disks_.Get();

    if (disks) {
        // Sizes come from outside; a sum past the 64-bit range wraps instead of overflowing.
        uint64_t total = 0;
        for (const Disk& d : *disks) total += static_cast<uint64_t>(d.Size);
        // The total is kept in units of 1024 bytes: 1048576 bytes become 1024.
        hw.DiskTotal = static_cast<int64_t>(total) / 1024;
    }
    // A failed list is written like an empty one, as null.
    hw.NetworkCardList = NetworkListJSON(cards ? *cards : std::vector<Network> {});
    hw.DiskList = DiskListJSON(disks ? *disks : std::vector<Disk> {});
    hw.Laptop = batteries && !batteries->empty();
    if (cpu) hw.CPU = cpu->Name;
    if (memory) hw.Memory = *memory;
    if (dmi) hw.DMI = *dmi;

    auto id = MachineID();
    if (!id) return Fail(id.error());
    hw.ID = *id;
    return hw;
}

Result<Hardware> GetHardware() {
    Collection c;
    return c.Record();
}

}  // namespace tavrin::helper::hardware
