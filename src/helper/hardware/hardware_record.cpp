#include "helper/hardware/hardware_record.h"

#include "helper/hardware/battery.h"
#include "helper/hardware/cpu.h"
#include "helper/hardware/disk.h"
#include "helper/hardware/dmi.h"
#include "helper/hardware/machine_id.h"
#include "helper/hardware/memory.h"
#include "helper/hardware/network.h"
#include "helper/hardware/os_version.h"

namespace tavrin::helper::hardware {

Result<Hardware> GetHardware() {
    Hardware hw;
    auto names = GetOsAndHostname();
    hw.OS = names.os;
    hw.Hostname = names.hostname;

    auto cpu = GetCPU();
    auto memory = GetMemory();
    auto dmi = GetDMI();
    auto cards = ReadNetworks();
    auto disks = ReadDisks();
    auto batteries = ReadBatteries();

    if (disks) {
        // Sizes come from outside; a sum past the 64-bit range wraps instead of overflowing.
        uint64_t total = 0;
        for (const Disk& d : *disks) total += static_cast<uint64_t>(d.Size);
        hw.DiskTotal = static_cast<int64_t>(total) / 1024;
    }
    hw.NetworkCardList = NetworkListJSON(cards ? *cards : std::vector<Network> {});
    hw.DiskList = DiskListJSON(disks ? *disks : std::vector<Disk> {});
    hw.Laptop = batteries && !batteries->empty();
    if (cpu) hw.CPU = cpu->Name;
    if (memory) hw.Memory = *memory;
    if (dmi) hw.DMI = *dmi;

    auto id = GenMachineID();
    if (!id) return Fail(id.error());
    hw.ID = *id;
    return hw;
}

}  // namespace tavrin::helper::hardware
